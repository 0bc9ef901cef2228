// Placeholder until the correctly rounded version lands.
#include <cmath>

#include "math/maths.h"

double math_pow(double x, double y) { return std::pow(x, y); }
