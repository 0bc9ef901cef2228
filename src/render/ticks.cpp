#include "render/ticks.h"

#include <chrono>

uint32_t tick_count_ms() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

double tick_elapsed_seconds(uint32_t t0, uint32_t t1) {
    // Modulo 2^32, so a wrap of the counter between the readings does no harm.
    return static_cast<int32_t>(t1 - t0) * 0.001;
}
