// math_atan2 bit for bit: rows of special values, exact and boundary inputs, and hard cases
// (results nearest halfway between two doubles, from tools/find_atan2_hard), each with its
// expected result so they also run where MPFR is missing; where it is present each row's
// expectation is checked against MPFR too, and random inputs over the texture's domain and the
// whole range are compared with MPFR's correctly rounded atan2.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "math/maths.h"
#include "same_bits.h"

#ifdef MATHS_HAVE_MPFR
#include "mpfr_reference.h"
#endif

namespace {

struct Row {
    double y;
    double x;
    double expected;
};

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double PI = 0x1.921fb54442d18p+1;
constexpr double HALF_PI = 0x1.921fb54442d18p+0;
constexpr double QUARTER_PI = 0x1.921fb54442d18p-1;
constexpr double THREE_QUARTER_PI = 0x1.2d97c7f3321d2p+1;
constexpr double SUB = 0x0.0000000000001p-1022;
constexpr double MAX = 0x1.fffffffffffffp+1023;

void check_rows(const Row *rows, int count) {
    for (int i = 0; i < count; ++i) {
        const Row &r = rows[i];
        const double got = math_atan2(r.y, r.x);
        EXPECT_TRUE(same_bits(got, r.expected)) << "atan2(" << std::hexfloat << r.y << ", " << r.x
                                                << ") = " << got << ", expected " << r.expected;
#ifdef MATHS_HAVE_MPFR
        EXPECT_TRUE(same_bits(reference_atan2(r.y, r.x), r.expected))
            << "row's expectation for atan2(" << std::hexfloat << r.y << ", " << r.x
            << ") is not MPFR's " << reference_atan2(r.y, r.x);
#endif
    }
}

// Annex F: zeros of both signs, infinities in every combination, NaNs.
const Row SPECIAL[] = {
    {+0.0, +0.0, +0.0},
    {-0.0, +0.0, -0.0},
    {+0.0, -0.0, PI},
    {-0.0, -0.0, -PI},
    {+0.0, 2.5, +0.0},
    {-0.0, 2.5, -0.0},
    {+0.0, -2.5, PI},
    {-0.0, -2.5, -PI},
    {+0.0, INF, +0.0},
    {-0.0, -INF, -PI},
    {3.0, +0.0, HALF_PI},
    {3.0, -0.0, HALF_PI},
    {-3.0, +0.0, -HALF_PI},
    {-3.0, -0.0, -HALF_PI},
    {INF, INF, QUARTER_PI},
    {-INF, INF, -QUARTER_PI},
    {INF, -INF, THREE_QUARTER_PI},
    {-INF, -INF, -THREE_QUARTER_PI},
    {INF, 1.0, HALF_PI},
    {INF, -1.0, HALF_PI},
    {-INF, 0.0, -HALF_PI},
    {-INF, -MAX, -HALF_PI},
    {1.0, INF, +0.0},
    {-1.0, INF, -0.0},
    {MAX, INF, +0.0},
    {1.0, -INF, PI},
    {-SUB, -INF, -PI},
    {NAN_, 1.0, NAN_},
    {1.0, NAN_, NAN_},
    {NAN_, NAN_, NAN_},
    {NAN_, INF, NAN_},
    {INF, NAN_, NAN_},
    {0.0, NAN_, NAN_},
    {NAN_, -0.0, NAN_},
};

// Exact and symmetric points, subnormal inputs and results, the extremes of the range, the
// limits of the fast path (2^-400, 2^400, ratios of 2^-950) and of the table (1/512, 1/256, 1).
const Row BOUNDARY[] = {
    {1.0, 1.0, QUARTER_PI},
    {1.0, -1.0, THREE_QUARTER_PI},
    {-1.0, -1.0, -THREE_QUARTER_PI},
    {-1.0, 1.0, -QUARTER_PI},
    {0x1p-1, 0x1.bb67ae8584caap-1, 0x1.0c152382d7366p-1},
    {0x1.bb67ae8584caap-1, 0x1p-1, 0x1.0c152382d7365p+0},
    {0x1.bb67ae8584caap-1, -0x1p-1, 0x1.0c152382d7366p+1},
    {SUB, 1.0, SUB},
    {-SUB, 1.0, -SUB},
    {3 * SUB, 2.0, SUB},  // the quotient is halfway, the angle just below it
    {-3 * SUB, 2.0, -SUB},
    {5 * SUB, 2.0, 2 * SUB},
    {SUB, SUB, QUARTER_PI},
    {SUB, -SUB, THREE_QUARTER_PI},
    {-SUB, -SUB, -THREE_QUARTER_PI},
    {1.0, SUB, HALF_PI},
    {SUB, -1.0, PI},
    {-SUB, -1.0, -PI},
    {0x1p-1022, MAX, +0.0},
    {-0x1p-1022, MAX, -0.0},
    {MAX, 0x1p-1022, HALF_PI},
    {MAX, MAX, QUARTER_PI},
    {-MAX, -MAX, -THREE_QUARTER_PI},
    {MAX, -0x1p-1022, HALF_PI},
    {0x1.56e1fc2f8f359p-997, 0x1.2a05f2p+33, 0x0.012688b70e62bp-1022},
    {-0x1.56e1fc2f8f359p-997, 0x1.2a05f2p+33, -0x0.012688b70e62bp-1022},
    {0x1p-1000, 0x1p+30, 0x0.01p-1022},
    {0x1.8p-1022, 0x1p+1, 0x0.cp-1022},
    {0x1p-1022, 0x1p+0, 0x1p-1022},
    {0x1p-400, 0x1p+0, 0x1p-400},
    {0x1p-401, 0x1p+0, 0x1p-401},
    {0x1p+0, 0x1p+400, 0x1p-400},
    {0x1p+399, 0x1.fffffffffffffp+399, 0x1.dac670561bb5p-2},
    {0x1p-950, 0x1p+0, 0x1p-950},
    {0x1.fffffffffffffp-951, 0x1p+0, 0x1.fffffffffffffp-951},
    {0x1.fffffffffffffp-951, -0x1p+0, PI},
    {0x1p+0, 0x1.fffffffffffffp-951, HALF_PI},
    {-0x1p+0, -0x1p-951, -HALF_PI},
    {0x1p+0, 0x1p+9, 0x1.ffffd5555bbbcp-10},
    {0x1.00001p+0, 0x1p+9, 0x1.fffff55553bbcp-10},
    {0x1p+0, 0x1p+8, 0x1.ffff5555bbbb7p-9},
    {0x1.8p+1, 0x1p+9, 0x1.7ffee00184ca6p-8},
    {0x1p+0, 0x1p+1, 0x1.dac670561bb4fp-2},
    {0x1.fep+7, 0x1p+8, 0x1.911f35199833bp-1},
    {0x1.fffffffffffffp-1, 0x1p+0, 0x1.921fb54442d18p-1},
    {0x1p+0, 0x1.fffffffffffffp-1, 0x1.921fb54442d19p-1},
    {0x1p-26, -0x1p+0, 0x1.921fb52442d18p+1},
    {0x1p-26, 0x1p+0, 0x1.fffffffffffffp-27},
    {0x1p-26, -0x1.fffffffffffffp-1, 0x1.921fb52442d18p+1},
};

// From tools/find_atan2_hard (3 x 30 million inputs): the results closest to halfway between
// two doubles, with their distance from it.
const Row HARD[] = {
    // atan2(sqrt(1 - x^2), x), x in [-1, 1]: 30000000 inputs
    {0x1.9073d9c8ad472p-1, -0x1.3f08548e15b85p-1,
     0x1.1f2b52ad3c545p+1},  // 1.00e-08 ulp from halfway
    {0x1.f4c87053de193p-1, -0x1.aa5754f53a7f4p-3,
     0x1.c7cf230859a1p+0},  // 2.07e-08 ulp from halfway
    {0x1.afc224d4c484dp-1, 0x1.13304100997f6p-1,
     0x1.00dbc3f2157b7p+0},  // 3.32e-08 ulp from halfway
    {0x1.db430b7cc8ecbp-1, 0x1.7ce4f60da0d18p-2,
     0x1.308e255264301p+0},  // 4.12e-08 ulp from halfway
    {0x1.bb7e436849009p-1, 0x1.ffb1be73a65ccp-2,
     0x1.0c2bba1f82c33p+0},  // 8.05e-08 ulp from halfway
    {0x1.660c3b3efa821p-1, 0x1.6dfc6db22ef8ap-1,
     0x1.8c82b2eec952fp-1},  // 9.02e-08 ulp from halfway
    {0x1.69d93b485d26fp-1, 0x1.6a3a8afd8d9eep-1,
     0x1.91dae60741465p-1},  // 1.13e-07 ulp from halfway
    {0x1.c06e8428fa1fdp-1, 0x1.ee2d9a1de76f8p-2,
     0x1.1132b8fec7866p+0},  // 1.31e-07 ulp from halfway
                             // y, x in [-1, 1]: 30000000 inputs
    {0x1.fc1e4d9e365dp-1, -0x1.005c358f586d2p-2, 0x1.d162373c5d07p+0},  // 4.65e-08 ulp from halfway
    {0x1.ec2a22e0fc938p-1, -0x1.0f5c23b2223f8p-4,
     0x1.a3bd51a096889p+0},  // 5.45e-08 ulp from halfway
    {-0x1.2ffa37238fc28p-2, 0x1.127274c7efffcp-1,
     -0x1.02f269e3bbf01p-1},  // 6.61e-08 ulp from halfway
    {-0x1.516f1506fd706p-1, -0x1.f35ea8fbc8258p-4,
     -0x1.c0f390273c3a4p+0},  // 6.76e-08 ulp from halfway
    {-0x1.f1c4ca7d796c1p-1, 0x1.5cfed526f76cp-1,
     -0x1.eb2be620bf464p-1},  // 7.61e-08 ulp from halfway
    {0x1.7288f8c286e6cp-1, -0x1.ea2e5577983a4p-1,
     0x1.3f45c6266f251p+1},  // 1.15e-07 ulp from halfway
    {-0x1.34824fa962549p-1, 0x1.a1dd95a6ce22p-5,
     -0x1.7c8100f381deap+0},  // 1.29e-07 ulp from halfway
    {-0x1.aec9d60a93e05p-1, -0x1.9b6f5873285d4p-3,
     -0x1.ce200e1492406p+0},  // 1.41e-07 ulp from halfway
                              // y, x of either sign, exponents in [-60, 60]: 30000000 inputs
    {-0x1.adfc6633f7ba9p+39, 0x1.d19d2f41e75e6p+40,
     -0x1.baf4d225ef8b6p-2},  // 4.40e-08 ulp from halfway
    {-0x1.b71a18e8ed785p-6, -0x1.6e08a642598bfp+39,
     -0x1.921fb54442cccp+1},  // 6.95e-08 ulp from halfway
    {0x1.adf065f05fbfdp+30, -0x1.3f399a4a72135p+25,
     0x1.98100d7e2cbbfp+0},  // 7.14e-08 ulp from halfway
    {0x1.de39e2c1550d4p+10, -0x1.1201d58c6f78dp+3,
     0x1.93451086b3facp+0},  // 8.87e-08 ulp from halfway
    {0x1.3df7f7d4b954ep+30, 0x1.91226c56db982p+45,
     0x1.95d94a1487d76p-16},  // 9.92e-08 ulp from halfway
    {-0x1.e591f205067b4p+21, -0x1.e87a943defea7p+9,
     -0x1.922fcdcd8e74ap+0},  // 1.14e-07 ulp from halfway
    {0x1.e1f642039905cp-11, 0x1.26d77485de8f7p+22,
     0x1.a278383a66f2ep-33},  // 1.17e-07 ulp from halfway
    {-0x1.65b87d4bfc89dp+28, 0x1.2c1dbaac6e02p-16,
     -0x1.921fb54442c41p+0},  // 1.26e-07 ulp from halfway
};

TEST(Atan2Rows, SpecialValuesFollowAnnexF) {
    check_rows(SPECIAL, static_cast<int>(sizeof SPECIAL / sizeof SPECIAL[0]));
}

TEST(Atan2Rows, ExactSubnormalAndBoundaryInputs) {
    check_rows(BOUNDARY, static_cast<int>(sizeof BOUNDARY / sizeof BOUNDARY[0]));
}

TEST(Atan2Rows, HardCasesNearestHalfway) {
    check_rows(HARD, static_cast<int>(sizeof HARD / sizeof HARD[0]));
}

// The NaNs' bits, which the rows above leave open: a NaN argument comes back quieted with its
// sign and payload, y's when both are NaNs, whatever the compiler and the processor.
struct NanRow {
    uint64_t y;
    uint64_t x;
    uint64_t expected;
};

const NanRow NAN_BITS[] = {
    {0x7ff8000000000456u, 0x3ff0000000000000u, 0x7ff8000000000456u},  // (NaN, 1)
    {0xbff0000000000000u, 0xfff8000000000000u, 0xfff8000000000000u},  // (-1, -NaN)
    {0x7ff8000000000456u, 0x7ff8000000000000u, 0x7ff8000000000456u},  // two quiet NaNs
    {0x7ff8000000000000u, 0xfff8000000000456u, 0x7ff8000000000000u},
    {0x7ff0000000000123u, 0x7ff8000000000456u, 0x7ff8000000000123u},  // signalling, quiet
    {0x7ff8000000000456u, 0x7ff0000000000123u, 0x7ff8000000000456u},  // quiet, signalling
    {0x7ff0000000000000u, 0x7ff0000000000123u, 0x7ff8000000000123u},  // (inf, signalling)
};

TEST(Atan2Rows, NanBitsAreTheSameOnEveryBuild) {
    for (const NanRow &r : NAN_BITS) {
        const double got = math_atan2(std::bit_cast<double>(r.y), std::bit_cast<double>(r.x));
        EXPECT_EQ(std::bit_cast<uint64_t>(got), r.expected)
            << std::hex << "atan2(" << r.y << ", " << r.x << ")";
    }
}

// Every boundary row mirrored in the x axis: atan2(-y, x) = -atan2(y, x), zeros and subnormal
// results included.
TEST(Atan2Rows, OddInY) {
    for (const Row &r : BOUNDARY) {
        EXPECT_TRUE(same_bits(math_atan2(-r.y, r.x), -math_atan2(r.y, r.x)))
            << std::hexfloat << r.y << ", " << r.x;
    }
}

#ifdef MATHS_HAVE_MPFR

enum Domain { TEXTURE, UNIT_SQUARE, RANDOM_BITS, NEAR_EXPONENTS };

// 100,000 inputs of one domain from a fixed seed, compared with MPFR.
void check_random(Domain domain, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    int bad = 0;
    for (int n = 0; n < 100000; ++n) {
        double y = 0;
        double x = 0;
        if (domain == TEXTURE) {
            x = unit(g);
            y = std::sqrt(1 - x * x);
        } else if (domain == UNIT_SQUARE) {
            y = unit(g);
            x = unit(g);
        } else if (domain == RANDOM_BITS) {
            y = std::bit_cast<double>(g());
            x = std::bit_cast<double>(g());
        } else {
            // Exponent fields within 550 of each other, zero (subnormal) included.
            const int64_t ex = static_cast<int64_t>(g() % 2047);
            const int64_t ey =
                std::clamp<int64_t>(ex + static_cast<int64_t>(g() % 1101) - 550, 0, 2046);
            x = std::bit_cast<double>((g() & 0x800fffffffffffffULL) |
                                      (static_cast<uint64_t>(ex) << 52));
            y = std::bit_cast<double>((g() & 0x800fffffffffffffULL) |
                                      (static_cast<uint64_t>(ey) << 52));
        }
        const double got = math_atan2(y, x);
        const double want = reference_atan2(y, x);
        if (!same_bits(got, want) && ++bad <= 10) {
            ADD_FAILURE() << "atan2(" << std::hexfloat << y << ", " << x << ") = " << got
                          << ", MPFR " << want;
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(Atan2Random, TextureDomainMatchesMpfr) { check_random(TEXTURE, 1); }
TEST(Atan2Random, UnitSquareMatchesMpfr) { check_random(UNIT_SQUARE, 2); }
TEST(Atan2Random, RandomBitsMatchMpfr) { check_random(RANDOM_BITS, 3); }
TEST(Atan2Random, NearbyExponentsAndSubnormalsMatchMpfr) { check_random(NEAR_EXPONENTS, 4); }

// The texture's domain near the poles, where x is within 2^-20 of +-1 and the results are
// tiny or near pi.
TEST(Atan2Random, TextureNearPolesMatchesMpfr) {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> near(0.0, 0x1p-20);
    int bad = 0;
    for (int n = 0; n < 100000; ++n) {
        const double x = (n & 1) ? 1 - near(g) : near(g) - 1;
        const double y = std::sqrt(1 - x * x);
        if (!same_bits(math_atan2(y, x), reference_atan2(y, x)) && ++bad <= 10) {
            ADD_FAILURE() << "atan2(" << std::hexfloat << y << ", " << x << ")";
        }
    }
    EXPECT_EQ(bad, 0);
}

#endif

}  // namespace
