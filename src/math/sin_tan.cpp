// Placeholder until the correctly rounded version lands.
#include <cmath>

#include "math/maths.h"

double math_sin(double x) { return std::sin(x); }
double math_tan(double x) { return std::tan(x); }
