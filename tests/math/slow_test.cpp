// The accurate path against MPFR: rows of exact and halfway pow cases, overflow and underflow
// boundaries, subnormal results, huge and near-multiple-of-pi/2 arguments of sin and tan and
// atan2 in every quadrant, each with its expected result (so they run without MPFR too); and,
// where MPFR is found, those expectations, random inputs over the whole range and the
// pictures' domains, and every precision level of the loop on its own.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

#include "math/slow.h"
#include "math/slow_levels.h"

#if MATHS_HAVE_MPFR
#include <cmath>
#include <random>

#include "mpfr_reference.h"
#endif

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

struct pow_row {
    double x, y, expected;
};

struct unary_row {
    double x, sin, tan;
};

struct atan2_row {
    double y, x, expected;
};

const pow_row pow_rows[] = {
    // m^2 one unit (2^-105 relative) above and seven below a midpoint: undecided at the first
    // level, not exact, decided at the second
    {0x1.8000000000001p+52, 0x1p+1, 0x1.2000000000002p+105},
    {0x1.cbb639c98c0b5p+52, 0x1p+1, 0x1.9cc37a7779e78p+105},
    // exact midpoint (2^27 - 1)^2, ties to even
    {0x1.ffffffcp+26, 0x1p+1, 0x1.ffffff8p+53},
    // midpoint 208065^3, from x = 208065^2
    {0x1.428b1d302p+35, 0x1.8p+0, 0x1.00011add69b2p+53},
    // midpoint 208065^3
    {0x1.96608p+17, 0x1.8p+1, 0x1.00011add69b2p+53},
    // midpoint 1553^5, from x = 1553^2
    {0x1.266908p+21, 0x1.4p+1, 0x1.00bf8c99ca428p+53},
    // midpoint 1553^5
    {0x1.844p+10, 0x1.4p+2, 0x1.00bf8c99ca428p+53},
    // 2^-1075: the midpoint below the least subnormal, to 0
    {0x1p+1, -0x1.0ccp+10, 0x0p+0},
    // 2^-1075 from a half-integer exponent
    {0x1p+2, -0x1.0ccp+9, 0x0p+0},
    // 2^-1075 from y = 5/4
    {0x1p-860, 0x1.4p+0, 0x0p+0},
    // midpoint 243 2^-1075, to 122 2^-1074
    {0x1.8p-214, 0x1.4p+2, 0x0.000000000007ap-1022},
    // midpoint 3^25 2^-1075
    {0x1.8p-42, 0x1.9p+4, 0x0.00062a32b1552p-1022},
    // midpoint 243 2^-1075 from y = 5/4
    {0x1.44p-854, 0x1.4p+0, 0x0.000000000007ap-1022},
    // 2^-1075 again
    {0x1p-1, 0x1.0ccp+10, 0x0p+0},
    // the least subnormal, exact
    {0x1p-1, 0x1.0c8p+10, 0x0.0000000000001p-1022},
    // 2^-1074.5, rounds up to the least subnormal
    {0x1p-1, 0x1.0cap+10, 0x0.0000000000001p-1022},
    // the least subnormal from a negative exponent
    {0x1p+1, -0x1.0c8p+10, 0x0.0000000000001p-1022},
    // exact power of two
    {0x1p+1, 0x1.ff8p+9, 0x1p+1023},
    // exact 2^1024 overflows
    {0x1p+1, 0x1p+10, inf},
    // just beyond the largest double
    {0x1.fffffffffffffp+1023, 0x1.0000000000001p+0, inf},
    // just below the largest double
    {0x1.fffffffffffffp+1023, 0x1.fffffffffffffp-1, 0x1.ffffffffffd39p+1023},
    // 2^(1024 - 2^-43), finite
    {0x1p+1, 0x1.fffffffffffffp+9, 0x1.ffffffffffd3ap+1023},
    // the least subnormal's square root, exact
    {0x0.0000000000001p-1022, 0x1p-1, 0x1p-537},
    // the least subnormal squared, to 0
    {0x0.0000000000001p-1022, 0x1p+1, 0x0p+0},
    // tiny y: 1 - tiny rounds to 1
    {0x0.0000000000001p-1022, -0x0.0000000000001p-1022, 0x1p+0},
    // x next above 1, huge y
    {0x1.0000000000001p+0, 0x1p+60, 0x1.41c7a8814be19p+369},
    // x next below 1, huge y
    {0x1.fffffffffffffp-1, 0x1p+62, 0x1.44109edb2088fp-739},
    // x next above 1, huge negative y, underflow
    {0x1.0000000000001p+0, -0x1p+62, 0x0p+0},
    // huge y, underflow to 0
    {0x1.fffffffffffffp-1, 0x1.fffffffffffffp+1023, 0x0p+0},
    // the pictures' shininess
    {0x1p-1, 0x1.9p+6, 0x1p-100},
    // the pictures' shininess
    {0x1.fae147ae147aep-1, 0x1.9p+7, 0x1.1263ef8ebfd05p-3},
    // (sqrt 2 / 2)^200 near 2^-100
    {0x1.6a09e667f3bcdp-1, 0x1.9p+7, 0x1.000000000003ep-100},
    // 10^308 near overflow
    {0x1.4p+3, 0x1.34p+8, 0x1.1ccf385ebc8ap+1023},
    // 10^-323 subnormal
    {0x1.4p+3, -0x1.43p+8, 0x0.0000000000002p-1022},
    // 10^-324 to 0
    {0x1.4p+3, -0x1.44p+8, 0x0p+0},
    // (sqrt 2)^2 rounds above 2
    {0x1.6a09e667f3bcdp+0, 0x1p+1, 0x1.0000000000001p+1},
    // 1.5^37, inexact
    {0x1.8p+0, 0x1.28p+5, 0x1.8feeb4e8ad552p+21},
    // 3^(least subnormal) rounds to 1
    {0x1.8p+1, 0x0.0000000000001p-1022, 0x1p+0},
    // least subnormal^(least subnormal)
    {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x1p+0},
};

