// The render timer's clock.
#pragma once

#include <cstdint>

// A free-running millisecond counter (GetTickCount on Windows, elsewhere a monotonic clock
// truncated to 32 bits): only the difference of two readings, taken modulo 2^32, means
// anything.
uint32_t tick_count_ms();

// Seconds between two readings: (t1 - t0) modulo 2^32 read as a signed millisecond count.
double tick_elapsed_seconds(uint32_t t0, uint32_t t1);
