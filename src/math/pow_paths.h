// pow without fused multiply-adds whatever the processor: the portable arithmetic math_pow and
// math_pow4 use where the processor has no FMA, for the tests that require both to give the
// same bits.
#pragma once

#include <cstdint>

double math_pow_portable(double x, double y);
void math_pow4_portable(const double *x, const double *y, double *out, uint32_t count);
