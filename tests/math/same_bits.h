// Equality of doubles for the bit-for-bit tests of the elementary functions.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

// Equal bits, or both NaN (any NaN).
inline bool same_bits(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}
