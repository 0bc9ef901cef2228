// Shading as the mesh program builds it: no mirror rays, no texture mapping, and the
// nearest-texel sampler.
#include <gtest/gtest.h>

#include <vector>

#include "shading/shading_fixtures.h"
#include "shading/texture.h"
#include "shading/trace.h"
#include "support/expect.h"

namespace {

// No lights and ambient 1: a lit colour is the surface colour. The ray runs down onto a floor
// y = 0 of reflectivity 0.5, or along +z onto a pane z = 0 that reflects and transmits.
TEST(TraceRayWithoutReflection, ReflectivityIsIgnored) {
    // The channels are multiples of 1/8, so halving and adding them is exact in binary and the
    // results can be compared without a tolerance.
    const vec3 floor_c = {1, 0, 0.5};
    const vec3 ceiling_c = {0, 1, 0.5};
    const vec3 pane_c = {1, 0, 0};
    const vec3 front_c = {0.25, 0, 0.75};
    const vec3 background = {0.125, 0.375, 0.625};
    enum layout { FLOOR, FLOOR_AND_CEILING, PANE };
    const struct {
        const char *name;
        layout scene_layout;
        int depth;
        vec3 expected;
    } cases[] = {
        {"mirror facing nothing: no background mixed in", FLOOR, 1, floor_c},
        {"mirror facing a mirror", FLOOR_AND_CEILING, 4, floor_c},
        {"a reflecting pane still transmits", PANE, 1, colour_mix(pane_c, background, 0.5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Objects hold a pointer to their shape, so the planes are locals that outlive the trace
        // below.
        plane floor = {{0, 0, 0}, {0, 1, 0}};
        plane ceiling = {{0, 2, 0}, {0, -1, 0}};
        plane pane = {{0, 0, 0}, {0, 0, -1}};
        // This plane lies behind the ray's start at z = -1, so only a ray mirrored back from the
        // pane could reach it. If one were traced, front_c would show in the result.
        plane front = {{0, 0, -2}, {0, 0, 1}};
        material floor_m = plain(floor_c);
        floor_m.reflectivity = 0.5;
        material ceiling_m = plain(ceiling_c);
        ceiling_m.reflectivity = 0.5;
        material pane_m = plain(pane_c);
        pane_m.reflectivity = 0.5;
        // Half the pane's colour and half the background give (0.5625, 0.1875, 0.3125).
        pane_m.transparency = 0.5;
        pane_m.refraction_index = 1.5;
        std::vector<object> objects;
        ray r = {{0, 1, 0}, {0, -1, 0}};
        if (c.scene_layout == PANE) {
            objects = {{OBJECT_PLANE, &pane, pane_m}, {OBJECT_PLANE, &front, plain(front_c)}};
            r = {{0, 0, -1}, {0, 0, 1}};
        } else {
            objects = {{OBJECT_PLANE, &floor, floor_m}};
            if (c.scene_layout == FLOOR_AND_CEILING) {
                objects.push_back({OBJECT_PLANE, &ceiling, ceiling_m});
            }
        }
        std::vector<light> no_lights;
        // The scene keeps the vectors' data pointers, so the objects must all be added before this
        // call; a later push_back could move them.
        const scene s = make_scene(objects, no_lights, 1, background);
        const vec3 colour = trace_ray(&s, r, c.depth);
        expect_vec3_eq(colour, c.expected);
    }
}

TEST(ObjectColourWithoutMapping, TexturedPlaneAndSphereShowTheirColour) {
    const texture t = grid_texture();
    plane p = {{0, 0, 0}, {0, 1, 0}};
    sphere ball = {{0, 0, 0}, 1};
    // The texture's blue byte is 0 and this colour's blue is 0.9, so a sampled texel could not
    // pass for the plain colour.
    const material m = {&t, {0.3, 0.6, 0.9}, {0, 0, 0}, 0, 0, 0, 0};
    const struct {
        const char *name;
        object o;
        vec3 point;
    } cases[] = {
        {"plane", {OBJECT_PLANE, &p, m}, {0.375, 0, 0.25}},
        {"sphere", {OBJECT_SPHERE, &ball, m}, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec3_eq(object_colour(c.o, c.point), {0.3, 0.6, 0.9});
    }
}

// The texel whose cell holds (w u, h v), wrapped into the image, without blending.
TEST(TextureSampleNearest, OneTexelWrapped) {
    const texture t = grid_texture();
    plane p = {{0, 0, 0}, {0, 1, 0}};
    // The object's own colour is black, while every texel has some red and green, so falling back
    // to it would fail each case.
    const object o = {OBJECT_PLANE, &p, {&t, {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0}};
    const struct {
        const char *name;
        // The texture is 4 columns by 2 rows: u = 0.49 gives 1.96, hence column 1, and u = -0.1
        // gives -0.4, whose floor -1 wraps to column 3. For u = 2147483649.5 / 4 the floor is
        // 2147483649, beyond a 32-bit int, and its remainder by 4 is 1.
        double u, v;
        int column, row;
    } cases[] = {
        {"u 0.25: column 1", 0.25, 0, 1, 0},
        {"u 0.49: still column 1", 0.49, 0, 1, 0},
        {"u 0.99: column 3, not blended", 0.99, 0, 3, 0},
        {"u 1: column 0", 1, 0, 0, 0},
        {"u -0.1: the cell left of 0, column 3", -0.1, 0, 3, 0},
        {"v 0.9: row 1, not blended", 0, 0.9, 0, 1},
        {"v 1: row 0", 0, 1, 0, 0},
        {"u 1e12 + 0.3125", 1e12 + 0.3125, 0, 1, 0},
        {"v -1e15 + 0.25", 0, -1e15 + 0.25, 0, 0},
        {"X just above 2^31", 2147483649.5 / 4, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const vec3 colour = texture_sample(o, c.u, c.v);
        // Without blending the channel is one byte times the scale, so equality is exact.
        EXPECT_EQ(colour.x, COLUMN_RED[c.column] * COLOUR_BYTE_SCALE);
        EXPECT_EQ(colour.y, ROW_GREEN[c.row] * COLOUR_BYTE_SCALE);
        EXPECT_EQ(colour.z, 0);
    }
}

}  // namespace
