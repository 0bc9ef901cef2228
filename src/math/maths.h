// The renderer's own elementary functions, correctly rounded: for every double input the
// result is the double nearest the exact value (ties to even), so the pictures depend on no
// system library, compiler or processor. Special values follow C's Annex F. Pure and
// reentrant; include nothing else of ours.
#pragma once

#include <cstdint>

// x raised to y.
double math_pow(double x, double y);

// out[i] = math_pow(x[i], y[i]) for i < count <= 4, the same bits, two or four at a time.
void math_pow4(const double *x, const double *y, double *out, uint32_t count);

// Sine and tangent of x in radians, for every finite x (the argument is reduced exactly).
double math_sin(double x);
double math_tan(double x);

// The angle of the point (x, y) from the positive x axis, in [-pi, pi].
double math_atan2(double y, double x);
