// The tracer on small hand-made scenes whose colours can be worked out by hand. Built with
// reflection on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "math/maths.h"
#include "shading/shading_fixtures.h"
#include "shading/trace.h"
#include "support/expect.h"

namespace {

vec3 add(vec3 a, vec3 b) { return vec3_add(a, b); }
vec3 scale(vec3 a, double s) { return vec3_scale(a, s); }

const ray DOWN_ONTO_FLOOR = {{0, 1, 0}, {0, -1, 0}};

TEST(TraceRay, MissGivesBackgroundAtAnyDepth) {
    plane floor = {{0, 0, 0}, {0, 1, 0}};
    material mirror = plain({1, 1, 1});
    mirror.reflectivity = 0.5;
    mirror.transparency = 0.5;
    mirror.refraction_index = 1.5;
    std::vector<object> objects = {{OBJECT_PLANE, &floor, mirror}};
    std::vector<object> none;
    std::vector<light> lights = {{1, {0, 1, 0}}};
    const vec3 background = {0.1, 0.2, 0.3};
    const ray up = {{0, 1, 0}, {0, 1, 0}};
    for (int depth : {0, 1, 4}) {
        SCOPED_TRACE(depth);
        const scene with_floor = make_scene(objects, lights, 0.5, background);
        expect_vec3_eq(trace_ray(&with_floor, up, depth), background);
        const scene empty = make_scene(none, lights, 0.5, background);
        expect_vec3_eq(trace_ray(&empty, DOWN_ONTO_FLOOR, depth), background);
    }
}

// One floor y = 0 of colour K = (0.5, 0.25, 1) and specular (1, 0.5, 0.25), ambient 0.5.
TEST(TraceRay, LightingOfAFloor) {
    const vec3 k = {0.5, 0.25, 1};
    const vec3 specular = {1, 0.5, 0.25};
    const vec3 ka = scale(k, 0.5);
    // Oblique view from the upper left onto the origin: D = (0.8, -0.6, 0). With the light
    // straight below, L - D = (-0.8, -0.4, 0) and H.N = -1/sqrt(5).
    const ray oblique = {{-0.8, 0.6, 0}, {0.8, -0.6, 0}};
    const double hn_negative = -1 / std::sqrt(5.0);
    const struct {
        const char *name;
        ray r;
        std::vector<light> lights;
        double shininess;
        vec3 expected;
        double tolerance;
    } cases[] = {
        {"no lights: ambient only", DOWN_ONTO_FLOOR, {}, 10, ka, 0},
        {"light overhead: diffuse 1, highlight 1",
         DOWN_ONTO_FLOOR,
         {{1, {0, 1, 0}}},
         10,
         {1.75, 0.875, 1.75},
         0},
        {"light of 0.4 overhead",
         DOWN_ONTO_FLOOR,
         {{0.4, {0, 1, 0}}},
         10,
         add(ka, scale(add(k, specular), 0.4)),
         0},
        {"two lights add up",
         DOWN_ONTO_FLOOR,
         {{0.5, {0, 1, 0}}, {0.5, {0.6, 0.8, 0}}},
         0,
         add(ka, add(scale(k, 0.9), specular)),
         0},
        // L = (0.6, -0.8, 0): N.L < 0, H.N = 0.2 / sqrt(0.4), squared 0.1.
        {"light behind the surface keeps its highlight",
         DOWN_ONTO_FLOOR,
         {{1, {0.6, -0.8, 0}}},
         2,
         add(ka, scale(specular, 0.1)),
         0},
        {"H.N < 0, even shininess: positive highlight",
         oblique,
         {{1, {0, -1, 0}}},
         2,
         add(ka, scale(specular, 0.2)),
         1e-15},
        {"H.N < 0, odd shininess: negative highlight",
         oblique,
         {{1, {0, -1, 0}}},
         3,
         add(ka, scale(specular, hn_negative * hn_negative * hn_negative)),
         1e-15},
        {"shininess 0: the full specular colour",
         oblique,
         {{1, {0, -1, 0}}},
         0,
         add(ka, specular),
         0},
        // D = L: the half vector would be 0 / 0.
        {"zero half vector: no highlight", DOWN_ONTO_FLOOR, {{1, {0, -1, 0}}}, 3, ka, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plane floor = {{0, 0, 0}, {0, 1, 0}};
        material m = plain(k);
        m.specular = specular;
        m.shininess = c.shininess;
        std::vector<object> objects = {{OBJECT_PLANE, &floor, m}};
        std::vector<light> lights = c.lights;
        const scene s = make_scene(objects, lights, 0.5, {0, 0, 0});
        const vec3 colour = trace_ray(&s, c.r, 0);
        EXPECT_FALSE(std::isnan(colour.x) || std::isnan(colour.y) || std::isnan(colour.z));
        if (c.tolerance == 0) {
            expect_vec3_double_eq(colour, c.expected);
        } else {
            expect_vec3_near(colour, c.expected, c.tolerance);
        }
    }
}

// The floor lit from straight above (diffuse 1, highlight = specular with shininess 0), with a
// blocker on the shadow ray or not.
TEST(TraceRay, Shadows) {
    const vec3 k = {0.5, 0.25, 1};
    const vec3 specular = {1, 0.5, 0.25};
    enum blocker { NONE, NEAR, FAR, GLASS };
    const struct {
        const char *name;
        double intensity;
        blocker b;
        double weight;  // of K d + highlight
    } cases[] = {
        {"full light, unblocked", 1, NONE, 1},
        {"full light, blocked: nothing", 1, NEAR, 0},
        {"blocker at any distance", 1, FAR, 0},
        {"light of 0.4, unblocked", 0.4, NONE, 0.4},
        {"light of 0.4, blocked: 60 % of it", 0.4, NEAR, 0.24},
        {"a transparent object blocks too", 0.4, GLASS, 0.24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plane floor = {{0, 0, 0}, {0, 1, 0}};
        sphere near_ball = {{0, 5, 0}, 1};
        sphere far_ball = {{0, 1000, 0}, 1};
        material m = plain(k);
        m.specular = specular;
        material glass = plain({1, 1, 1});
        glass.transparency = 1;
        glass.refraction_index = 1.5;
        std::vector<object> objects = {{OBJECT_PLANE, &floor, m}};
        if (c.b == NEAR) {
            objects.push_back({OBJECT_SPHERE, &near_ball, plain({1, 1, 1})});
        } else if (c.b == FAR) {
            objects.push_back({OBJECT_SPHERE, &far_ball, plain({1, 1, 1})});
        } else if (c.b == GLASS) {
            objects.push_back({OBJECT_SPHERE, &near_ball, glass});
        }
        std::vector<light> lights = {{c.intensity, {0, 1, 0}}};
        const scene s = make_scene(objects, lights, 0.5, {0, 0, 0});
        expect_vec3_double_eq(trace_ray(&s, DOWN_ONTO_FLOOR, 0),
                              add(scale(k, 0.5), scale(add(k, specular), c.weight)));
    }
}

// Nine lights around the sky over the floor, more than the tracer shades at once, with a ball
// on the shadow rays of some of them: each light weighs its own shadow, and the lights add
// up in array order, to the bit.
TEST(TraceRay, ManyLightsEachWithItsOwnShadow) {
    const vec3 k = {0.5, 0.25, 1};
    const vec3 specular = {1, 0.5, 0.25};
    const double shininess = 3;
    const ray oblique = {{-0.8, 0.6, 0}, {0.8, -0.6, 0}};
    for (const std::vector<uint32_t> &blocked :
         {std::vector<uint32_t>{}, {0}, {3, 4}, {1, 4, 6, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}) {
        SCOPED_TRACE(testing::Message() << blocked.size() << " blocked");
        std::vector<light> lights;
        for (uint32_t i = 0; i < 9; i++) {
            const double a = 0.35 * i + 0.2;
            lights.push_back({0.1 + 0.07 * i, vec3_normalize({std::cos(a), 1.5, std::sin(a)})});
        }
        plane floor = {{0, 0, 0}, {0, 1, 0}};
        material m = plain(k);
        m.specular = specular;
        m.shininess = shininess;
        std::vector<sphere> balls;
        balls.reserve(blocked.size());
        for (const uint32_t i : blocked) {
            balls.push_back({vec3_scale(lights[i].direction, 10), 0.5});
        }
        std::vector<object> objects = {{OBJECT_PLANE, &floor, m}};
        for (sphere &b : balls) {
            objects.push_back({OBJECT_SPHERE, &b, plain({1, 1, 1})});
        }
        const scene s = make_scene(objects, lights, 0.5, {0, 0, 0});
        vec3 sum = {0, 0, 0};
        for (uint32_t i = 0; i < lights.size(); i++) {
            const light &l = lights[i];
            const double diffuse = l.direction.y;
            const vec3 halfway = vec3_normalize(vec3_sub(l.direction, oblique.direction));
            const vec3 highlight = scale(specular, math_pow(halfway.y, shininess));
            const bool shadowed = std::find(blocked.begin(), blocked.end(), i) != blocked.end();
            const double weight = (shadowed ? 1 - l.intensity : 1.0) * l.intensity;
            sum = add(sum, scale(add(scale(k, diffuse), highlight), weight));
        }
        expect_vec3_eq(trace_ray(&s, oblique, 0), add(scale(k, 0.5), sum));
    }
}

// Mirror floor y = 0 (colour (1, 0, 0.5)) and, facing it, a mirror ceiling y = 2 (colour
// (0, 1, 0.5)), both of reflectivity 0.5; no lights and ambient 1, so a lit colour is the
// surface colour. The ray bounces between them once per level of depth.
TEST(TraceRay, MirrorsAndDepth) {
    const vec3 background = {0.25, 0.25, 0.25};
    const struct {
        const char *name;
        bool ceiling;
        int depth;
        vec3 expected;
    } cases[] = {
        {"depth 0: the lit colour only", true, 0, {1, 0, 0.5}},
        {"mirror facing nothing shows the background", false, 1, {0.625, 0.125, 0.375}},
        {"depth 0 without the ceiling", false, 0, {1, 0, 0.5}},
        {"depth 1: one bounce", true, 1, {0.5, 0.5, 0.5}},
        {"depth 2", true, 2, {0.75, 0.25, 0.5}},
        {"depth 3", true, 3, {0.625, 0.375, 0.5}},
        {"depth 4", true, 4, {0.6875, 0.3125, 0.5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plane floor = {{0, 0, 0}, {0, 1, 0}};
        plane ceiling = {{0, 2, 0}, {0, -1, 0}};
        material floor_m = plain({1, 0, 0.5});
        floor_m.reflectivity = 0.5;
        material ceiling_m = plain({0, 1, 0.5});
        ceiling_m.reflectivity = 0.5;
        std::vector<object> objects = {{OBJECT_PLANE, &floor, floor_m}};
        if (c.ceiling) {
            objects.push_back({OBJECT_PLANE, &ceiling, ceiling_m});
        }
        std::vector<light> lights;
        const scene s = make_scene(objects, lights, 1, background);
        expect_vec3_eq(trace_ray(&s, DOWN_ONTO_FLOOR, c.depth), c.expected);
    }
}

// A transparent pane z = 0 facing the ray (transparency 0.5), optionally a wall z = 2 and a
// back wall z = 4 behind it and a front wall z = -2 behind the eye at z = -1. The wall's
// normal runs with the ray, as a ball's far side does, so that negated it faces the inner
// ray. No lights and ambient 1: every lit colour is the surface colour.
TEST(TraceRay, TransparentPane) {
    const vec3 pane_c = {1, 0, 0};
    const vec3 wall_c = {0, 1, 0};
    const vec3 back_c = {0, 0, 1};
    const vec3 front_c = {0.25, 0, 0.75};
    const vec3 background = {0.125, 0.375, 0.625};
    const vec3 head_on = {0, 0, 1};
    const vec3 oblique = {0.6, 0, 0.8};  // 36.87 degrees off the pane's normal
    const struct {
        const char *name;
        vec3 direction;
        double pane_index;
        double pane_reflectivity;
        bool walls;  // wall z = 2 and back wall z = 4
        double wall_index;
        bool front_wall;  // z = -2, seen in the pane's mirror
        int depth;
        vec3 expected;
    } cases[] = {
        {"nothing beyond: the background comes through", head_on, 1.5, 0, false, 1, false, 1,
         colour_mix(pane_c, background, 0.5)},
        {"depth 0: the lit colour only", head_on, 1.5, 0, true, 1, false, 0, pane_c},
        // k = 4 (1 - 0.8^2) = 1.44.
        {"entry total internal reflection: lit colour only", oblique, 0.5, 0, true, 1, false, 1,
         pane_c},
        {"entry total internal reflection keeps the mirrored colour", oblique, 0.5, 0.5, true, 1,
         true, 1, colour_mix(pane_c, front_c, 0.5)},
        // The inner ray's next surface counts as the exit, whatever object it belongs to.
        {"exit through the wall shows what lies past it", oblique, 1, 0, true, 1, false, 1,
         colour_mix(pane_c, back_c, 0.5)},
        {"exit total internal reflection traces the inner ray", oblique, 1, 0, true, 0.5, false, 1,
         colour_mix(pane_c, wall_c, 0.5)},
        {"mirrored first, then transmitted", head_on, 1.5, 0.5, false, 1, true, 1,
         colour_mix(colour_mix(pane_c, front_c, 0.5), background, 0.5)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        plane pane = {{0, 0, 0}, {0, 0, -1}};
        plane wall = {{0, 0, 2}, {0, 0, 1}};
        plane back = {{0, 0, 4}, {0, 0, -1}};
        plane front = {{0, 0, -2}, {0, 0, 1}};
        material pane_m = plain(pane_c);
        pane_m.transparency = 0.5;
        pane_m.refraction_index = c.pane_index;
        pane_m.reflectivity = c.pane_reflectivity;
        material wall_m = plain(wall_c);
        wall_m.refraction_index = c.wall_index;
        material back_m = plain(back_c);
        back_m.refraction_index = 1;
        std::vector<object> objects = {{OBJECT_PLANE, &pane, pane_m}};
        if (c.walls) {
            objects.push_back({OBJECT_PLANE, &wall, wall_m});
            objects.push_back({OBJECT_PLANE, &back, back_m});
        }
        if (c.front_wall) {
            objects.push_back({OBJECT_PLANE, &front, plain(front_c)});
        }
        std::vector<light> lights;
        const scene s = make_scene(objects, lights, 1, background);
        expect_vec3_eq(trace_ray(&s, {{0, 0, -1}, c.direction}, c.depth), c.expected);
    }
}

// A glass ball of radius 1 at the origin (transparency 0.5) before a wall z = 3, seen along +z
// from (0, y, -5). No lights and ambient 1.
TEST(TraceRay, GlassBall) {
    const vec3 ball_c = {1, 0.5, 0};
    const vec3 wall_c = {0, 0.25, 1};
    const vec3 background = {0.5, 0.5, 0.5};
    const struct {
        const char *name;
        double y;
        double index;
        int depth;
        vec3 expected;
    } cases[] = {
        {"head on: the wall through the ball", 0, 1.5, 1, colour_mix(ball_c, wall_c, 0.5)},
        {"head on at depth 0: the ball alone", 0, 1.5, 0, ball_c},
        {"head on, index 0.5: no bending, the wall", 0, 0.5, 1, colour_mix(ball_c, wall_c, 0.5)},
        // Incidence with sin 0.8: k = 4 (1 - 0.6^2) = 2.56.
        {"index 0.5 at sin 0.8: entry total internal reflection", 0.8, 0.5, 1, ball_c},
        // eta 1.25, sin 0.7: passes the entry (k = 0.77), not the exit (k = 1.20), so the
        // inner ray itself is traced and meets the ball's inside.
        {"index 0.8 at sin 0.7: exit total internal reflection", 0.7, 0.8, 1, ball_c},
        {"index 0.8 at sin 0.7 at depth 4", 0.7, 0.8, 4, ball_c},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sphere ball = {{0, 0, 0}, 1};
        plane wall = {{0, 0, 3}, {0, 0, -1}};
        material glass = plain(ball_c);
        glass.transparency = 0.5;
        glass.refraction_index = c.index;
        std::vector<object> objects = {{OBJECT_SPHERE, &ball, glass},
                                       {OBJECT_PLANE, &wall, plain(wall_c)}};
        std::vector<light> lights;
        const scene s = make_scene(objects, lights, 1, background);
        expect_vec3_eq(trace_ray(&s, {{0, c.y, -5}, {0, 0, 1}}, c.depth), c.expected);
    }
}

}  // namespace