const unary_row unary_rows[] = {
    // the largest double
    {0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8, -0x1.4530cfe729484p-8},
    // its negative
    {-0x1.fffffffffffffp+1023, -0x1.452fc98b34e97p-8, 0x1.4530cfe729484p-8},
    // pi/2 rounded: sin 1, tan large
    {0x1.921fb54442d18p+0, 0x1p+0, 0x1.d02967c31cdb5p+53},
    // pi rounded
    {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53, -0x1.1a62633145c07p-53},
    // -2 pi rounded
    {-0x1.921fb54442d18p+2, 0x1.1a62633145c07p-52, 0x1.1a62633145c07p-52},
    // 3 pi/4 rounded
    {0x1.2d97c7f3321d2p+1, 0x1.6a09e667f3bcdp-1, -0x1.0000000000001p+0},
    // a double within 2^-61 of a multiple of pi/2
    {0x1.6ac5b262ca1ffp+849, 0x1p+0, -0x1.d9ba9a7975636p+60},
    // 10^22
    {0x1.0f0cf064dd592p+73, -0x1.b453ab76bf397p-1, -0x1.a0f79c1b6b257p+0},
    // the least subnormal
    {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0000000000001p-1022},
    // the least normal, negative
    {-0x1p-1022, -0x1p-1022, -0x1p-1022},
    // pi/4 rounded down: no reduction
    {0x1.921fb54442d18p-1, 0x1.6a09e667f3bccp-1, 0x1.fffffffffffffp-1},
    // pi/4 rounded up: the first reduced
    {0x1.921fb54442d19p-1, 0x1.6a09e667f3bcdp-1, 0x1.0000000000001p+0},
    // 10^-8
    {0x1.5798ee2308c3ap-27, 0x1.5798ee2308c3ap-27, 0x1.5798ee2308c3ap-27},
    // 2^-26
    {0x1p-26, 0x1p-26, 0x1p-26},
    // 3
    {0x1.8p+1, 0x1.210386db6d55bp-3, -0x1.23ef71254b86fp-3},
    // -100
    {-0x1.9p+6, 0x1.03425b78c4db8p-1, 0x1.2ca74d62b5d38p-1},
    // 2^1023
    {0x1p+1023, 0x1.205248cbdb76p-1, -0x1.5ce6b4c0d02a3p-1},
    // pi/2 2^1001
    {0x1.921fb54442d18p+1000, 0x1.b921eb761288bp-1, 0x1.b284e07b1292ap+0},
    // 355, near 113 pi
    {0x1.63p+8, -0x1.f9bd0307d1de3p-16, 0x1.f9bd030bacc16p-16},
    // a double near a multiple of pi/2 far out
    {0x1.5fdbbe9bba775p+55, -0x1.df41edf183eb2p-1, 0x1.548295da5b80ep+1},
};

