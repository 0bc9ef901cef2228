#include "mpfr_reference.h"

#include <mpfr.h>

// The exponent range of doubles, so that MPFR rounds subnormal results as a double would:
// 53 bits, the smallest subnormal 2^-1074 (MPFR's exponent -1073), overflow past 2^1024.
static void reference_range() {
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
}

// MPFR's one-argument function f at x, rounded to the nearest double.
static double reference_unary(int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t), double x) {
    reference_range();
    mpfr_t a, r;
    mpfr_init2(a, 53);
    mpfr_init2(r, 53);
    mpfr_set_d(a, x, MPFR_RNDN);
    const int t = f(r, a, MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    const double out = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clears(a, r, static_cast<mpfr_ptr>(nullptr));
    return out;
}

// MPFR's two-argument function f at (a, b), rounded to the nearest double.
static double reference_binary(int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t), double a,
                               double b) {
    reference_range();
    mpfr_t ma, mb, r;
    mpfr_init2(ma, 53);
    mpfr_init2(mb, 53);
    mpfr_init2(r, 53);
    mpfr_set_d(ma, a, MPFR_RNDN);
    mpfr_set_d(mb, b, MPFR_RNDN);
    const int t = f(r, ma, mb, MPFR_RNDN);
    mpfr_subnormalize(r, t, MPFR_RNDN);
    const double out = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clears(ma, mb, r, static_cast<mpfr_ptr>(nullptr));
    return out;
}

double reference_pow(double x, double y) { return reference_binary(mpfr_pow, x, y); }
double reference_sin(double x) { return reference_unary(mpfr_sin, x); }
double reference_tan(double x) { return reference_unary(mpfr_tan, x); }
double reference_atan2(double y, double x) { return reference_binary(mpfr_atan2, y, x); }
