// The accurate path of the elementary functions: multi-precision evaluation, repeated at higher
// precision until the rounding to nearest is decided, so the result is always the double nearest
// the exact value. Slow (microseconds); the fast paths in pow.cpp, sin_tan.cpp and atan2.cpp
// hand over the rare inputs they cannot round with certainty, and the ranges they leave out.

#pragma once

// x^y for finite x > 0, x != 1, finite y != 0; overflow gives +inf, underflow a subnormal or +0,
// as rounding to nearest the exact value does. Exact and halfway cases are decided exactly.
double math_slow_pow(double x, double y);

// sin x and tan x for finite x != 0, the argument reduced exactly whatever its size.
double math_slow_sin(double x);
double math_slow_tan(double x);

// atan2(y, x) for finite y != 0 and finite x != 0.
double math_slow_atan2(double y, double x);