const atan2_row atan2_rows[] = {
    // the diagonal, each quadrant
    {0x1p+0, 0x1p+0, 0x1.921fb54442d18p-1},
    {0x1p+0, -0x1p+0, 0x1.2d97c7f3321d2p+1},
    {-0x1p+0, 0x1p+0, -0x1.921fb54442d18p-1},
    {-0x1p+0, -0x1p+0, -0x1.2d97c7f3321d2p+1},
    // 3-4-5 triangle in each quadrant
    {0x1.8p+1, 0x1p+2, 0x1.4978fa3269ee1p-1},
    {-0x1.8p+1, -0x1p+2, -0x1.3fc176b7a856p+1},
    {0x1p+2, -0x1.8p+1, 0x1.1b6e192ebbe44p+1},
    {-0x1p+2, 0x1.8p+1, -0x1.dac670561bb4fp-1},
    // pi/2 from a subnormal x
    {0x1p+0, 0x0.0000000000001p-1022, 0x1.921fb54442d18p+0},
    // the least subnormal result
    {0x0.0000000000001p-1022, 0x1p+0, 0x0.0000000000001p-1022},
    // atan(2^-1075), just below the midpoint, to 0
    {0x0.0000000000001p-1022, 0x1p+1, 0x0p+0},
    // two thirds of the least subnormal, to it
    {0x0.0000000000001p-1022, 0x1.8p+0, 0x0.0000000000001p-1022},
    // pi from above
    {0x0.0000000000001p-1022, -0x1p+0, 0x1.921fb54442d18p+1},
    // -pi from below
    {-0x0.0000000000001p-1022, -0x1p+0, -0x1.921fb54442d18p+1},
    // huge ratio, pi/2
    {0x1.7e43c8800759cp+996, 0x1.56e1fc2f8f359p-997, 0x1.921fb54442d18p+0},
    // tiny ratio, 0
    {0x1.56e1fc2f8f359p-997, 0x1.7e43c8800759cp+996, 0x0p+0},
    // normal tiny result
    {0x1p-1000, 0x1p+20, 0x1p-1020},
    // x the least subnormal, negative
    {0x1p+0, -0x0.0000000000001p-1022, 0x1.921fb54442d18p+0},
    // largest over least
    {0x1.fffffffffffffp+1023, 0x0.0000000000001p-1022, 0x1.921fb54442d18p+0},
    // least over largest
    {0x0.0000000000001p-1022, 0x1.fffffffffffffp+1023, 0x0p+0},
    // least over -largest: -pi
    {-0x0.0000000000001p-1022, -0x1.fffffffffffffp+1023, -0x1.921fb54442d18p+1},
    // largest over -largest: 3 pi/4
    {0x1.fffffffffffffp+1023, -0x1.fffffffffffffp+1023, 0x1.2d97c7f3321d2p+1},
    // ratio 2^-1074, the least subnormal
    {0x1p-1022, 0x1p+52, 0x0.0000000000001p-1022},
    // just above the diagonal
    {0x1.6a09e667f3bcdp-1, 0x1.6a09e667f3bccp-1, 0x1.921fb54442d19p-1},
    // both the least subnormal
    {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x1.921fb54442d18p-1},
    // subnormals in the fourth quadrant
    {-0x0.0000000000001p-1022, 0x0.0000000000002p-1022, -0x1.dac670561bb4fp-2},
};

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(SlowRows, PowExactHalfwayAndBoundaries) {
    for (const pow_row &r : pow_rows) {
        EXPECT_EQ(bits(math_slow_pow(r.x, r.y)), bits(r.expected))
            << "pow(" << std::hexfloat << r.x << ", " << r.y << ")";
    }
}

