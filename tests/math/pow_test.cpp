// math_pow and math_pow4 bit for bit against the correctly rounded x^y: C's Annex F special
// values, exact results, overflow, underflow and subnormals, the hard cases found by
// tools/find_pow_hard_cases (results nearest halfway between two doubles, in the pictures'
// domain: x a cosine, y = 100 or 200), each a row with its expected result; where MPFR is found
// (tools/mpfr_reference), each row's expected value is checked against MPFR too, and random
// inputs over the pictures' domain and the whole range are compared with MPFR.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "math/maths.h"
#include "math/pow_paths.h"
#include "same_bits.h"
#if defined(MATHS_HAVE_MPFR)
#include "mpfr_reference.h"
#endif

namespace {

// Rows use a quiet NaN with a clear payload, and only the fact of a NaN result is at stake in
// them. NaN bits are compared in expect_paths_agree, which looks at raw integers.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A row does not own what: the tables point it at string literals, which live as long as the
// program, so rows can be copied into another vector without care for lifetime.
struct pow_row {
    double x;
    double y;
    double expected;
    const char *what;
};

// Prints with %a because hexadecimal is exact: a failing input can be pasted back into a table as
// a literal and gives the same double, which a short decimal would not.
std::string describe(double x, double y, double got, double want) {
    // Room for the longest case: a double takes at most 24 characters in %a, as in
    // -0x1.fffffffffffffp+1023, so four of them are 96, the fixed text adds 21 and the terminator
    // 1, 118 in all. Longer wording must still fit, as snprintf cuts off the rest.
    char line[160];
    std::snprintf(line, sizeof line, "pow(%a, %a) = %a, expected %a", x, y, got, want);
    return line;
}

// Every row through math_pow and through math_pow4 in each lane position; against MPFR too
// where it is found.
void expect_rows(const std::vector<pow_row> &rows) {
    for (const pow_row &r : rows) {
        // The trace lasts until the end of this iteration, so the scalar, lane and MPFR failures
        // below are all labelled with the row's description.
        SCOPED_TRACE(r.what);
        // EXPECT, not ASSERT, so one wrong row does not hide those after it. The message, with its
        // second math_pow call, is evaluated only on failure.
        EXPECT_PRED2(same_bits, math_pow(r.x, r.y), r.expected)
            << describe(r.x, r.y, math_pow(r.x, r.y), r.expected);
        // The row visits each of the four positions in turn while the other three lanes keep the
        // ordinary input 0.5^100 = 2^-100. A special value is thus tried beside common ones, and
        // an error tied to one position shows up with its lane number. Only the row's own lane is
        // compared here; whole groups are compared in PowFourLanes.
        for (uint32_t lane = 0; lane < 4; lane++) {
            double x[4] = {0.5, 0.5, 0.5, 0.5};
            double y[4] = {100, 100, 100, 100};
            double out[4];
            x[lane] = r.x;
            y[lane] = r.y;
            math_pow4(x, y, out, 4);
            EXPECT_PRED2(same_bits, out[lane], r.expected) << "lane " << lane;
        }
#if defined(MATHS_HAVE_MPFR)
        // This checks the table, not math_pow: a failure here alone means the row's expected value
        // is wrong, while a failure above alone means the implementation is.
        EXPECT_PRED2(same_bits, reference_pow(r.x, r.y), r.expected) << "MPFR disagrees";
#endif
    }
}

// C's Annex F (F.10.4.4) value by value, then the ranges at their edges: negative bases with
// integer exponents, overflow, underflow and the subnormal results, subnormal x, exact
// results, tiny and huge exponents.
const std::vector<pow_row> SPECIAL_ROWS = {
    {0x0p+0, -0x1.8p+1, INF, "+0, negative odd y: +inf"},
    {-0x0p+0, -0x1.8p+1, -INF, "-0, negative odd y: -inf"},
    {0x0p+0, -INF, INF, "+0, -inf: +inf"},
    {-0x0p+0, -INF, INF, "-0, -inf: +inf"},
    {0x0p+0, -0x1p+1, INF, "+0, negative even y: +inf"},
    {-0x0p+0, -0x1p+1, INF, "-0, negative even y: +inf"},
    {-0x0p+0, -0x1p-1, INF, "-0, negative non-integer y: +inf"},
    {0x0p+0, 0x1.8p+1, 0x0p+0, "+0, positive odd y: +0"},
    {-0x0p+0, 0x1.8p+1, -0x0p+0, "-0, positive odd y: -0"},
    {-0x0p+0, 0x1p+1, 0x0p+0, "-0, positive even y: +0"},
    {-0x0p+0, 0x1p-1, 0x0p+0, "-0, positive non-integer y: +0"},
    {-0x0p+0, INF, 0x0p+0, "-0, +inf: +0"},
    {-0x0p+0, 0x1p+60, 0x0p+0, "-0, huge even y: +0"},
    {-0x0p+0, 0x1.fffffffffffffp+52, -0x0p+0, "-0, the largest odd y: -0"},
    {-0x1p+0, INF, 0x1p+0, "-1, +inf: 1"},
    {-0x1p+0, -INF, 0x1p+0, "-1, -inf: 1"},
    {0x1p+0, NOT_A_NUMBER, 0x1p+0, "1, NaN: 1"},
    {0x1p+0, INF, 0x1p+0, "1, +inf: 1"},
    {0x1p+0, -INF, 0x1p+0, "1, -inf: 1"},
    {0x1p+0, 0x1p+1000, 0x1p+0, "1, huge: 1"},
    {NOT_A_NUMBER, 0x0p+0, 0x1p+0, "NaN, +0: 1"},
    {NOT_A_NUMBER, -0x0p+0, 0x1p+0, "NaN, -0: 1"},
    {INF, 0x0p+0, 0x1p+0, "+inf, +0: 1"},
    {-INF, -0x0p+0, 0x1p+0, "-inf, -0: 1"},
    {0x0p+0, 0x0p+0, 0x1p+0, "+0, +0: 1"},
    {-0x1.8p+1, 0x0p+0, 0x1p+0, "-3, +0: 1"},
    {-0x1p+1, 0x1p-1, NOT_A_NUMBER, "negative x, non-integer y: NaN"},
    {-0x1p+0, 0x1p-1, NOT_A_NUMBER, "-1, non-integer y: NaN"},
    {-0x0.0000000000001p-1022, 0x1.8p+0, NOT_A_NUMBER, "negative subnormal x, non-integer y: NaN"},
    {-0x1p-1, 0x1.0000000000001p+0, NOT_A_NUMBER, "negative x, y just above 1: NaN"},
    {0x1p-1, -INF, INF, "|x| < 1, -inf: +inf"},
    {-0x1p-1, -INF, INF, "-0.5, -inf: +inf"},
    {0x1p+1, -INF, 0x0p+0, "|x| > 1, -inf: +0"},
    {-0x1p+1, -INF, 0x0p+0, "-2, -inf: +0"},
    {0x1p-1, INF, 0x0p+0, "|x| < 1, +inf: +0"},
    {-0x1p-1, INF, 0x0p+0, "-0.5, +inf: +0"},
    {0x1p+1, INF, INF, "|x| > 1, +inf: +inf"},
    {-0x1p+1, INF, INF, "-2, +inf: +inf"},
    {-INF, -0x1.8p+1, -0x0p+0, "-inf, negative odd y: -0"},
    {-INF, -0x1p+1, 0x0p+0, "-inf, negative even y: +0"},
    {-INF, -0x1p-1, 0x0p+0, "-inf, negative non-integer y: +0"},
    {-INF, 0x1.8p+1, -INF, "-inf, positive odd y: -inf"},
    {-INF, 0x1p+1, INF, "-inf, positive even y: +inf"},
    {-INF, 0x1p-1, INF, "-inf, positive non-integer y: +inf"},
    {INF, -0x1p-1, 0x0p+0, "+inf, negative y: +0"},
    {INF, 0x0.0000000000001p-1022, INF, "+inf, tiny positive y: +inf"},
    {NOT_A_NUMBER, 0x1p+0, NOT_A_NUMBER, "NaN x: NaN"},
    {0x1p+1, NOT_A_NUMBER, NOT_A_NUMBER, "NaN y: NaN"},
    {-0x1p+0, NOT_A_NUMBER, NOT_A_NUMBER, "-1, NaN: NaN"},
    {NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER, "NaN, NaN: NaN"},
    {-0x1p+1, 0x1.8p+1, -0x1p+3, "negative x, odd y: -8"},
    {-0x1p+1, 0x1p+1, 0x1p+2, "negative x, even y: 4"},
    {-0x1p+1, -0x1p+0, -0x1p-1, "negative x, y = -1: -0.5"},
    {-0x1p-1, 0x1p+53, 0x0p+0, "negative x, even huge y: +0"},
    {-0x1p+0, 0x1.fffffffffffffp+52, -0x1p+0, "-1, odd y: -1"},
    {-0x1p+0, 0x1.7e43c8800759cp+996, 0x1p+0, "-1, even huge y: 1"},
    {-0x1.0000000000001p+0, 0x1.fffffffffffffp+52, -0x1.d8e64b8d4ddaap+2,
     "negative x just beyond -1, largest odd y: -e"},
    {-0x1.ccccccccccccdp-1, 0x1.94p+6, -0x1.91104e3bf520ep-16, "negative cosine, odd y"},
    {-0x1.8p-1, 0x1.9p+6, 0x1.69194f299cddap-42, "negative cosine, y = 100"},
    {-0x1.8p-1, 0x1.9p+7, 0x1.fd5863c3eb047p-84, "negative cosine, y = 200"},
    {0x1p+1, 0x1p+10, INF, "overflow: +inf"},
    {-0x1p+1, 0x1.004p+10, -INF, "overflow, negative odd: -inf"},
    {0x1.4p+3, 0x1.9p+8, INF, "overflow: +inf"},
    {0x1.fffffffffffffp+1023, 0x1.000001ad7f29bp+0, INF, "DBL_MAX to just above 1: +inf"},
    {0x1.fffffffffffffp+1023, 0x1p+0, 0x1.fffffffffffffp+1023, "DBL_MAX, 1: itself"},
    {0x1p+1, 0x1.fffffffffffffp+9, 0x1.ffffffffffd3ap+1023,
     "just below 2^1024: the largest double's neighbourhood"},
    {0x1.6a09e667f3bcdp+0, 0x1.fffffe5c91d15p+10, 0x1.fffb751cb67e1p+1023, "just below overflow"},
    {0x1.5bf0a8b145769p+1, 0x1.62e3d70a3d70ap+9, 0x1.fe9ce5c4c5161p+1023,
     "e, just below ln of the largest double"},
    {0x1.5bf0a8b145769p+1, 0x1.62e51eb851eb8p+9, INF, "e, just above: +inf"},
    {0x1p+1, -0x1.0ccp+10, 0x0p+0, "2^-1075, halfway between 0 and 2^-1074: +0 (even)"},
    {0x1p+1, -0x1.0c8p+10, 0x0.0000000000001p-1022, "the smallest subnormal"},
    {0x1p+1, -0x1.0cap+10, 0x0.0000000000001p-1022, "2^-1074.5 rounds up to 2^-1074"},
    {0x1p+1, -0x1.0cep+10, 0x0p+0, "below half the smallest subnormal: +0"},
    {0x1p-1, 0x1.0c8p+10, 0x0.0000000000001p-1022, "the smallest subnormal"},
    {-0x1p+1, -0x1.0ccp+10, -0x0p+0, "-2^-1075: -0"},
    {-0x1p+1, -0x1.0c4p+10, -0x0.0000000000002p-1022, "negative subnormal result"},
    {0x1p+1, -0x1.ff4p+9, 0x0.b504f333f9de6p-1022, "subnormal result"},
    {0x1.999999999999ap-4, 0x1.36p+8, 0x0.012688b70e62bp-1022, "subnormal result"},
    {0x1.999999999999ap-4, 0x1.438p+8, 0x0.0000000000001p-1022, "deep subnormal result"},
    {0x1.999999999999ap-4, 0x1.4ap+8, 0x0p+0, "underflow: +0"},
    {0x1.8p-1, 0x1.3ecp+11, 0x0.000000000c977p-1022, "subnormal result of a cosine"},
    {0x1.a36e2eb1c432dp-14, 0x1.4p+6, 0x0.00000000007e8p-1022,
     "subnormal result of a small cosine"},
    {0x1.3a92a30553261p-11, 0x1.9p+6, 0x0.000000000000dp-1022, "small cosine, y = 100: subnormal"},
    {0x1.a9fbe76c8b439p-6, 0x1.9p+7, 0x0.00000001e81e4p-1022, "small cosine, y = 200: subnormal"},
    {0x1.47ae147ae147bp-6, 0x1.9p+7, 0x0p+0, "small cosine, y = 200: +0"},
    {0x0.0000000000001p-1022, 0x1p-1, 0x1p-537, "subnormal x"},
    {0x0.0000000000001p-1022, -0x1p+0, INF, "subnormal x, y = -1: +inf"},
    {0x0.0000000000001p-1022, -0x1p-1, 0x1p+537, "subnormal x, y = -1/2"},
    {0x0.0000000000018p-1022, 0x1p+0, 0x0.0000000000018p-1022, "subnormal x, y = 1: x"},
    {0x0.000048d159e27p-1022, 0x1.8p-1, 0x1.1a05a474a7a7fp-780, "subnormal x"},
    {0x0.0000000000001p-1022, 0x1.000001ad7f29bp+0, 0x0.0000000000001p-1022,
     "subnormal x to just above 1"},
    {0x1.3333333333333p-2, 0x1p+0, 0x1.3333333333333p-2, "y = 1: x"},
    {0x1p+2, 0x1p-1, 0x1p+1, "exact: 2"},
    {0x1p-2, 0x1p-1, 0x1p-1, "exact: 0.5"},
    {0x1.2p+3, 0x1p-1, 0x1.8p+1, "exact: 3"},
    {0x1p+1, 0x1p-1, 0x1.6a09e667f3bcdp+0, "the square root of 2"},
    {0x1.4p+3, 0x1p+1, 0x1.9p+6, "exact: 100"},
    {0x1.4p+3, -0x1p+0, 0x1.999999999999ap-4, "0.1"},
    {0x1.0000001p+0, 0x1p+1, 0x1.0000002p+0, "exact square of 29 bits"},
    {0x1.8p+1, 0x1.08p+5, 0x1.3bfefa65abb83p+52, "exact: 3^33 needs 53 bits"},
    {0x1.8p+1, 0x1.1p+5, 0x1.d9fe779881944p+53, "3^34 rounds"},
    {0x1.8p+0, 0x1p+1, 0x1.2p+1, "halfway-free square"},
    {0x1.0000000000001p+0, 0x1p+52, 0x1.5bf0a8b145769p+1, "(1 + 2^-52)^(2^52): about e"},
    {0x1.fffffffffffffp-1, 0x1p+53, 0x1.78b56362cef37p-2, "(1 - 2^-53)^(2^53): about 1/e"},
    {0x1p+1, 0x1p-80, 0x1p+0, "tiny y: 1"},
    {0x1p-1, -0x0.0000000000001p-1022, 0x1p+0, "the smallest y: 1"},
    {0x1p+1, 0x1p-60, 0x1p+0, "tiny y: 1"},
    {0x1p-1000, 0x1p-60, 0x1.ffffffffffffbp-1, "tiny y, small x: 1 - 2^-60.5"},
    {0x1p+1000, -0x1p-55, 0x1.fffffffffff53p-1, "tiny y, huge x"},
    {0x1.0000000000001p+0, 0x1p+64, INF, "huge y, x just above 1: +inf"},
    {0x1.fffffffffffffp-1, 0x1p+64, 0x0p+0, "huge y, x just below 1: +0"},
    {0x1.0000000000001p+0, 0x1p+62, INF, "x just above 1, z = 1024: +inf"},
    {0x1.0000000000001p+0, 0x1p+61, 0x1.9476504ba839ap+738, "x just above 1, z = 512"},
    {0x1.fffffffffffffp-1, -0x1p+63, INF, "x just below 1, y = -2^63"},
    {0x1p-1, 0x1.9p+6, 0x1p-100, "a cosine, y = 100: 2^-100 exactly"},
    {0x1p+0, 0x1.9p+6, 0x1p+0, "a cosine of 1"},
    {0x1.ffffde7210be9p-1, 0x1.9p+7, 0x1.ffe5c9c8028d4p-1, "a cosine near 1, y = 200"},
    {0x1.fffffffffffffp-1, 0x1.9p+6, 0x1.fffffffffff9cp-1, "the largest cosine below 1"},
    {0x1p-1022, 0x1p-1, 0x1p-511, "the smallest normal x"},
    {0x1p-1022, -0x1p+0, 0x1p+1022, "the smallest normal x, y = -1"},
};

// The rows with x = 2 fix the rounding at the bottom of the range, in units of the smallest
// subnormal 2^-1074. 2^-1074.5 is 0.707 of it and rounds up; 2^-1075 is exactly half and goes to
// the even neighbour, 0; 2^-1075.5 is 0.354 of it and goes to 0. A path that rounds first to 53
// bits and again on becoming subnormal can get such cases wrong.
TEST(PowRows, SpecialValuesAndRangesFollowAnnexF) { expect_rows(SPECIAL_ROWS); }

// Inputs whose exact result lies closest to a midpoint between two doubles (the comment gives
// how close), found by tools/find_pow_hard_cases: cosines in (0, 1) and in (0.99, 1) with
// y = 100 and 200, and x in (0, 1) with a few exponents beyond.
const std::vector<pow_row> HARD_ROWS = {
    {0x1.af5467804b46cp-2, 0x1.9p+6, 0x1.338f7b5dbc183p-125, "2^-29.1 ulp from a midpoint"},
    {0x1.3db1006256fa4p-3, 0x1.9p+6, 0x1.1bb37da6c63dbp-269, "2^-28.6 ulp from a midpoint"},
    {0x1.a6c633b47bb59p-1, 0x1.9p+6, 0x1.4bd8172d671e7p-28, "2^-27.2 ulp from a midpoint"},
    {0x1.642b6883cf3c2p-2, 0x1.9p+6, 0x1.8f7f5adf96388p-153, "2^-26.6 ulp from a midpoint"},
    {0x1.ece417c613f5ep-2, 0x1.9p+6, 0x1.6d2f11c75c0fp-106, "2^-26.1 ulp from a midpoint"},
    {0x1.a716a0627a0cp-4, 0x1.9p+6, 0x1.656eb6b50b04bp-328, "2^-25.8 ulp from a midpoint"},
    {0x1.d5d407cbfa8d7p-1, 0x1.9p+7, 0x1.25a4fe208c8cp-25, "2^-29.4 ulp from a midpoint"},
    {0x1.82fa060ca7598p-4, 0x1.9p+7, 0x1.2a48d28fca68bp-681, "2^-27.8 ulp from a midpoint"},
    {0x1.87e128b9e9e1bp-1, 0x1.9p+7, 0x1.ce7d83afa8a28p-78, "2^-26.5 ulp from a midpoint"},
    {0x1.9b6528506447p-5, 0x1.9p+7, 0x1.d5e4f3a1686d1p-864, "2^-26.5 ulp from a midpoint"},
    {0x1.1cccb0fd9de16p-1, 0x1.9p+7, 0x1.b1b9a3c200b34p-170, "2^-26.4 ulp from a midpoint"},
    {0x1.7cc3c03d2263p-4, 0x1.9p+7, 0x1.771abf444b464p-686, "2^-25.9 ulp from a midpoint"},
    {0x1.ff3dad1d57623p-1, 0x1.9p+6, 0x1.b9670f9ed1b02p-1, "2^-26.2 ulp from a midpoint"},
    {0x1.fb6e199af182p-1, 0x1.9p+6, 0x1.a1c1fcc35dddfp-2, "2^-26.0 ulp from a midpoint"},
    {0x1.ff5974a2fb6aap-1, 0x1.9p+6, 0x1.c2dee48f6381dp-1, "2^-25.8 ulp from a midpoint"},
    {0x1.faf277dc41b5bp-1, 0x1.9p+6, 0x1.7bd08cb499436p-2, "2^-25.8 ulp from a midpoint"},
    {0x1.fc0a7e9b46fcfp-1, 0x1.9p+6, 0x1.d72c10ea74543p-2, "2^-25.7 ulp from a midpoint"},
    {0x1.fc1569eb10754p-1, 0x1.9p+6, 0x1.db24f6aa18a78p-2, "2^-25.5 ulp from a midpoint"},
    {0x1.fea7121eb8a05p-1, 0x1.9p+7, 0x1.2e4458989161dp-1, "2^-32.6 ulp from a midpoint"},
    {0x1.fe4cb7972094cp-1, 0x1.9p+7, 0x1.073b07813a96bp-1, "2^-26.8 ulp from a midpoint"},
    {0x1.fd68b63b54e38p-1, 0x1.9p+7, 0x1.7339450d5d712p-2, "2^-26.4 ulp from a midpoint"},
    {0x1.fe3575c2543f3p-1, 0x1.9p+7, 0x1.fc0b542f43379p-2, "2^-26.3 ulp from a midpoint"},
    {0x1.fb8a512ec75b1p-1, 0x1.9p+7, 0x1.63fed23e357a3p-3, "2^-25.9 ulp from a midpoint"},
    {0x1.feccd2d48452fp-1, 0x1.9p+7, 0x1.403c99c0d0cb3p-1, "2^-25.8 ulp from a midpoint"},
    // Beyond the pictures: y = 1000, 2.5, 0.5, -3.5 and 17.25.
    {0x1.82aadca264a5fp-1, 0x1.f4p+9, 0x1.ee5d8d03fae36p-406, "2^-26.2 ulp from a midpoint"},
    {0x1.8d067fbcb04bp-1, 0x1.f4p+9, 0x1.0fff546e51923p-367, "2^-25.8 ulp from a midpoint"},
    {0x1.e82a37f7d47c6p-1, 0x1.4p+1, 0x1.c679fe7a1637ep-1, "2^-26.8 ulp from a midpoint"},
    {0x1.5546180985cap-6, 0x1.4p+1, 0x1.06a4db7725449p-14, "2^-26.7 ulp from a midpoint"},
    {0x1.d0bd714d9c48cp-1, 0x1p-1, 0x1.e7cc497c103acp-1, "2^-26.7 ulp from a midpoint"},
    {0x1.070f8c7536abep-1, 0x1p-1, 0x1.6eff561dfd6cp-1, "2^-26.0 ulp from a midpoint"},
    {0x1.34831aa1eda4dp-1, -0x1.cp+1, 0x1.78da5fe7efec3p+2, "2^-28.2 ulp from a midpoint"},
    {0x1.22437b603b42cp-1, -0x1.cp+1, 0x1.d27fc4ff7b20bp+2, "2^-26.3 ulp from a midpoint"},
    {0x1.e04920d9d617ap-1, 0x1.14p+4, 0x1.53d471adeac6fp-2, "2^-26.7 ulp from a midpoint"},
    {0x1.5158a981be8d3p-1, 0x1.14p+4, 0x1.889f197cd1797p-11, "2^-26.5 ulp from a midpoint"},
};

// The nearest row lies 2^-32.6 ulp from a midpoint, so a value with a larger error before its
// final rounding may fall on the wrong side and come out one double off. Settling that row takes
// roughly 53 + 33 = 86 correct bits, far more than plain double arithmetic carries.
TEST(PowRows, HardCasesNearestMidpoints) { expect_rows(HARD_ROWS); }

// math_pow4 gives math_pow's bits lane by lane, for every count, any mix of common inputs and
// special ones in a group.
TEST(PowFourLanes, SameBitsAsMathPowForEveryCount) {
    // A fixed seed makes a failing group come back on the next run.
    std::mt19937_64 g(26);
    // The limit 9 in the pick below is this array's length; the two must change together, or
    // entries are left out or read past the end.
    const double specials[] = {0.0, -0.0, INF, -INF, NOT_A_NUMBER, 1.0, -1.0, -0.5, 0x1p-1074};
    for (int i = 0; i < 20000; i++) {
        double x[4];
        double y[4];
        for (int l = 0; l < 4; l++) {
            const uint64_t pick = g() % 16;
            // Nine picks in sixteen give a special value, so only about (7/16)^4, or 4 %, of the
            // groups are free of them and most mix both kinds. The others are k * 2^-53 with k
            // from 1 to 2^53, which is exact, never 0, and can be 1.
            x[l] = pick < 9 ? specials[pick] : static_cast<double>((g() >> 11) + 1) * 0x1p-53;
            // Half the exponents are 100, the rest integers from -20 to 20. The remainder is
            // converted to int before 20 is subtracted, because in unsigned arithmetic 3 - 20
            // would wrap to a huge number.
            y[l] = (g() & 1) != 0 ? 100.0 : static_cast<double>(static_cast<int>(g() % 41) - 20);
        }
        // Counts run from 0 to 4, so a call with nothing to do is covered as well.
        const uint32_t count = static_cast<uint32_t>(g() % 5);
        // The 7 marks lanes that were not written: beyond count it must still be there, so a call
        // that stores a full group regardless is caught.
        double out[4] = {7, 7, 7, 7};
        math_pow4(x, y, out, count);
        for (uint32_t l = 0; l < 4; l++) {
            const double want = l < count ? math_pow(x[l], y[l]) : 7.0;
            // ASSERT stops at the first mismatch, since one broken path would otherwise repeat its
            // message over thousands of groups.
            ASSERT_PRED2(same_bits, out[l], want) << describe(x[l], y[l], out[l], want);
        }
    }
}

// The fused arithmetic (where the processor has FMA) and the portable one give the same bits,
// NaNs included: every row and random inputs in the pictures' domain and over the whole range,
// through math_pow and through math_pow4 in groups of 1 to 4.
template <class Draw>
void expect_paths_agree(uint64_t seed, int count, Draw draw) {
    // Draws come four to a group, lane by lane, so draw is called count times when count is a
    // multiple of 4 and otherwise up to the next multiple. Callers that step through a table
    // inside draw depend on this order.
    std::mt19937_64 g(seed);
    int differences = 0;
    for (int i = 0; i < count; i += 4) {
        double x[4];
        double y[4];
        for (int l = 0; l < 4; l++) {
            draw(g, &x[l], &y[l]);
        }
        // The group size cycles with the group number: i = 0, 4, 8, 12 give 1, 2, 3 and 4 lanes,
        // then 1 again.
        const uint32_t lanes = 1 + static_cast<uint32_t>(i / 4 % 4);
        double fused[4] = {7, 7, 7, 7};
        double portable[4] = {7, 7, 7, 7};
        math_pow4(x, y, fused, lanes);
        math_pow4_portable(x, y, portable, lanes);
        // All four positions are compared even when fewer lanes were asked for. The scalar
        // functions still get every drawn input, and the unused lanes hold 7 in both arrays unless
        // one of the calls wrote there.
        for (uint32_t l = 0; l < 4; l++) {
            const double one = math_pow(x[l], y[l]);
            const double want = math_pow_portable(x[l], y[l]);
            // Compares the raw integers instead of using same_bits or ==, so the sign and payload
            // of a NaN must agree too, and -0 differs from +0.
            const bool same =
                std::bit_cast<uint64_t>(one) == std::bit_cast<uint64_t>(want) &&
                std::bit_cast<uint64_t>(fused[l]) == std::bit_cast<uint64_t>(portable[l]);
            // The increment runs only when the results differ, thanks to the short circuit, so
            // every difference is counted but only the first ten are printed.
            if (!same && differences++ < 10) {
                ADD_FAILURE() << describe(x[l], y[l], one, want) << " portable; four lanes "
                              << fused[l] << ", portable " << portable[l];
            }
        }
    }
    EXPECT_EQ(differences, 0);
}

// A uniform double in (0, 1].
double unit_draw(std::mt19937_64 &g) { return static_cast<double>((g() >> 11) + 1) * 0x1p-53; }

TEST(PowPaths, FusedAndPortableAgreeOnRows) {
    std::vector<pow_row> rows(std::begin(SPECIAL_ROWS), std::end(SPECIAL_ROWS));
    rows.insert(rows.end(), std::begin(HARD_ROWS), std::end(HARD_ROWS));
    size_t next = 0;
    // Four draws for each row make one group per row. The seed has no effect, as the lambda
    // ignores the generator.
    expect_paths_agree(0, static_cast<int>(rows.size() * 4),
                       [&](std::mt19937_64 &, double *x, double *y) {
                           // Dividing the running index by 4 hands the same row to four draws in
                           // succession: 0 to 3 give row 0, 4 to 7 give row 1. Every lane of a
                           // group therefore holds the same row, and row k is run with 1 + k % 4
                           // lanes.
                           const pow_row &r = rows[next++ / 4 % rows.size()];
                           *x = r.x;
                           *y = r.y;
                       });
}

TEST(PowPaths, FusedAndPortableAgreeOnPicturesCosines) {
    expect_paths_agree(11, 120000, [](std::mt19937_64 &g, double *x, double *y) {
        // A quarter of the inputs lie within 2^-7 of 1, where log x is small and hard to get
        // relatively exact. Of the rest, an eighth are negative, which is valid because both
        // exponents are even integers.
        const double u = unit_draw(g);
        *x = (g() % 4) == 0 ? 1 - u * 0x1p-7 : (g() % 8) == 0 ? -u : u;
        *y = (g() & 1) != 0 ? 100.0 : 200.0;
    });
}

// Any positive x with y so that |y log x| is at most 800, any exponent of any size, negative
// bases with integers, and any bits at all.
TEST(PowPaths, FusedAndPortableAgreeOverTheWholeRange) {
    expect_paths_agree(12, 120000, [](std::mt19937_64 &g, double *x, double *y) {
        // The kind is drawn anew for each lane, so one group can mix ordinary inputs with NaNs,
        // infinities and negative bases.
        switch (g() % 4) {
            // The shift clears the sign bit and leaves the other bits random, so zero, infinity
            // and NaN can occur here, unlike with any_positive.
            case 0: {
                *x = std::bit_cast<double>(g() >> 1);
                // log is 0 for x = 1, infinite for 0 and infinity, and NaN for NaN. The divisor is
                // then replaced by 2^-52, which gives a finite y of at most about 3.6e18 in size.
                const double l = std::log(*x);
                *y = (unit_draw(g) * 1600 - 800) / (l == 0 || !std::isfinite(l) ? 0x1p-52 : l);
                break;
            }
            // The scale runs from 2^-90 to 2^69. The smallest exponents give results that round to
            // 1, the largest overflow or underflow for nearly every x.
            case 1:
                *x = std::bit_cast<double>(g() >> 1);
                *y = std::ldexp(unit_draw(g) * 2 - 1, static_cast<int>(g() % 160) - 90);
                break;
            // The base lies between about -1.65 and -0.61, and y is an integer from -2048 to 2048,
            // so the result is real and its sign follows whether y is odd. The conversion to a
            // signed type comes before the subtraction to avoid wrapping.
            case 2:
                *x = -std::exp((unit_draw(g) * 2 - 1) * 0.5);
                *y = static_cast<double>(static_cast<int64_t>(g() % 4097) - 2048);
                break;
            // About half of all bit patterns for y have |y| below 1, which with a negative finite
            // x gives NaN unless y is 0; nearly all the others are beyond 2^53 and so even
            // integers.
            default:
                *x = std::bit_cast<double>(g());
                *y = std::bit_cast<double>(g());
                break;
        }
    });
}

#if defined(MATHS_HAVE_MPFR)

// A uniform double in (0, 1].
double unit(std::mt19937_64 &g) { return static_cast<double>((g() >> 11) + 1) * 0x1p-53; }

// Any finite positive double, its bits uniform.
double any_positive(std::mt19937_64 &g) {
    // Draws again on zero, infinity or NaN. Only about one pattern in 2048 is refused, so the loop
    // rarely repeats. Subnormals are kept, and since the exponent bits are uniform, every power of
    // two is about equally likely.
    for (;;) {
        const double d = std::bit_cast<double>(g() >> 1);
        if (d != 0 && std::isfinite(d)) {
            return d;
        }
    }
}

// count inputs from draw, math_pow and math_pow4 (four at a time) against MPFR.
template <class Draw>
void expect_random(uint64_t seed, int count, Draw draw) {
    // Unlike expect_paths_agree, this always fills four lanes, and the judge is MPFR, so it finds
    // errors that the fused and portable paths might share.
    std::mt19937_64 g(seed);
    int differences = 0;
    for (int i = 0; i < count; i += 4) {
        double x[4];
        double y[4];
        double lanes[4];
        for (int l = 0; l < 4; l++) {
            draw(g, &x[l], &y[l]);
        }
        math_pow4(x, y, lanes, 4);
        for (int l = 0; l < 4; l++) {
            const double want = reference_pow(x[l], y[l]);
            const double got = math_pow(x[l], y[l]);
            // An input counts once even when the scalar and the lane result are both wrong; the
            // message shows both, so one can tell which path failed.
            if (!same_bits(got, want) || !same_bits(lanes[l], want)) {
                if (differences++ < 10) {
                    ADD_FAILURE() << describe(x[l], y[l], got, want) << ", four lanes " << lanes[l];
                }
            }
        }
    }
    EXPECT_EQ(differences, 0);
}

// The pictures' highlights: a cosine in (0, 1], the demo scene's shininess.
TEST(PowRandom, PicturesCosines) {
    // With y = 200 the result rounds to 0 once x is below 2^(-1075/200), about 0.024, so around
    // one in forty of those inputs underflows completely, and a few just above that limit give
    // subnormals.
    expect_random(1, 60000, [](std::mt19937_64 &g, double *x, double *y) {
        *x = unit(g);
        *y = (g() & 1) != 0 ? 100.0 : 200.0;
    });
}

// Negative cosines (even exponents) and cosines near 1, the brightest highlights.
TEST(PowRandom, PicturesNegativeCosinesAndNearOne) {
    // On the side near 1, x is at least 127/128, so even with y = 200 the result stays above about
    // 0.2.
    expect_random(2, 40000, [](std::mt19937_64 &g, double *x, double *y) {
        *x = (g() & 1) != 0 ? -unit(g) : 1 - unit(g) * 0x1p-7;
        *y = (g() & 1) != 0 ? 100.0 : 200.0;
    });
}

// Any positive x, y so that |y log x| is at most 800: every result from overflow to underflow
// through the subnormals.
TEST(PowRandom, WholeRangeOfResults) {
    expect_random(3, 40000, [](std::mt19937_64 &g, double *x, double *y) {
        *x = any_positive(g);
        // y is chosen backwards from the wanted logarithm of the result, between -800 and 800.
        // Overflow begins near 709.8 and results become 0 below about -745.1, so both limits are
        // crossed. x is finite and positive here, so log is finite, and only x = 1 needs the
        // substitute divisor.
        const double l = std::log(*x);
        *y = (unit(g) * 1600 - 800) / (l == 0 ? 0x1p-52 : l);
    });
}

// x within 2^-20 of 1 with large exponents, and exponents of many magnitudes.
TEST(PowRandom, NearOneAndExponentsOfEveryMagnitude) {
    expect_random(4, 30000, [](std::mt19937_64 &g, double *x, double *y) {
        if ((g() & 1) != 0) {
            *x = 1 + (unit(g) * 2 - 1) * 0x1p-20;
            // A small log needs a large y: for x = 1 + 2^-21 and a wanted logarithm of 400, y is
            // about 8.4e8. Any absolute error in log x is multiplied by that y, which makes this
            // region a hard test of the logarithm.
            const double l = std::log(*x);
            *y = (unit(g) * 1600 - 800) / l;
        } else {
            *x = any_positive(g);
            *y = std::ldexp(unit(g) * 2 - 1, static_cast<int>(g() % 160) - 90);
        }
    });
}

// Negative bases with integer exponents, results near the subnormal range, and any bits at all
// (NaNs, infinities, zeros, subnormals).
TEST(PowRandom, NegativeBasesSubnormalResultsAndAnyBits) {
    expect_random(5, 40000, [](std::mt19937_64 &g, double *x, double *y) {
        switch (g() % 3) {
            // |log x| is at most 0.5 and |y| at most 2048, so their product reaches 1024, past
            // both ends of the range: infinities and zeros of either sign occur beside ordinary
            // results.
            case 0:
                *x = -std::exp((unit(g) * 2 - 1) * 0.5);
                *y = static_cast<double>(static_cast<int64_t>(g() % 4097) - 2048);
                break;
            // For x below 1 the log is negative, so y is positive and y log x falls between -746
            // and -708. Normal doubles end at e^-708.4 and results round to 0 below about
            // e^-745.1, so nearly all of these are subnormal.
            case 1:
                *x = unit(g);
                *y = -(708 + unit(g) * 38) / std::log(*x);
                break;
            default:
                *x = std::bit_cast<double>(g());
                *y = std::bit_cast<double>(g());
                break;
        }
    });
}

#endif

}  // namespace
