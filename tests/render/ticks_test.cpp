// The render timer: the difference of two 32-bit millisecond readings and how it prints.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "render/ticks.h"

namespace {

// Compares the timer with hand-worked spans, both as a double and as two-decimal text, and then
// checks the real counter around a sleep. This formatter supplies the text side of the table.
std::string timing_text(double seconds) {
    char text[64];
    std::snprintf(text, sizeof(text), "%2.2f", seconds);
    return text;
}

TEST(TickElapsedSeconds, ModuloTwoToThe32AsSignedMilliseconds) {
    const struct {
        const char *name;
        uint32_t t0, t1;
        int64_t milliseconds;
        const char *printed;
    } cases[] = {
        {"under a millisecond", 5000, 5000, 0, "0.00"},
        {"1500 ms", 1000, 2500, 1500, "1.50"},
        {"counter wraps", 0xFFFFFF00u, 0x000000FFu, 511, "0.51"},
        {"1500 ms across the wrap", 0xFFFFFE0Cu, 1000, 1500, "1.50"},
        {"second reading one behind", 0, 0xFFFFFFFFu, -1, "-0.00"},
        {"longest positive span", 0, 0x7FFFFFFFu, 2147483647, "2147483.65"},
        {"half the range reads negative", 0, 0x80000000u, -2147483648LL, "-2147483.65"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const double seconds = tick_elapsed_seconds(c.t0, c.t1);
        // An exact comparison: dividing by 1000 instead of multiplying by 0.001 can differ in the
        // last bit.
        EXPECT_EQ(seconds, static_cast<double>(c.milliseconds) * 0.001);
        EXPECT_EQ(timing_text(seconds), c.printed);
    }
}

// The counter counts milliseconds: not seconds, not microseconds.
TEST(TickCountMs, CountsMilliseconds) {
    const uint32_t t0 = tick_count_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double seconds = tick_elapsed_seconds(t0, tick_count_ms());
    // Microsecond counts would read about 50 s here, and whole seconds at most about 0.001.
    EXPECT_GE(seconds, 0.05);
    EXPECT_LT(seconds, 30.0);
}

}  // namespace