TEST(SlowRows, SinTanHugeAndNearMultiplesOfHalfPi) {
    for (const unary_row &r : unary_rows) {
        EXPECT_EQ(bits(math_slow_sin(r.x)), bits(r.sin)) << "sin " << std::hexfloat << r.x;
        EXPECT_EQ(bits(math_slow_tan(r.x)), bits(r.tan)) << "tan " << std::hexfloat << r.x;
    }
}

TEST(SlowRows, Atan2EveryQuadrantAndSubnormalResults) {
    for (const atan2_row &r : atan2_rows) {
        EXPECT_EQ(bits(math_slow_atan2(r.y, r.x)), bits(r.expected))
            << "atan2(" << std::hexfloat << r.y << ", " << r.x << ")";
    }
}

#if MATHS_HAVE_MPFR

// The rows' expectations are MPFR's.
TEST(SlowRows, ExpectationsAreMpfrs) {
    for (const pow_row &r : pow_rows) {
        EXPECT_EQ(bits(reference_pow(r.x, r.y)), bits(r.expected))
            << "pow(" << std::hexfloat << r.x << ", " << r.y << ")";
    }
    for (const unary_row &r : unary_rows) {
        EXPECT_EQ(bits(reference_sin(r.x)), bits(r.sin)) << "sin " << std::hexfloat << r.x;
        EXPECT_EQ(bits(reference_tan(r.x)), bits(r.tan)) << "tan " << std::hexfloat << r.x;
    }
    for (const atan2_row &r : atan2_rows) {
        EXPECT_EQ(bits(reference_atan2(r.y, r.x)), bits(r.expected))
            << "atan2(" << std::hexfloat << r.y << ", " << r.x << ")";
    }
}

// Random inputs: a fixed seed per test, so a failure repeats.
struct slow_random {
    std::mt19937_64 bits;

    // Any finite nonzero double, positive, every exponent equally likely.
    double any_positive() {
        for (;;) {
            const double v = std::bit_cast<double>(bits() >> 1);
            if (v != 0 && std::isfinite(v)) return v;
        }
    }
    double any() { return bits() & 1 ? any_positive() : -any_positive(); }
    double uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(bits);
    }
    // A magnitude spread evenly over the exponents 2^lo .. 2^hi, either sign.
    double spread(int lo, int hi) {
        const double v = std::ldexp(uniform(1, 2), static_cast<int>(uniform(lo, hi)));
        return bits() & 1 ? v : -v;
    }
};

constexpr int random_inputs = 20000;

void expect_pow(double x, double y) {
    if (x == 1) return;
    EXPECT_EQ(bits(math_slow_pow(x, y)), bits(reference_pow(x, y)))
        << "pow(" << std::hexfloat << x << ", " << y << ")";
}

void expect_sin_tan(double x) {
    EXPECT_EQ(bits(math_slow_sin(x)), bits(reference_sin(x))) << "sin " << std::hexfloat << x;
    EXPECT_EQ(bits(math_slow_tan(x)), bits(reference_tan(x))) << "tan " << std::hexfloat << x;
}

void expect_atan2(double y, double x) {
    EXPECT_EQ(bits(math_slow_atan2(y, x)), bits(reference_atan2(y, x)))
        << "atan2(" << std::hexfloat << y << ", " << x << ")";
}

TEST(SlowRandom, PowWholeRange) {
    slow_random g{std::mt19937_64(101)};
    for (int i = 0; i < random_inputs; ++i) expect_pow(g.any_positive(), g.any());
}

// y chosen so that x^y lands anywhere from below the least subnormal to beyond the largest
// double, over every x.
TEST(SlowRandom, PowResultsOverTheWholeRange) {
    slow_random g{std::mt19937_64(102)};
    for (int i = 0; i < random_inputs; ++i) {
        const double x = g.any_positive();
        const double lx = std::log2(x);
        if (lx == 0) continue;
        expect_pow(x, g.uniform(-1080, 1030) / lx);
    }
}

// x near 1 with large y, and moderate x and y.
TEST(SlowRandom, PowNearOneAndModerate) {
    slow_random g{std::mt19937_64(103)};
    for (int i = 0; i < random_inputs / 2; ++i) {
        const double x = 1 + g.spread(-52, -1);
        expect_pow(x, g.spread(0, 62));
        expect_pow(g.uniform(0, 4), g.spread(-30, 10));
    }
}

