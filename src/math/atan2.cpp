// Placeholder until the correctly rounded version lands.
#include <cmath>

#include "math/maths.h"

double math_atan2(double y, double x) { return std::atan2(y, x); }
