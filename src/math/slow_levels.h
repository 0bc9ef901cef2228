// One step of the accurate path's loop (src/math/slow.cpp), for the tests: the function at a
// precision of `limbs` 64-bit limbs (2, 4, 8, 16, 32 or 64), on the inputs of slow.h. Returns
// whether the rounding was decided at that precision; *out is then the correctly rounded
// result (else the double nearest the approximation). pow's exact midpoints are never decided
// here; math_slow_pow recognises them.
#pragma once

bool math_slow_pow_level(double x, double y, int limbs, double *out);
bool math_slow_sin_level(double x, int limbs, double *out);
bool math_slow_tan_level(double x, int limbs, double *out);
bool math_slow_atan2_level(double y, double x, int limbs, double *out);