// The shading's cosine to the shininess.
TEST(SlowRandom, PowPicturesDomain) {
    slow_random g{std::mt19937_64(104)};
    for (int i = 0; i < random_inputs / 2; ++i) {
        const double x = g.uniform(0, 1);
        if (x == 0) continue;
        expect_pow(x, i % 2 ? 100.0 : 200.0);
        expect_pow(x, g.uniform(1, 256));
    }
}

TEST(SlowRandom, SinTanWholeRange) {
    slow_random g{std::mt19937_64(201)};
    for (int i = 0; i < random_inputs; ++i) expect_sin_tan(g.any());
}

// Moderate arguments, the most reduced, and the texture's angle in [0, pi].
TEST(SlowRandom, SinTanModerateAndPicturesDomain) {
    slow_random g{std::mt19937_64(202)};
    for (int i = 0; i < random_inputs / 2; ++i) {
        expect_sin_tan(g.spread(-30, 30));
        const double phi = g.uniform(0, 3.141592653589793);
        if (phi != 0) expect_sin_tan(phi);
    }
}

TEST(SlowRandom, Atan2WholeRange) {
    slow_random g{std::mt19937_64(301)};
    for (int i = 0; i < random_inputs; ++i) expect_atan2(g.any(), g.any());
}

// Moderate ratios in every quadrant, and the texture's atan2(sqrt(1 - x^2), x).
TEST(SlowRandom, Atan2QuadrantsAndPicturesDomain) {
    slow_random g{std::mt19937_64(302)};
    for (int i = 0; i < random_inputs / 2; ++i) {
        expect_atan2(g.spread(-40, 40), g.spread(-40, 40));
        const double x = g.uniform(-1, 1);
        const double y = std::sqrt(1 - x * x);
        if (x != 0 && y != 0) expect_atan2(y, x);
    }
}

// Each precision level on its own: where it decides, its result is MPFR's, and it decides for
// nearly every input.
struct level_case {
    int limbs;
    int inputs;
};

const level_case level_cases[] = {{2, 2000}, {4, 2000}, {8, 500}, {16, 200}, {32, 40}, {64, 10}};

template <typename Fn>
void expect_levels(uint64_t seed, Fn draw) {
    for (const level_case &c : level_cases) {
        slow_random g{std::mt19937_64(seed + static_cast<uint64_t>(c.limbs))};
        int decided = 0;
        for (int i = 0; i < c.inputs; ++i) {
            double out, want;
            if (draw(g, c.limbs, &out, &want)) {
                ++decided;
                EXPECT_EQ(bits(out), bits(want)) << c.limbs << " limbs, input " << i;
            }
        }
        EXPECT_GE(decided, c.inputs - 1) << c.limbs << " limbs";
    }
}

TEST(SlowLevels, Pow) {
    expect_levels(401, [](slow_random &g, int limbs, double *out, double *want) {
        double x = g.any_positive();
        if (x == 1) x = 2;
        const double lx = std::log2(x);
        const double y = lx == 0 ? 3 : g.uniform(-1080, 1030) / lx;
        *want = reference_pow(x, y);
        return math_slow_pow_level(x, y, limbs, out);
    });
}

TEST(SlowLevels, SinTan) {
    expect_levels(501, [](slow_random &g, int limbs, double *out, double *want) {
        const double x = g.bits() & 1 ? g.any() : g.spread(-30, 30);
        *want = reference_sin(x);
        return math_slow_sin_level(x, limbs, out);
    });
    expect_levels(601, [](slow_random &g, int limbs, double *out, double *want) {
        const double x = g.bits() & 1 ? g.any() : g.spread(-30, 30);
        *want = reference_tan(x);
        return math_slow_tan_level(x, limbs, out);
    });
}

TEST(SlowLevels, Atan2) {
    expect_levels(701, [](slow_random &g, int limbs, double *out, double *want) {
        const double y = g.bits() & 1 ? g.any() : g.spread(-40, 40);
        const double x = g.bits() & 1 ? g.any() : g.spread(-40, 40);
        *want = reference_atan2(y, x);
        return math_slow_atan2_level(y, x, limbs, out);
    });
}

#endif

}  // namespace
