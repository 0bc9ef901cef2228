#include "render/ticks.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#endif

uint32_t tick_count_ms() {
#ifdef _WIN32
    return GetTickCount();  // milliseconds since the system started, wrapping at 2^32
#else
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return static_cast<uint32_t>(static_cast<uint64_t>(ms));
#endif
}

double tick_elapsed_seconds(uint32_t t0, uint32_t t1) {
    // Modulo 2^32, so a wrap of the counter between the readings does no harm.
    return static_cast<int32_t>(t1 - t0) * 0.001;
}
