// math_sin and math_tan bit for bit: special arguments and the hard cases (rows with their
// correctly rounded results, so they run without MPFR too), and where MPFR is found, random
// arguments over the pictures' domains and the whole range against MPFR's results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "math/maths.h"
#include "same_bits.h"

#ifdef MATHS_HAVE_MPFR
#include "mpfr_reference.h"
#endif

namespace {

struct trig_row {
    double x;
    double sin;
    double tan;
};

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Zeros keep their sign, infinities and NaN give NaN; below 2^-26 (sin) and 2^-27 (tan) the
// result rounds to x itself, subnormals included, and just above those bounds it no longer
// always does; multiples of pi (as doubles) give tiny results, pi/2 a huge tangent; the bounds
// of the reductions (2^9, 2^20) from both sides; huge arguments, among them the double closest
// to a multiple of pi/2 (0x1.6ac5b262ca1ffp+849).
const trig_row SPECIAL_ROWS[] = {
    {0.0, 0.0, 0.0},
    {INF, NOT_A_NUMBER, NOT_A_NUMBER},
    {NOT_A_NUMBER, NOT_A_NUMBER, NOT_A_NUMBER},
    {0x0.0000000000001p-1022, 0x0.0000000000001p-1022, 0x0.0000000000001p-1022},
    {0x0.fffffffffffffp-1022, 0x0.fffffffffffffp-1022, 0x0.fffffffffffffp-1022},
    {0x1p-1022, 0x1p-1022, 0x1p-1022},
    {0x1p-600, 0x1p-600, 0x1p-600},
    {0x1.fffffffffffffp-28, 0x1.fffffffffffffp-28, 0x1.fffffffffffffp-28},
    {0x1p-27, 0x1p-27, 0x1p-27},
    {0x1.0000000000001p-27, 0x1.0000000000001p-27, 0x1.0000000000001p-27},
    {0x1.fffffffffffffp-27, 0x1.fffffffffffffp-27, 0x1p-26},
    {0x1p-26, 0x1p-26, 0x1p-26},
    {0x1.0000000000001p-26, 0x1.0000000000001p-26, 0x1.0000000000001p-26},
    {0x1p-25, 0x1.fffffffffffffp-26, 0x1.0000000000001p-25},
    {0x1.921fb54442d18p+0, 0x1p+0, 0x1.d02967c31cdb5p+53},
    {0x1.921fb54442d18p+1, 0x1.1a62633145c07p-53, -0x1.1a62633145c07p-53},
    {0x1.921fb54442d18p+2, -0x1.1a62633145c07p-52, -0x1.1a62633145c07p-52},
    {0x1.fffffffffffffp+8, 0x1.45b52f33674c2p-4, -0x1.46be0f0a743a2p-4},
    {0x1p+9, 0x1.45b52f33664cfp-4, -0x1.46be0f0a73388p-4},
    {0x1.fffffffffffffp+19, 0x1.526ccb2de52a8p-2, 0x1.6692e575533f1p-2},
    {0x1p+20, 0x1.526ccb2fc8656p-2, 0x1.6692e5779206fp-2},
    {0x1p+30, -0x1.3c12353728cafp-1, -0x1.91c3c126f9d13p-1},
    {0x1.0f0cf064dd592p+73, -0x1.b453ab76bf397p-1, -0x1.a0f79c1b6b257p+0},
    {0x1.6ac5b262ca1ffp+849, 0x1p+0, -0x1.d9ba9a7975636p+60},
    {0x1p+1023, 0x1.205248cbdb76p-1, -0x1.5ce6b4c0d02a3p-1},
    {0x1.fffffffffffffp+1023, 0x1.452fc98b34e97p-8, -0x1.4530cfe729484p-8},
};

// Both functions are odd: each row holds for -x with the results negated (NaN stays NaN).
TEST(SinTanSpecial, RowsAndTheirNegations) {
    for (const trig_row &row : SPECIAL_ROWS) {
        for (const double sign : {1.0, -1.0}) {
            const double x = sign * row.x;
            EXPECT_TRUE(same_bits(math_sin(x), sign * row.sin))
                << "sin(" << std::hexfloat << x << ") = " << math_sin(x);
            EXPECT_TRUE(same_bits(math_tan(x), sign * row.tan))
                << "tan(" << std::hexfloat << x << ") = " << math_tan(x);
        }
    }
}

// The NaNs' bits, which the rows above leave open: an infinity gives the same quiet NaN on
// every processor (x86-64's invalid operation makes a negative one, arm64's a positive one),
// an input NaN comes back quieted with its sign and payload.
struct nan_row {
    uint64_t x;
    uint64_t result;
};

const nan_row NAN_ROWS[] = {
    {0x7ff0000000000000u, 0x7ff8000000000000u},  // +inf
    {0xfff0000000000000u, 0x7ff8000000000000u},  // -inf
    {0x7ff8000000000000u, 0x7ff8000000000000u},  // quiet NaN
    {0xfff8000000000456u, 0xfff8000000000456u},  // negative quiet NaN with a payload
    {0x7ff0000000000123u, 0x7ff8000000000123u},  // signalling NaN
};

TEST(SinTanSpecial, NanBitsAreTheSameOnEveryProcessor) {
    for (const nan_row &row : NAN_ROWS) {
        const double x = std::bit_cast<double>(row.x);
        EXPECT_EQ(std::bit_cast<uint64_t>(math_sin(x)), row.result) << std::hex << row.x;
        EXPECT_EQ(std::bit_cast<uint64_t>(math_tan(x)), row.result) << std::hex << row.x;
    }
}

struct hard_row {
    double x;
    double result;
};

// Found by tools/find_sin_tan_hard: the arguments among 32 million per domain whose exact
// results lie closest to a midpoint between two doubles.
const hard_row SIN_HARD_ROWS[] = {
    // phi in [0, pi]
    {0x1.246f93b823781p-1, 0x1.14cb0668ef9d1p-1},  // 2^-29.8 ulp from a midpoint
    {0x1.24bd4d493f2ddp+0, 0x1.d1f7fc7e67dfep-1},  // 2^-26.9 ulp from a midpoint
    {0x1.19c8693f65fdp+1, 0x1.9d84f05f2bd96p-1},   // 2^-25.6 ulp from a midpoint
    {0x1.13b481c65495bp+1, 0x1.ab620951cb368p-1},  // 2^-24.1 ulp from a midpoint
    // [2^-26, 2^-5]
    {0x1.230acabacd57p-9, 0x1.230abb0e4a2d8p-9},     // 2^-24.9 ulp from a midpoint
    {0x1.4ba34b963199bp-14, 0x1.4ba34b9065705p-14},  // 2^-23.9 ulp from a midpoint
    {0x1.0c4ff49b61e5ep-16, 0x1.0c4ff49b30c63p-16},  // 2^-23.6 ulp from a midpoint
    {0x1.a58ea2a2fcac3p-13, 0x1.a58ea2735b752p-13},  // 2^-23.4 ulp from a midpoint
    // [pi, 2^20]
    {0x1.7de3d0e2a19ecp+15, -0x1.e992390133588p-1},  // 2^-27.1 ulp from a midpoint
    {0x1.31e005ac718cbp+6, 0x1.c142e4000869p-1},     // 2^-25.8 ulp from a midpoint
    {0x1.0307085172171p+4, -0x1.da000b441b65bp-2},   // 2^-25.6 ulp from a midpoint
    {0x1.ee9603e1863bep+10, -0x1.83cf51c61f181p-1},  // 2^-23.6 ulp from a midpoint
    // [2^20, 2^1024)
    {0x1.d72c60394b7d5p+618, 0x1.2393ba2ad69adp-3},  // 2^-25.6 ulp from a midpoint
    {0x1.f186e3d653667p+951, 0x1.b103a9b7fcf92p-1},  // 2^-25.4 ulp from a midpoint
    {0x1.b52b371298345p+48, -0x1.db24522375504p-1},  // 2^-24.2 ulp from a midpoint
    {0x1.c9bdfaa449b3p+60, 0x1.b5c075c196742p-1},    // 2^-24.2 ulp from a midpoint
};

const hard_row TAN_HARD_ROWS[] = {
    // Near a pole, where the reduced argument (about 2^-61) has a low part of 2^-11 of it,
    // found by tools/check_sin_tan.
    {0x1.6c6cbc45dc8dep+5, -0x1.66b9ebc4850c6p+60},
    // half fov in [10, 60] degrees
    {0x1.e7aae5f58bd12p-2, 0x1.081bf71f4e228p-1},  // 2^-24.7 ulp from a midpoint
    {0x1.bc9350204bbep-4, 0x1.be545ace35e03p-4},   // 2^-24.5 ulp from a midpoint
    {0x1.92cb22dcfbffcp-3, 0x1.981196f838ccfp-3},  // 2^-24.1 ulp from a midpoint
    {0x1.5b07f47a26056p-2, 0x1.68f4f56985b6bp-2},  // 2^-24.1 ulp from a midpoint
    // [2^-27, 2^-5]
    {0x1.1689b5a1361fbp-8, 0x1.168a238b5289ep-8},    // 2^-25.3 ulp from a midpoint
    {0x1.13fbf5e88c93fp-8, 0x1.13fc60d3cc5f4p-8},    // 2^-24.2 ulp from a midpoint
    {0x1.39ac30b67e117p-13, 0x1.39ac30ddbc6cfp-13},  // 2^-23.2 ulp from a midpoint
    {0x1.976e2110596b7p-24, 0x1.976e2110596ccp-24},  // 2^-23.2 ulp from a midpoint
    // [0, pi/2]
    {0x1.ce644d7eb0fd7p-2, 0x1.f09cf49bcdacap-2},  // 2^-25.2 ulp from a midpoint
    {0x1.c610a16310c5dp-6, 0x1.c62e664943d0cp-6},  // 2^-24.3 ulp from a midpoint
    {0x1.89a2a6ebedcd5p+0, 0x1.e25bbb85ac5dcp+4},  // 2^-23.7 ulp from a midpoint
    {0x1.db4563613bdadp-1, 0x1.5605e1460ff17p+0},  // 2^-22.6 ulp from a midpoint
    // [pi/2, 2^20]
    {0x1.e4882f8fbd2c9p+14, -0x1.696448074a89p-1},   // 2^-26.5 ulp from a midpoint
    {0x1.93dcdc1118e18p+19, -0x1.21f7b1b6d463bp+2},  // 2^-26.5 ulp from a midpoint
    {0x1.bf66d11397c2bp+16, -0x1.37a8b7b1ae549p+2},  // 2^-26.3 ulp from a midpoint
    {0x1.a97e8385b52b2p+15, 0x1.634a150bf985cp-1},   // 2^-25.5 ulp from a midpoint
    // [2^20, 2^1024)
    {0x1.6412b17af3fa9p+945, -0x1.6be2ddc7831aep-2},  // 2^-26.0 ulp from a midpoint
    {0x1.ae7634a43a091p+689, 0x1.821f01f4c2202p+2},   // 2^-24.6 ulp from a midpoint
    {0x1.1392096b75d8ap+232, -0x1.8452ad8f7ba5dp-3},  // 2^-24.1 ulp from a midpoint
    {0x1.f18eae17c7524p+994, 0x1.3c9e10f83c0f5p-1},   // 2^-22.9 ulp from a midpoint
};

TEST(SinTanHard, Sin) {
    for (const hard_row &row : SIN_HARD_ROWS) {
        EXPECT_TRUE(same_bits(math_sin(row.x), row.result))
            << "sin(" << std::hexfloat << row.x << ") = " << math_sin(row.x);
        EXPECT_TRUE(same_bits(math_sin(-row.x), -row.result))
            << "sin(" << std::hexfloat << -row.x << ")";
    }
}

TEST(SinTanHard, Tan) {
    for (const hard_row &row : TAN_HARD_ROWS) {
        EXPECT_TRUE(same_bits(math_tan(row.x), row.result))
            << "tan(" << std::hexfloat << row.x << ") = " << math_tan(row.x);
        EXPECT_TRUE(same_bits(math_tan(-row.x), -row.result))
            << "tan(" << std::hexfloat << -row.x << ")";
    }
}

#ifdef MATHS_HAVE_MPFR

// The rows' expected results are MPFR's.
TEST(SinTanMpfr, RowsAgreeWithMpfr) {
    for (const trig_row &row : SPECIAL_ROWS) {
        EXPECT_TRUE(same_bits(reference_sin(row.x), row.sin)) << std::hexfloat << row.x;
        EXPECT_TRUE(same_bits(reference_tan(row.x), row.tan)) << std::hexfloat << row.x;
    }
    for (const hard_row &row : SIN_HARD_ROWS)
        EXPECT_TRUE(same_bits(reference_sin(row.x), row.result)) << std::hexfloat << row.x;
    for (const hard_row &row : TAN_HARD_ROWS)
        EXPECT_TRUE(same_bits(reference_tan(row.x), row.result)) << std::hexfloat << row.x;
}

enum class trig_fn { sin, tan };

// Compares the function on count arguments from draw (fixed seed) with MPFR; reports the
// first few differences and returns how many there were.
template <typename Draw>
int trig_differences(trig_fn fn, int count, uint64_t seed, Draw draw) {
    std::mt19937_64 rng(seed);
    int differences = 0;
    for (int i = 0; i < count; ++i) {
        const double x = draw(rng);
        const double got = fn == trig_fn::sin ? math_sin(x) : math_tan(x);
        const double want = fn == trig_fn::sin ? reference_sin(x) : reference_tan(x);
        if (!same_bits(got, want) && ++differences <= 5)
            ADD_FAILURE() << (fn == trig_fn::sin ? "sin(" : "tan(") << std::hexfloat << x
                          << ") = " << got << ", MPFR " << want;
    }
    return differences;
}

// Uniform in [lo, hi].
auto trig_uniform(double lo, double hi) {
    return
        [=](std::mt19937_64 &rng) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
}

// Any finite double, every exponent alike, either sign.
double trig_any_finite(std::mt19937_64 &rng) {
    for (;;) {
        const double x = std::bit_cast<double>(rng());
        if (std::isfinite(x)) return x;
    }
}

// |x| spread evenly over the binades from 2^-30 to 2^20 (the fast path's range), either sign.
double trig_fast_range(std::mt19937_64 &rng) {
    const int e = static_cast<int>(rng() % 50) - 30;
    const double m = std::uniform_real_distribution<double>(1, 2)(rng);
    return std::ldexp(m, e) * ((rng() & 1) != 0 ? -1 : 1);
}

// Within a few ulps of a multiple of pi/2 below 2^20: the zeros and poles, where the reduced
// argument is tiny.
double trig_near_quarter_turns(std::mt19937_64 &rng) {
    const double k = static_cast<double>(rng() % 600000 + 1);
    double x = k * 1.5707963267948966;
    const int steps = static_cast<int>(rng() % 9) - 4;
    for (int i = 0; i < std::abs(steps); ++i) x = std::nextafter(x, steps < 0 ? -INF : INF);
    return x;
}

constexpr int RANDOM_COUNT = 100000;

TEST(SinTanMpfr, SinOfPhi) {
    EXPECT_EQ(trig_differences(trig_fn::sin, RANDOM_COUNT, 1, trig_uniform(0, 3.141592653589793)),
              0);
}

TEST(SinTanMpfr, SinOverTheFastRange) {
    EXPECT_EQ(trig_differences(trig_fn::sin, RANDOM_COUNT, 2, trig_fast_range), 0);
}

TEST(SinTanMpfr, SinOfAnyDouble) {
    EXPECT_EQ(trig_differences(trig_fn::sin, RANDOM_COUNT, 3, trig_any_finite), 0);
}

TEST(SinTanMpfr, SinNearMultiplesOfHalfPi) {
    EXPECT_EQ(trig_differences(trig_fn::sin, RANDOM_COUNT / 4, 4, trig_near_quarter_turns), 0);
}

// The camera's half field of view, fov from 1 to 179 degrees times its half degree.
TEST(SinTanMpfr, TanOfHalfFieldOfView) {
    EXPECT_EQ(trig_differences(trig_fn::tan, RANDOM_COUNT, 5,
                               trig_uniform(1 * 0.008726646250000001, 179 * 0.008726646250000001)),
              0);
}

TEST(SinTanMpfr, TanOverTheFastRange) {
    EXPECT_EQ(trig_differences(trig_fn::tan, RANDOM_COUNT, 6, trig_fast_range), 0);
}

TEST(SinTanMpfr, TanOfAnyDouble) {
    EXPECT_EQ(trig_differences(trig_fn::tan, RANDOM_COUNT, 7, trig_any_finite), 0);
}

TEST(SinTanMpfr, TanNearMultiplesOfHalfPi) {
    EXPECT_EQ(trig_differences(trig_fn::tan, RANDOM_COUNT / 4, 8, trig_near_quarter_turns), 0);
}

#endif

}  // namespace
