// The correctly rounded results that the elementary functions must give, from MPFR: for the
// tests and tools only, never linked into a program. Safe from several threads at once (each
// call sets MPFR's exponent range for the calling thread).
#pragma once

double reference_pow(double x, double y);
double reference_sin(double x);
double reference_tan(double x);
double reference_atan2(double y, double x);
