// Placeholder until the multi-precision accurate path lands.
#include "math/slow.h"

#include <cmath>

double math_slow_pow(double x, double y) { return std::pow(x, y); }
double math_slow_sin(double x) { return std::sin(x); }
double math_slow_tan(double x) { return std::tan(x); }
double math_slow_atan2(double y, double x) { return std::atan2(y, x); }
