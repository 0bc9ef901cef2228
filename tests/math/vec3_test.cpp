// Vector and colour arithmetic: packing at the byte boundaries, unpacking, the filter's sum
// order, the negative-distance warning, normalisation, the cross product, reflection,
// refraction and colour mixing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "math/vec3.h"
#include "support/expect.h"

namespace {

// NaN compares false against zero, one and itself, so in the colour_pack table it probes a channel
// for which no ordinary range test holds.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// Used both as an input that must clamp and, in within_one_ulp, as the direction handed to
// std::nextafter.
constexpr double INF = std::numeric_limits<double>::infinity();

// The four bytes of a packed pixel in memory order, as the PNG codec reads them.
struct rgba {
    // Declaration order is the memory order that pixel_bytes copies into, so reordering these
    // members would swap channels in the expectations.
    unsigned char r, g, b, a;
    bool operator==(const rgba &) const = default;
};

// Copies the bytes instead of shifting, so the result depends on the machine's byte order: on a
// little-endian one the low byte of the pixel lands in r and the high byte in a.
rgba pixel_bytes(uint32_t pixel) {
    rgba out;
    static_assert(sizeof(out) == sizeof(pixel));
    std::memcpy(&out, &pixel, sizeof(pixel));
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of rgba.
// The int casts print channels as numbers; an unsigned char would be streamed as a character.
void PrintTo(const rgba &p, std::ostream *os) {
    *os << "(" << int(p.r) << ", " << int(p.g) << ", " << int(p.b) << ", " << int(p.a) << ")";
}

// got is want or one of its two neighbouring doubles.
testing::AssertionResult within_one_ulp(double got, double want) {
    // Both bounds are inclusive, so exactly three doubles pass. A NaN result fails both
    // comparisons and is reported as a failure.
    if (got >= std::nextafter(want, -INF) && got <= std::nextafter(want, INF)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << got << " is more than one ulp from " << want;
}

TEST(ColourPack, BytesAtTheBoundaries) {
    const struct {
        const char *name;
        vec3 colour;
        rgba bytes;
    } cases[] = {
        {"over one clamps, half truncates", {2, 0.5, 0}, {255, 127, 0, 255}},
        {"white", {1, 1, 1}, {255, 255, 255, 255}},
        {"black is opaque", {0, 0, 0}, {0, 0, 0, 255}},
        {"0.999 truncates to 254, not rounds", {0.999, 0.999, 0.999}, {254, 254, 254, 255}},
        {"largest double below one", {std::nextafter(1.0, 0.0), 0, 0}, {254, 0, 0, 255}},
        {"channels stay in place", {1, 0.5, 0.999}, {255, 127, 254, 255}},
        {"unpacked 255 is a hair above one", {1.0000000591389835, 0, 0}, {255, 0, 0, 255}},
        {"infinity clamps", {INF, 0, 0}, {255, 0, 0, 255}},
        {"negative is zero", {-0.5, -1e-300, -1}, {0, 0, 0, 255}},
        {"negative infinity is zero", {0, -INF, 0}, {0, 0, 0, 255}},
        {"not a number is zero", {NOT_A_NUMBER, 0.5, NOT_A_NUMBER}, {0, 127, 0, 255}},
        {"smallest positive double",
         {std::numeric_limits<double>::denorm_min(), 0, 0},
         {0, 0, 0, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pixel_bytes(colour_pack(c.colour)), c.bytes);
    }
}

TEST(ColourUnpack, ByteOf255IsAHairAboveOneWhateverAlpha) {
    // The colour bits stay at 0xffffff while alpha is none, partial and full, so a result that
    // varied with alpha would fail here.
    for (const uint32_t alpha : {0x00u, 0x7fu, 0xffu}) {
        SCOPED_TRACE(alpha);
        expect_vec3_eq(colour_unpack(alpha << 24 | 0xffffffu),
                       {1.0000000591389835, 1.0000000591389835, 1.0000000591389835});
    }
}

TEST(ColourUnpack, RedIsTheLowByte) {
    // This is 1/255 rounded to single precision, slightly above the true quotient; 255 times it is
    // the 1.0000000591389835 expected above.
    const double s = 0.003921568859368563;
    expect_vec3_eq(colour_unpack(0xff030201u), {1 * s, 2 * s, 3 * s});
    // Only alpha is set here, so a nonzero channel would mean that alpha bits had leaked into the
    // colour.
    expect_vec3_eq(colour_unpack(0x80000000u), {0, 0, 0});
}

// Every byte value in every channel survives unpack then pack; alpha comes back 255.
TEST(ColourUnpack, PackRestoresEveryByte) {
    for (uint32_t b = 0; b < 256; b++) {
        // Each channel runs through all 256 values in a different order (7 is odd, so b * 7 + 3
        // repeats none modulo 256), which exposes swapped channels. For b = 2 the pixel is
        // 0x5811fd02 and must come back as 0xff11fd02. Truncation loses nothing because the unpack
        // scale is a hair above 1/255.
        const uint32_t pixel = b | (255 - b) << 8 | ((b * 7 + 3) & 0xff) << 16 | (b ^ 0x5a) << 24;
        EXPECT_EQ(colour_pack(colour_unpack(pixel)), (pixel & 0xffffffu) | 0xff000000u)
            << "byte " << b;
    }
}

TEST(ColourAverage4, SumsInArgumentOrder) {
    // With 1e16 the order of the additions shows: 1e16 + 1 rounds back to 1e16, so
    // ((a + b) + c) + d gives 1 where other groupings give 0 or 2.
    const struct {
        const char *name;
        vec3 a, b, c, d;
        // In the third channel of the left-to-right case both ones vanish into 1e16, so the sum is
        // 0; adding the two ones first would give 2 and a mean of 0.5.
        vec3 mean;
    } cases[] = {
        {"three black, one (2, 2, 2)", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {2, 2, 2}, {0.5, 0.5, 0.5}},
        {"left to right",
         {1e16, 1, 1e16},
         {1, 1e16, 1},
         {-1e16, -1e16, 1},
         {1, 1, -1e16},
         {0.25, 0.25, 0}},
        {"over one is not clamped", {4, 0, 1}, {4, 0, 1}, {4, 0, 1}, {4, 1, 1}, {4, 0.25, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec3_eq(colour_average4(c.a, c.b, c.c, c.d), c.mean);
    }
}

TEST(RayPointAt, WarnsOnlyForNegativeDistance) {
    // The direction is deliberately not of unit length: the distance multiplies it as given, so t
    // = 2.5 gives (1, 2 + 1.25, 3 - 5) = (1, 3.25, -2).
    const ray r = {{1, 2, 3}, {0, 0.5, -2}};
    const std::string warning = "WARNING: attempt to solve ray position for -ve t\n";
    const struct {
        const char *name;
        double t;
        vec3 point;
        std::string message;
    } cases[] = {
        {"at the origin", 0, {1, 2, 3}, ""},
        {"negative zero is not negative", -0.0, {1, 2, 3}, ""},
        {"ahead", 2.5, {1, 3.25, -2}, ""},
        {"behind: warned, computed all the same", -1, {1, 1.5, 5}, warning},
        {"just behind", -1e-300, {1, 2, 3}, warning},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vec3 p = {};
        // The lambda stores the point in p while stderr is captured, so one call is checked for
        // both its message and its result. For t = -1e-300 the point rounds to the origin, and
        // only the warning shows that the sign was seen.
        EXPECT_EQ(stderr_of([&] { p = ray_point_at(r, c.t); }), c.message);
        expect_vec3_eq(p, c.point);
    }
}

TEST(Vec3Normalize, UnitLength) {
    expect_vec3_eq(vec3_normalize({0, 0, 2}), {0, 0, 1});
    expect_vec3_eq(vec3_normalize({0, -0.25, 0}), {0, -1, 0});
    // Length 5 gives 0.6 and 0.8, which no double holds exactly, so the last bit may depend on how
    // the division is done; hence the tolerance. The zero component must stay exact.
    const vec3 n = vec3_normalize({3, 0, 4});
    EXPECT_TRUE(within_one_ulp(n.x, 0.6));
    EXPECT_EQ(n.y, 0);
    EXPECT_TRUE(within_one_ulp(n.z, 0.8));
}

TEST(Vec3Normalize, ZeroVectorIsNotANumber) {
    const vec3 n = vec3_normalize({0, 0, 0});
    // isnan is needed because NaN is unequal even to itself, so an equality check could not pass.
    EXPECT_TRUE(std::isnan(n.x) && std::isnan(n.y) && std::isnan(n.z));
}

// Swapping the operands flips the sign, as the first two cases show. The general case is (2*6 -
// 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6, -3).
TEST(Vec3Cross, RightHanded) {
    const struct {
        const char *name;
        vec3 a, b, cross;
    } cases[] = {
        {"x cross y", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"y cross x", {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
        {"y cross z", {0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {"z cross x", {0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {"general", {1, 2, 3}, {4, 5, 6}, {-3, 6, -3}},
        {"parallel", {1, 2, 3}, {-2, -4, -6}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec3_eq(vec3_cross(c.a, c.b), c.cross);
    }
}

// The step is a multiple of d, not of the unit vector along d.
TEST(Vec3Nudge, StepsAlongTheDirectionAsGiven) {
    // The expected value is written as a sum so that it rounds as the addition does; a decimal
    // literal could differ in the last bit.
    expect_vec3_eq(vec3_nudge({1, 2, 3}, {0, 0, 1}), {1, 2, 3 + 0.00001});
    expect_vec3_eq(vec3_nudge({1, 2, 3}, {0, -2, 0}), {1, 2 - 0.00002, 3});
}

TEST(Vec3Reflect, MirrorDirection) {
    const struct {
        const char *name;
        // The expected vectors follow d - 2(n.d)n with n of unit length. From behind, n.d = 0.8
        // and z becomes 0.8 - 1.6 = -0.8, with no special case for the side.
        vec3 n, d, expected;
    } cases[] = {
        {"perpendicular to n: unchanged", {0, 1, 0}, {1, 0, 0}, {1, 0, 0}},
        {"d = -n gives n", {0, 1, 0}, {0, -1, 0}, {0, 1, 0}},
        {"45 degrees", {0, 1, 0}, {1, -1, 0}, {1, 1, 0}},
        {"from behind the surface", {0, 0, 1}, {0, 0.6, 0.8}, {0, 0.6, -0.8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec3_eq(vec3_reflect(c.n, c.d), c.expected);
    }
}

// With eta = 1 / index, k is eta squared times the squared sine of the incidence angle. Above 1
// there is no refracted ray: the flag is 1 and the vector zero. Index 0.5 at 45 degrees gives 4 *
// 0.5 = 2.
TEST(Vec3Refract, DirectionAndFlag) {
    const double s = std::sqrt(0.5);
    const vec3 up = {0, 1, 0};
    const struct {
        const char *name;
        vec3 d;
        double index;
        int flag;
        vec3 expected;
    } cases[] = {
        {"index 1, head on: unchanged", {0, -1, 0}, 1, 0, {0, -1, 0}},
        {"index 1, oblique: unchanged", {0.6, -0.8, 0}, 1, 0, {0.6, -0.8, 0}},
        {"index 1.5, head on: unchanged", {0, -1, 0}, 1.5, 0, {0, -1, 0}},
        // sin 0.6 -> sin 0.4: (0.4, -sqrt(0.84), 0).
        {"index 1.5 bends towards the normal", {0.6, -0.8, 0}, 1.5, 0, {0.4, -std::sqrt(0.84), 0}},
        {"index 1.5 at grazing incidence passes",
         {1, 0, 0},
         1.5,
         0,
         {1 / 1.5, -std::sqrt(1 - 1 / 2.25), 0}},
        {"index 0.5 at 45 degrees: k = 2, blocked", {s, -s, 0}, 0.5, 1, {0, 0, 0}},
        // eta 1.25, cos 0.6: k is exactly 1 and still passes, along the surface.
        {"k exactly 1 passes", {0.8, -0.6, 0}, 0.8, 0, {1, 0, 0}},
        // No test of the side: n.d > 0 goes through the same formula and turns the ray back.
        {"n turned away from the ray, index 1", {0.6, 0.8, 0}, 1, 0, {0.6, -0.8, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no case expects, so a call that left the flag unwritten would
        // fail.
        int flag = -1;
        expect_vec3_double_eq(vec3_refract(up, c.d, c.index, &flag), c.expected);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST(Vec3RefractBetween, RatioOfTheTwoIndices) {
    const double s = std::sqrt(0.5);
    const vec3 up = {0, 1, 0};
    const struct {
        const char *name;
        vec3 d;
        // The order matters: the ray leaves the medium of the first index and enters that of the
        // second, so eta is from / to. From 1.5 into 1 at 45 degrees k is 2.25 * 0.5 = 1.125 and
        // blocked; the other way round it is about 0.22 and passes.
        double from, to;
        int flag;
        vec3 expected;
    } cases[] = {
        {"equal indices: unchanged", {0.6, -0.8, 0}, 1.5, 1.5, 0, {0.6, -0.8, 0}},
        {"1 into 1.5 bends towards the normal",
         {0.6, -0.8, 0},
         1,
         1.5,
         0,
         {0.4, -std::sqrt(0.84), 0}},
        {"1.5 into 1 at 45 degrees: k = 1.125, blocked", {s, -s, 0}, 1.5, 1, 1, {0, 0, 0}},
        {"1 into 1.5 at 45 degrees passes",
         {s, -s, 0},
         1,
         1.5,
         0,
         {s / 1.5, -std::sqrt(1 - 0.5 / 2.25), 0}},
        {"2 into 4 at 45 degrees, as index 2",
         {s, -s, 0},
         2,
         4,
         0,
         {s / 2, -std::sqrt(1 - 0.5 / 4), 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int flag = -1;
        expect_vec3_double_eq(vec3_refract_between(up, c.d, c.from, c.to, &flag), c.expected);
        EXPECT_EQ(flag, c.flag);
    }
}

// The mix is a(1 - x) + bx without clamping of weight or result: at x = 2 it is 2b - a = (-1, 0,
// 2). The inputs are short binary fractions, so the expected values are exact.
TEST(ColourMix, Weights) {
    const vec3 a = {1, 0.5, 0};
    const vec3 b = {0, 0.25, 1};
    const struct {
        const char *name;
        double x;
        vec3 expected;
    } cases[] = {
        {"weight 0: a", 0, a},
        {"weight 1: b", 1, b},
        {"halfway", 0.5, {0.5, 0.375, 0.5}},
        {"weight 2 extrapolates past b", 2, {-1, 0, 2}},
        {"weight -1 extrapolates past a", -1, {2, 0.75, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec3_eq(colour_mix(a, b, c.x), c.expected);
    }
}

}  // namespace
