// Bilinear sampling with wrap-around, planar and spherical mapping, surface colour of every
// kind, and loading PNG files. Built with texture mapping on.
#include <gtest/gtest.h>
#include <lodepng.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shading/shading_fixtures.h"
#include "shading/texture.h"
#include "support/expect.h"
#include "support/files.h"

namespace {

material textured(const texture *t) { return {t, {0.1, 0.2, 0.3}, {0, 0, 0}, 0, 0, 0, 0}; }

TEST(TextureSample, BilinearWithWrapAround) {
    const texture t = grid_texture();
    plane p = {{0, 0, 0}, {0, 1, 0}};
    const object o = {OBJECT_PLANE, &p, textured(&t)};
    const struct {
        const char *name;
        double u, v;
        double red, green;  // expected channel as a blend of bytes
    } cases[] = {
        {"u 0.25: column 1 alone", 0.25, 0, 20, 100},
        {"u 0.99: column 3 with column 0, fx 0.96", 0.99, 0, 80 * 0.04 + 10 * 0.96, 100},
        {"u -0.1: x0 3, x1 0, fx 0.6", -0.1, 0, 80 * 0.4 + 10 * 0.6, 100},
        {"u 0", 0, 0, 10, 100},
        {"u 1 equals u 0", 1, 0, 10, 100},
        {"v 1: row 0", 0, 1, 10, 100},
        {"v 0.25: halfway between the rows", 0, 0.25, 10, 150},
        {"v 0.9: row 1 with row 0", 0, 0.9, 10, 200 * 0.2 + 100 * 0.8},
        {"v -0.25: row 1 with row 0", 0, -0.25, 10, 150},
        {"both axes", 0.375, 0.75, 30, 150},
        {"u 1e12", 1e12, 0, 10, 100},
        {"u 1e12 + 0.3125: X = 4e12 + 1.25", 1e12 + 0.3125, 0, 20 * 0.75 + 40 * 0.25, 100},
        {"v -1e15", 0, -1e15, 10, 100},
        {"v -1e15 + 0.25: Y = -2e15 + 0.5", 0, -1e15 + 0.25, 10, 150},
        {"X just below 2^31", 2147483646.5 / 4, 0, 60, 100},
        {"X just above -2^31", -2147483647.5 / 4, 0, 15, 100},
        {"X just above 2^31", 2147483648.5 / 4, 0, 15, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vec3 colour = texture_sample(o, c.u, c.v);
        EXPECT_NEAR(colour.x, c.red * COLOUR_BYTE_SCALE, 1e-12);
        EXPECT_NEAR(colour.y, c.green * COLOUR_BYTE_SCALE, 1e-12);
        EXPECT_EQ(colour.z, 0);
    }
}

// On whole-number coordinates the sample is one texel, at ((floor mod w) + w) mod w, for
// every floor that fits in an int, for a height that is a power of two (2) and one that is
// not (3). k / 3 is not exact, so the 3-row sample may land a hair below row k and blend in
// the row before it by a weight of about 1e-7 at the ends of the int range.
TEST(TextureSample, WrapEqualsTheIntegerFormula) {
    std::vector<long long> floors = {INT_MIN,       INT_MIN + 1LL, INT_MIN + 2LL, INT_MIN + 3LL,
                                     INT_MAX - 3LL, INT_MAX - 2LL, INT_MAX - 1LL, INT_MAX};
    for (long long k = -9; k <= 9; k++) {
        floors.push_back(k);
    }
    for (const int32_t rows : {2, 3}) {
        const texture t = grid_texture(rows);
        plane p = {{0, 0, 0}, {0, 1, 0}};
        const object o = {OBJECT_PLANE, &p, textured(&t)};
        for (long long k : floors) {
            SCOPED_TRACE(testing::Message() << rows << " rows, floor " << k);
            const int i = static_cast<int>(k);
            const int column = ((i % 4) + 4) % 4;
            const int row = ((i % rows) + rows) % rows;
            const vec3 across = texture_sample(o, static_cast<double>(k) / 4, 0);
            EXPECT_EQ(across.x, COLUMN_RED[column] * COLOUR_BYTE_SCALE);
            const vec3 down = texture_sample(o, 0, static_cast<double>(k) / rows);
            EXPECT_NEAR(down.y, ROW_GREEN[row] * COLOUR_BYTE_SCALE, rows == 2 ? 0 : 1e-6);
        }
    }
}

// The plane's frame U = (ny, nz, -nx), V = U x n, anchored at the world origin (the plane's
// own point is not subtracted).
TEST(ObjectColour, PlanarMapping) {
    const texture t = grid_texture(4);
    const vec3 point = {0.125, 0.375, 0.625};
    const struct {
        const char *name;
        vec3 normal;
        double u, v;
    } cases[] = {
        {"n +y: u = x, v = z", {0, 1, 0}, 0.125, 0.625},
        {"n -y: u = -x, v = z", {0, -1, 0}, -0.125, 0.625},
        {"n +z: u = y, v = x", {0, 0, 1}, 0.375, 0.125},
        {"n +x: u = -z, v = -y", {1, 0, 0}, -0.625, -0.375},
        // U = (0.8, 0, -0.6), V = (0.48, -0.36, 0.64): U is not perpendicular to n.
        {"n (0.6, 0.8, 0)", {0.6, 0.8, 0}, 0.1 - 0.375, 0.06 - 0.135 + 0.4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plane p = {{0.5, 0.5, 0.5}, c.normal};
        const object o = {OBJECT_PLANE, &p, textured(&t)};
        const vec3 colour = object_colour(o, point);
        const vec3 expected = texture_sample(o, c.u, c.v);
        expect_vec3_near(colour, expected, 1e-12);
    }
}

// u is 0 (or 1) towards +x, 0.25 towards +z, 0.5 towards -x, 0.75 towards -z; v runs from 0
// at +y to 1 at -y. At the poles theta is 0, so u = 1 (the point's z is 0).
TEST(ObjectColour, SphericalMapping) {
    const texture t = grid_texture(4);
    // The radius is not used: the points lie at distance 2 from the centre.
    sphere ball = {{1, 2, 3}, 0.5};
    const object o = {OBJECT_SPHERE, &ball, textured(&t)};
    const struct {
        const char *name;
        vec3 direction;
        double u, v;
    } cases[] = {
        {"+x", {1, 0, 0}, 1, 0.5},
        {"+z", {0, 0, 1}, 0.25, 0.5},
        {"-x", {-1, 0, 0}, 0.5, 0.5},
        {"-z", {0, 0, -1}, 0.75, 0.5},
        {"between +x and -z", {1, 0, -1}, 0.875, 0.5},
        {"above +z", {0, 1, 1}, 0.25, 0.25},
        {"below +z", {0, -1, 1}, 0.25, 0.75},
        {"below -z", {0, -1, -1}, 0.75, 0.75},
        {"top pole", {0, 1, 0}, 1, 0},
        {"bottom pole", {0, -1, 0}, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vec3 point = vec3_add(ball.centre, vec3_scale(vec3_normalize(c.direction), 2));
        const vec3 colour = object_colour(o, point);
        // The mapping's constants are 1/3.14159265 and 1/6.2831853, a hair off 1/pi.
        const vec3 expected = texture_sample(o, c.u, c.v);
        expect_vec3_near(colour, expected, 1e-8);
    }
}

// Near the poles and the meridians rounding can push the arc cosines' arguments past +-1.
TEST(ObjectColour, SphericalMappingIsNeverNaN) {
    const texture t = grid_texture(4);
    sphere ball = {{0.3, -0.7, 0.1}, 1};
    const object o = {OBJECT_SPHERE, &ball, textured(&t)};
    const double steps[] = {-1, -0.5, -1e-9, -1e-17, 0, 1e-17, 1e-9, 0.5, 1};
    for (double x : steps) {
        for (double y : steps) {
            for (double z : steps) {
                if (x == 0 && y == 0 && z == 0) {
                    continue;
                }
                const vec3 point = vec3_add(ball.centre, vec3_normalize({x, y, z}));
                const vec3 colour = object_colour(o, point);
                EXPECT_TRUE(std::isfinite(colour.x) && std::isfinite(colour.y) &&
                            std::isfinite(colour.z))
                    << x << ", " << y << ", " << z;
            }
        }
    }
}

TEST(ObjectColour, PlainColourWhereNoImageApplies) {
    const texture t = grid_texture();
    plane pl = {{0, 0, 0}, {0, 1, 0}};
    triangle tri = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    quad q = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    box b = {{0, 0, 0}, {1, 1, 1}};
    sphere sp = {{0, 0, 0}, 1};
    object left = {OBJECT_SPHERE, &sp, textured(&t)};
    object right = {OBJECT_BOX, &b, textured(&t)};
    csg cs = {0, &left, &right};
    const vec3 colour = {0.3, 0.6, 0.9};
    const struct {
        const char *name;
        object_type type;
        void *shape;
        vec3 point;
        bool with_texture;
    } cases[] = {
        {"untextured plane", OBJECT_PLANE, &pl, {0.3, 0, 0.7}, false},
        {"untextured triangle", OBJECT_TRIANGLE, &tri, {0.2, 0.2, 0}, false},
        {"untextured quad", OBJECT_QUAD, &q, {0.5, 0.5, 0}, false},
        {"untextured box", OBJECT_BOX, &b, {1, 0.5, 0.5}, false},
        {"untextured sphere", OBJECT_SPHERE, &sp, {0, 0, 1}, false},
        {"untextured CSG", OBJECT_CSG, &cs, {0, 0, 1}, false},
        {"textured triangle", OBJECT_TRIANGLE, &tri, {0.2, 0.2, 0}, true},
        {"textured quad", OBJECT_QUAD, &q, {0.5, 0.5, 0}, true},
        {"textured box", OBJECT_BOX, &b, {1, 0.5, 0.5}, true},
        {"textured CSG", OBJECT_CSG, &cs, {0, 0, 1}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const material m = {c.with_texture ? &t : nullptr, colour, {1, 1, 1}, 5, 0, 0, 0};
        const object o = {c.type, c.shape, m};
        const vec3 got = object_colour(o, c.point);
        expect_vec3_eq(got, colour);
    }
}

// A fresh folder for each test of texture_load.
class TextureLoad : public TempFolder {
   protected:
    std::string file(const char *name) const { return (root / name).string(); }
};

// A 3 x 2 image with every byte different, alpha included.
std::vector<unsigned char> sample_rgba() {
    std::vector<unsigned char> rgba(3 * 2 * 4);
    for (size_t i = 0; i < rgba.size(); i++) {
        rgba[i] = static_cast<unsigned char>(7 * i + 3);
    }
    return rgba;
}

std::vector<unsigned char> sample_png() {
    const std::vector<unsigned char> rgba = sample_rgba();
    unsigned char *png = nullptr;
    size_t size = 0;
    EXPECT_EQ(lodepng_encode32(&png, &size, rgba.data(), 3, 2), 0u);
    std::vector<unsigned char> bytes(png, png + size);
    std::free(png);
    return bytes;
}

TEST_F(TextureLoad, DecodesOneInfoLine) {
    const std::string path = file("sample.png");
    const std::vector<unsigned char> rgba = sample_rgba();
    ASSERT_EQ(lodepng_encode32_file(path.c_str(), rgba.data(), 3, 2), 0u);

    texture t = {};
    const std::string err = stderr_of([&] { t = texture_load(path.c_str()); });

    EXPECT_EQ(err, "INFO: Loaded texture \"" + path + "\" (3x2)\n");
    EXPECT_EQ(t.width, 3);
    EXPECT_EQ(t.height, 2);
    ASSERT_NE(t.pixels, nullptr);
    // Rows from the top, red in the lowest byte of each pixel word.
    for (size_t i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        const uint32_t expected = rgba[4 * i] | rgba[4 * i + 1] << 8 | rgba[4 * i + 2] << 16 |
                                  static_cast<uint32_t>(rgba[4 * i + 3]) << 24;
        EXPECT_EQ(t.pixels[i], expected);
    }

    texture_free(&t);
    EXPECT_EQ(t.width, 0);
    EXPECT_EQ(t.height, 0);
    EXPECT_EQ(t.pixels, nullptr);
    texture_free(&t);  // an empty record is left as it is
    EXPECT_EQ(t.pixels, nullptr);
}

TEST_F(TextureLoad, FailureWritesOneFatalLineWithTheDecodersCode) {
    const std::vector<unsigned char> png = sample_png();
    std::vector<unsigned char> corrupt = png;
    corrupt[20] ^= 0x01;  // a byte of the header chunk: its checksum no longer matches
    const std::string text = "this is not an image\n";
    file_write(file("empty.png"), {});
    file_write(file("text.png"), bytes_of(text));
    file_write(file("truncated.png"),
               std::vector<unsigned char>(png.begin(), png.begin() + png.size() / 2));
    file_write(file("corrupt.png"), corrupt);
    std::filesystem::create_directory(file("folder.png"));
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"missing file", file("missing.png")},
        {"empty file", file("empty.png")},
        {"not a PNG", file("text.png")},
        {"truncated PNG", file("truncated.png")},
        {"corrupt PNG", file("corrupt.png")},
        {"a folder in place of the file", file("folder.png")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char *rgba = nullptr;
        unsigned w = 0;
        unsigned h = 0;
        const unsigned code = lodepng_decode32_file(&rgba, &w, &h, c.path.c_str());
        std::free(rgba);
        ASSERT_NE(code, 0u);

        texture t = {};
        const std::string err = stderr_of([&] { t = texture_load(c.path.c_str()); });

        EXPECT_EQ(
            err, "FATAL: Error #" + std::to_string(code) + " loading texture \"" + c.path + "\"\n");
        EXPECT_EQ(t.pixels, nullptr);
        EXPECT_EQ(t.width, 0);
        EXPECT_EQ(t.height, 0);
    }
}

}  // namespace
