// The search structure against the linear scan over generated scenes: every kind of object,
// degenerate ones, objects sharing a place (so that distances tie), unbounded and non-finite
// ones, and rays of every sort (random, aimed at vertices and centres, along the axes, from
// surfaces, and rays outside the fast path). Every hit record must match bit for bit, and
// both searches must write the same messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accel_tree_bytes.h"
#include "geometry/accel.h"
#include "geometry/accel/layout.h"
#include "geometry/intersect.h"
#include "shading/trace.h"
#include "support/expect.h"

namespace {

const material plain = {nullptr, {1, 1, 1}, {0, 0, 0}, 0, 0, 0, 0};
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The objects of one generated scene: the records made by the constructors (released with the
// scene) and the contiguous array the searches run over.
struct generated_scene {
    std::vector<object *> owned;
    std::vector<object> objects;
    ~generated_scene() {
        for (object *o : owned) {
            object_free(o);
        }
    }
};

void scene_add(generated_scene *g, object *o) {
    g->owned.push_back(o);
    g->objects.push_back(*o);
}

// Uniform in [lo, hi) from the top 53 bits, the same on every platform.
double uniform(std::mt19937_64 &rng, double lo, double hi) {
    return lo + (hi - lo) * (static_cast<double>(rng() >> 11) * 0x1.0p-53);
}

vec3 random_point(std::mt19937_64 &rng, double extent) {
    return {uniform(rng, -extent, extent), uniform(rng, -extent, extent),
            uniform(rng, -extent, extent)};
}

vec3 random_direction(std::mt19937_64 &rng) {
    for (;;) {
        const vec3 d = random_point(rng, 1);
        const double len2 = vec3_dot(d, d);
        if (len2 > 0.01 && len2 <= 1) {
            return vec3_normalize(d);
        }
    }
}

// A point of interest on or in the object: where rays are aimed to meet edges, vertices,
// tangents and ties.
vec3 feature_point(const object &o, std::mt19937_64 &rng) {
    const int pick = static_cast<int>(rng() % 4);
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_SPHERE: {
            const sphere &s = *static_cast<const sphere *>(o.shape);
            return pick == 0 ? s.centre : vec3_add(s.centre, vec3_make(s.radius, 0, 0));
        }
        case OBJECT_BOX: {
            const box &b = *static_cast<const box *>(o.shape);
            const vec3 sign = {pick & 1 ? 1.0 : -1.0, pick & 2 ? 1.0 : -1.0, 1.0};
            return vec3_add(
                b.centre, {sign.x * b.half_size.x, sign.y * b.half_size.y, sign.z * b.half_size.z});
        }
        case OBJECT_TRIANGLE: {
            const triangle &t = *static_cast<const triangle *>(o.shape);
            if (pick == 3) {  // the middle of an edge: shared with a neighbour in a mesh
                return vec3_scale(vec3_add(t.vertices[0], t.vertices[1]), 0.5);
            }
            return t.vertices[pick];
        }
        case OBJECT_QUAD: {
            const vec3 *v = static_cast<const quad *>(o.shape)->vertices;
            if (pick == 3) {
                // Just inside the corner that completes the first three vertices' parallelogram,
                // where a bent quad's plane lies away from its last vertex.
                const vec3 corner = vec3_sub(vec3_add(v[0], v[2]), v[1]);
                const vec3 middle = vec3_scale(vec3_add(v[0], v[2]), 0.5);
                return vec3_add(vec3_scale(corner, 0.98), vec3_scale(middle, 0.02));
            }
            return v[pick];
        }
        case OBJECT_PLANE:
            return static_cast<const plane *>(o.shape)->point;
        default:
            return {0, 0, 0};
    }
}

// One object of a random kind near the origin, degenerate shapes included.
void add_random_object(generated_scene *g, std::mt19937_64 &rng) {
    const vec3 c = random_point(rng, 4);
    switch (rng() % 16) {
        case 0:
        case 1:
        case 2:
            scene_add(g, object_new_sphere(plain, c, uniform(rng, 0.05, 1)));
            break;
        case 3:  // zero or negative radius
            scene_add(g, object_new_sphere(plain, c, rng() % 2 ? 0.0 : -uniform(rng, 0, 0.5)));
            break;
        case 4:
        case 5: {
            vec3 h = {uniform(rng, 0, 1), uniform(rng, 0, 1), uniform(rng, 0, 1)};
            const int flat = static_cast<int>(rng() % 6);  // flat on one or two axes, or not
            if (flat == 0 || flat == 3) h.x = 0;
            if (flat == 1 || flat == 3) h.y = 0;
            if (flat == 2) h.z = -h.z;  // a negative half size
            scene_add(g, object_new_box(plain, c, h));
            break;
        }
        case 6:
        case 7:
        case 8: {
            const vec3 b = vec3_add(c, random_point(rng, 1));
            const vec3 d = vec3_add(c, random_point(rng, 1));
            scene_add(g, object_new_triangle(plain, c, b, d));
            break;
        }
        case 9: {  // equal vertices, two equal, or in a line
            const vec3 b = vec3_add(c, random_point(rng, 1));
            const int kind = static_cast<int>(rng() % 3);
            const vec3 d =
                kind == 0 ? c : (kind == 1 ? b : vec3_add(c, vec3_scale(vec3_sub(b, c), 2)));
            scene_add(g, object_new_triangle(plain, c, kind == 0 ? c : b, d));
            break;
        }
        case 10: {  // a square in a random plane, bent, or squashed into a segment
            const vec3 u = vec3_scale(random_direction(rng), uniform(rng, 0.1, 1));
            const int kind = static_cast<int>(rng() % 4);
            const vec3 w = kind != 0
                               ? vec3_scale(vec3_normalize(vec3_cross(u, random_direction(rng))),
                                            uniform(rng, 0.1, 1))
                               : vec3_scale(u, 0.5);
            // The last vertex off the plane of the first three: the hits stay in that plane.
            const vec3 bend = kind == 1 ? random_point(rng, 1) : vec3_make(0, 0, 0);
            scene_add(g, object_new_quad(plain, vec3_sub(vec3_sub(c, u), w),
                                         vec3_sub(vec3_add(c, u), w), vec3_add(vec3_add(c, u), w),
                                         vec3_add(vec3_add(vec3_sub(c, u), w), bend)));
            break;
        }
        case 11:
            scene_add(g, object_new_plane(plain, c, random_direction(rng)));
            break;
        case 12: {  // codes 0, 1, 2 and one naming no operation
            const int32_t op = static_cast<int32_t>(rng() % 4);
            object *left = object_new_sphere(plain, c, uniform(rng, 0.2, 1));
            object *right =
                object_new_box(plain, vec3_add(c, random_point(rng, 0.5)), {0.4, 0.4, 0.4});
            scene_add(g, object_new_csg(plain, op == 3 ? 9 : op, left, right));
            break;
        }
        case 13:  // a code naming no kind: no shape to release
            g->objects.push_back(
                {static_cast<object_type>(rng() % 2 ? 3 : (rng() % 2 ? 7 : -1)), nullptr, plain});
            break;
        case 14:  // the same object again, later in the array: every distance ties
            if (!g->objects.empty()) {
                g->objects.push_back(g->objects[rng() % g->objects.size()]);
            }
            break;
        default: {  // not finite, or too large for the tree
            const int kind = static_cast<int>(rng() % 3);
            if (kind == 0) {
                scene_add(g, object_new_sphere(plain, {NaN, 0, 0}, 1));
            } else if (kind == 1) {
                scene_add(g, object_new_box(plain, c, {INF, 1, 1}));
            } else {
                scene_add(g, object_new_triangle(plain, c, vec3_add(c, {100, 0, 0}),
                                                 vec3_add(c, {0, 100, 1})));
            }
            break;
        }
    }
}

void build_mixed(generated_scene *g, std::mt19937_64 &rng) {
    for (int i = 0; i < 80; i++) {
        add_random_object(g, rng);
    }
}

// Many small bounded objects: a deep tree with many leaves.
void build_crowd(generated_scene *g, std::mt19937_64 &rng) {
    for (int i = 0; i < 600; i++) {
        const vec3 c = random_point(rng, 5);
        if (i % 2) {
            scene_add(g, object_new_sphere(plain, c, uniform(rng, 0, 0.2)));
        } else {
            scene_add(g, object_new_triangle(plain, c, vec3_add(c, random_point(rng, 0.3)),
                                             vec3_add(c, random_point(rng, 0.3))));
        }
    }
}

// A bumpy grid of triangles sharing edges and vertices, each cell's pair made twice: rays
// through shared edges and vertices meet several triangles at one distance.
void build_mesh(generated_scene *g, std::mt19937_64 &rng) {
    constexpr int N = 8;
    double height[N + 1][N + 1];
    for (auto &row : height) {
        for (double &z : row) {
            z = uniform(rng, -0.3, 0.3);
        }
    }
    auto at = [&](int i, int j) { return vec3_make(i * 0.5 - 2, j * 0.5 - 2, height[i][j]); };
    for (int copy = 0; copy < 2; copy++) {
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                scene_add(g, object_new_triangle(plain, at(i, j), at(i + 1, j), at(i + 1, j + 1)));
                scene_add(g, object_new_triangle(plain, at(i, j), at(i + 1, j + 1), at(i, j + 1)));
            }
        }
    }
}

// Clusters of eight triangles inscribed in the same small circle, each turned a little
// further: their boxes all but coincide, so no split separates them, leaves hold all eight
// and every lane of a wide test counts.
void build_fans(generated_scene *g, std::mt19937_64 &rng) {
    for (int cluster = 0; cluster < 24; cluster++) {
        const vec3 c = random_point(rng, 3);
        const vec3 u = vec3_scale(random_direction(rng), 0.5);
        const vec3 w = vec3_scale(vec3_normalize(vec3_cross(u, random_direction(rng))), 0.5);
        auto on_circle = [&](double angle) {
            return vec3_add(
                c, vec3_add(vec3_scale(u, std::cos(angle)), vec3_scale(w, std::sin(angle))));
        };
        for (int k = 0; k < 8; k++) {
            const double a = k * 0.26;
            scene_add(g, object_new_triangle(plain, on_circle(a), on_circle(a + 2.0944),
                                             on_circle(a + 4.1888)));
        }
    }
}

// Quads whose last vertex is moved along the axis that the quad routine projects away: the
// hits near that corner lie in the first three vertices' plane, beyond the vertices' box.
void build_bent_quads(generated_scene *g, std::mt19937_64 &rng) {
    for (int i = 0; i < 40; i++) {
        const vec3 c = random_point(rng, 3);
        const vec3 u = vec3_scale(random_direction(rng), uniform(rng, 0.3, 1));
        const vec3 w =
            vec3_scale(vec3_normalize(vec3_cross(u, random_direction(rng))), uniform(rng, 0.3, 1));
        const vec3 v[3] = {vec3_sub(vec3_sub(c, u), w), vec3_sub(vec3_add(c, u), w),
                           vec3_add(vec3_add(c, u), w)};
        const int drop = polygon_drop_axis(polygon_normal(v));
        const double s = uniform(rng, -1, 1);
        const vec3 bend = {drop == 0 ? s : 0.0, drop == 1 ? s : 0.0, drop == 2 ? s : 0.0};
        scene_add(g, object_new_quad(plain, v[0], v[1], v[2],
                                     vec3_add(vec3_add(vec3_sub(c, u), w), bend)));
    }
}

// Unit cubes filling a 4 x 4 x 4 block, the highest first in the array: a ray from a shared
// corner meets up to eight of them at distance 0, and the lowest index, which wins, lies in
// the subtree the traversal reaches last.
void build_box_grid(generated_scene *g, std::mt19937_64 &) {
    for (int i = 3; i >= 0; i--) {
        for (int j = 3; j >= 0; j--) {
            for (int k = 3; k >= 0; k--) {
                scene_add(g, object_new_box(plain, {i + 0.5, j + 0.5, k + 0.5}, {0.5, 0.5, 0.5}));
            }
        }
    }
}

// Everything at one point or one place: bounds without area and ties everywhere.
void build_coincident(generated_scene *g, std::mt19937_64 &rng) {
    const vec3 c = random_point(rng, 1);
    for (int i = 0; i < 30; i++) {
        scene_add(g, object_new_sphere(plain, c, 0));
        scene_add(g, object_new_sphere(plain, c, 0.5));
        scene_add(g, object_new_box(plain, c, {0.5, 0.5, 0.5}));
    }
}

// Spheres ever farther apart: the surface area heuristic peels one off at a time, so only
// the depth limit keeps the tree within the traversal stack.
void build_chain(generated_scene *g, std::mt19937_64 &) {
    double x = 1;
    for (int i = 0; i < 400; i++) {
        scene_add(g, object_new_sphere(plain, {x, 0, 0}, 0.25));
        x *= 1.5;
    }
}

void build_unbounded_only(generated_scene *g, std::mt19937_64 &rng) {
    for (int i = 0; i < 6; i++) {
        scene_add(g, object_new_plane(plain, random_point(rng, 3), random_direction(rng)));
        scene_add(g, object_new_csg(plain, 7, object_new_sphere(plain, random_point(rng, 2), 1),
                                    object_new_sphere(plain, random_point(rng, 2), 1)));
    }
}

void build_empty(generated_scene *, std::mt19937_64 &) {}

// Rays of every sort over the scene; the secondary rays start at the linear scan's hits.
std::vector<ray> generate_rays(const generated_scene &g, std::mt19937_64 &rng, int count) {
    std::vector<ray> rays;
    const uint32_t n = static_cast<uint32_t>(g.objects.size());
    testing::internal::CaptureStderr();  // the CSG lines of the secondary rays' searches
    while (static_cast<int>(rays.size()) < count) {
        const vec3 origin = random_point(rng, 7);
        const int sort = static_cast<int>(rng() % 9);
        if (sort <= 1 || n == 0) {
            rays.push_back({origin, random_direction(rng)});
        } else if (sort <= 3) {
            const vec3 target = feature_point(g.objects[rng() % n], rng);
            const vec3 d = vec3_sub(target, origin);
            if (vec3_dot(d, d) > 0) {
                rays.push_back({origin, vec3_normalize(d)});
            }
        } else if (sort == 4) {
            // Along an axis, sometimes in the plane of a feature: slabs of zero width.
            vec3 o = origin;
            const vec3 f = feature_point(g.objects[rng() % n], rng);
            if (rng() % 2) {
                o.y = f.y;
            }
            const double sign = rng() % 2 ? 1.0 : -1.0;
            const int axis = static_cast<int>(rng() % 3);
            rays.push_back(
                {o, {axis == 0 ? sign : 0.0, axis == 1 ? sign : 0.0, axis == 2 ? sign : 0.0}});
        } else if (sort == 5) {
            // From a surface, as shadow, mirror and refracted rays start.
            hit h = {};
            const ray first = {origin, random_direction(rng)};
            if (scene_intersect(g.objects.data(), n, first, &h)) {
                const vec3 d = random_direction(rng);
                rays.push_back({vec3_nudge(h.point, d), d});
            }
        } else if (sort == 6) {
            // Outside the fast path: not of unit length (a CSG hit's zero normal leads to
            // such refracted rays), or not finite.
            const int kind = static_cast<int>(rng() % 3);
            const vec3 d = random_direction(rng);
            if (kind == 0) {
                rays.push_back({origin, vec3_scale(d, 0.5)});
            } else if (kind == 1) {
                rays.push_back({{origin.x, NaN, origin.z}, d});
            } else {
                rays.push_back({origin, {d.x, INF, d.z}});
            }
        } else if (sort == 7) {
            // From a vertex or corner: distance 0 on a box, entered at 0 by the tree.
            rays.push_back({feature_point(g.objects[rng() % n], rng), random_direction(rng)});
        } else {
            rays.push_back({vec3_scale(origin, 0.2), random_direction(rng)});  // from inside
        }
    }
    testing::internal::GetCapturedStderr();
    return rays;
}

size_t count_lines(const std::string &text, const char *line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        n++;
    }
    return n;
}

bool same_bits(const vec3 &a, const vec3 &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Rays nearly along an axis: the other two components so small (down to below single
// precision's smallest normal number) that their reciprocals overflow in single precision.
void tilt_rays(std::vector<ray> *rays, std::mt19937_64 &rng) {
    for (size_t i = 0; i < rays->size(); i += 3) {
        double d[3];
        const int axis = static_cast<int>(rng() % 3);
        for (int k = 0; k < 3; k++) {
            const double tiny = std::pow(10.0, -uniform(rng, 30, 46));
            d[k] = k == axis ? (rng() % 2 ? 1.0 : -1.0) : (rng() % 2 ? tiny : -tiny);
        }
        (*rays)[i].direction = {d[0], d[1], d[2]};
    }
}

// Each search path the structure has, tested the same way.
const struct {
    const char *name;
    scene_accel_path path;
} search_paths[] = {
    {"scalar boxes", ACCEL_PATH_SCALAR},
    {"vector boxes", ACCEL_PATH_VECTOR},
    {"vector boxes, triangles four at a time", ACCEL_PATH_AVX2},
};

TEST(SceneAccel, EveryPathAvailableHere) {
    EXPECT_TRUE(scene_accel_path_available(ACCEL_PATH_SCALAR));
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_TRUE(scene_accel_path_available(ACCEL_PATH_VECTOR));
#endif
#if defined(__x86_64__)
    EXPECT_EQ(scene_accel_path_available(ACCEL_PATH_AVX2), __builtin_cpu_supports("avx2") ? 1 : 0);
#else
    EXPECT_FALSE(scene_accel_path_available(ACCEL_PATH_AVX2));
#endif
    EXPECT_FALSE(scene_accel_path_available(static_cast<scene_accel_path>(7)));
}

TEST(SceneAccel, MatchesLinearScan) {
    const struct {
        const char *name;
        void (*build)(generated_scene *, std::mt19937_64 &);
        uint64_t seed;
        int rays;
        bool tilted;  // a third of the rays nearly along an axis
    } cases[] = {
        {"mixed kinds", build_mixed, 1, 4000, false},
        {"mixed kinds, other seed", build_mixed, 2, 4000, false},
        {"mixed kinds, rays nearly along the axes", build_mixed, 12, 4000, true},
        {"crowd of small objects", build_crowd, 3, 3000, false},
        {"crowd, rays nearly along the axes", build_crowd, 13, 3000, true},
        {"mesh with shared edges, twice", build_mesh, 4, 3000, false},
        {"fans of eight triangles", build_fans, 15, 3000, false},
        {"coincident objects", build_coincident, 5, 2000, false},
        {"bent quads", build_bent_quads, 9, 3000, false},
        {"block of touching boxes", build_box_grid, 10, 3000, false},
        {"touching boxes, rays nearly along the axes", build_box_grid, 14, 3000, true},
        {"chain deeper than the stack", build_chain, 6, 2000, false},
        {"unbounded only", build_unbounded_only, 7, 1000, false},
        {"empty", build_empty, 8, 200, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.seed);
        generated_scene g;
        c.build(&g, rng);
        const object *objects = g.objects.data();
        const uint32_t n = static_cast<uint32_t>(g.objects.size());
        std::vector<ray> rays = generate_rays(g, rng, c.rays);
        if (c.tilted) {
            tilt_rays(&rays, rng);
        }
        scene_accel *a = scene_accel_build(objects, n);
        // Every fifth ray from one point outside the scene, as the camera's primary rays start,
        // searched through the grid from it: every other one aimed at a vertex, corner or
        // centre from there.
        vec3 eye = random_point(rng, 9);
        if (a->nodes != nullptr) {
            const vec3 out = vec3_normalize(random_direction(rng));
            eye = vec3_add(a->centre, vec3_scale(out, a->radius + 1 + rng() % 8));
            // Odd seeds make the grid small, so that it lists subtrees above the leaves.
            const uint64_t budget = scene_accel_get_grid_budget(a);
            scene_accel_set_grid_budget(a, c.seed % 2 ? 4096 : budget);
            EXPECT_TRUE(scene_accel_prepare_origin(a, eye));
            scene_accel_set_grid_budget(a, budget);
            EXPECT_NE(a->from, nullptr);
            for (size_t i = 4; i < rays.size(); i += 5) {
                const vec3 f = vec3_sub(feature_point(g.objects[i % n], rng), eye);
                rays[i].origin = eye;
                if (i % 2 == 0 && vec3_dot(f, f) > 0) {
                    rays[i].direction = vec3_normalize(f);
                }
            }
        }

        // Untouched on a miss: both records start as the same pattern.
        hit blank;
        std::memset(static_cast<void *>(&blank), 0xa5, sizeof blank);
        std::vector<hit> linear(rays.size(), blank);
        std::vector<int> linear_hit(rays.size());
        const std::string linear_messages = stderr_of([&] {
            for (size_t i = 0; i < rays.size(); i++) {
                linear_hit[i] = scene_intersect(objects, n, rays[i], &linear[i]);
            }
        });
        size_t hits = 0;
        for (const int h : linear_hit) {
            hits += h;
        }
        // Rays in groups sharing a direction, as the shadow rays toward one light do: each
        // ray's origin along one of a few directions taken from the rays (tilted, along an
        // axis, not of unit length or not finite among them), prepared once per direction,
        // every other one with a grid of the leaves along it, every fourth with a small grid
        // of subtrees.
        std::vector<scene_accel_direction> shared;
        const uint64_t budget = scene_accel_get_grid_budget(a);
        for (size_t i = 0; i < rays.size() && shared.size() < 16; i++) {
            const bool gridded = shared.size() % 2 == 0;
            const bool small = shared.size() % 4 == 2;
            scene_accel_set_grid_budget(a, small ? 4096 : budget);
            shared.push_back(gridded ? scene_accel_direction_prepare_grid(a, rays[i].direction)
                                     : scene_accel_direction_prepare(rays[i].direction));
            scene_accel_set_grid_budget(a, budget);
            // Every unit direction over a tree gets its full grid in these small scenes (a
            // small grid may not fit).
            if (!small) {
                EXPECT_EQ(shared.back().grid != nullptr,
                          gridded && shared.back().unit && a->nodes != nullptr)
                    << "direction " << shared.size() - 1;
            }
        }
        std::vector<ray> along(rays.size());
        std::vector<int> along_linear_hit(rays.size());
        const std::string along_linear_messages = stderr_of([&] {
            for (size_t i = 0; i < rays.size(); i++) {
                const vec3 d = shared[i % shared.size()].direction;
                along[i] = {rays[i].origin, d};
                // Every fourth through a vertex, corner or centre, where a leaf's box is
                // tightest around what it holds.
                if (i % 4 == 3 && n > 0 && std::isfinite(vec3_dot(d, d))) {
                    const vec3 f = feature_point(g.objects[i % n], rng);
                    along[i].origin = vec3_sub(f, vec3_scale(d, 0.5 + static_cast<double>(i % 7)));
                }
                hit h = {};
                along_linear_hit[i] = scene_intersect(objects, n, along[i], &h);
            }
        });
        // Groups of four rays from the eye, as a row's neighbouring primary rays: most close
        // together (sharing a cell, or straddling a cell's edge or the edge of every span), some
        // whose lanes part ways (far apart, one not from the eye, one pointing away or not of unit
        // length), and a last group of fewer rays.
        std::vector<ray> grouped;
        for (int k = 0; grouped.size() + ACCEL_GROUP <= rays.size() / 2; k++) {
            vec3 aim = random_direction(rng);
            if (n > 0 && k % 3 != 2) {
                const vec3 f = vec3_sub(feature_point(g.objects[rng() % n], rng), eye);
                if (vec3_dot(f, f) > 0) {
                    aim = vec3_normalize(f);
                }
            }
            const double spread = std::pow(10.0, -uniform(rng, 1, 6));
            for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
                const vec3 d =
                    vec3_normalize(vec3_add(aim, vec3_scale(random_point(rng, 1), spread)));
                grouped.push_back({eye, d});
            }
            ray *lane = &grouped[grouped.size() - 1 - rng() % ACCEL_GROUP];
            switch (k % 8) {
                case 5:
                    lane->direction = random_direction(rng);
                    break;
                case 6:  // from a point one step away, or from elsewhere
                    lane->origin = rng() % 2 ? vec3_make(std::nextafter(eye.x, INF), eye.y, eye.z)
                                             : random_point(rng, 3);
                    break;
                case 7: {  // pointing away, or half, far more or far less than unit length
                    const double lengths[] = {-1, 0.5, 1e20, 1e100, 1e-20, 1e-100};
                    lane->direction =
                        vec3_scale(lane->direction, lengths[rng() % std::size(lengths)]);
                    break;
                }
                default:
                    break;
            }
        }
        grouped.push_back({eye, random_direction(rng)});
        grouped.push_back({eye, grouped.back().direction});
        std::vector<hit> grouped_linear(grouped.size(), blank);
        std::vector<int> grouped_linear_hit(grouped.size());
        const std::string grouped_linear_messages = stderr_of([&] {
            for (size_t i = 0; i < grouped.size(); i++) {
                grouped_linear_hit[i] = scene_intersect(objects, n, grouped[i], &grouped_linear[i]);
            }
        });

        // The scenes must be hit often enough for the comparison to mean something.
        if (n > 0) {
            EXPECT_GT(hits, rays.size() / 10);
        }

        for (const auto &p : search_paths) {
            if (!scene_accel_path_available(p.path)) {
                continue;
            }
            SCOPED_TRACE(p.name);
            ASSERT_TRUE(scene_accel_set_path(a, p.path));
            std::vector<hit> fast(rays.size(), blank);
            std::vector<int> fast_hit(rays.size());
            std::vector<int> occluded(rays.size());
            const std::string fast_messages = stderr_of([&] {
                for (size_t i = 0; i < rays.size(); i++) {
                    fast_hit[i] = scene_accel_intersect(a, objects, rays[i], &fast[i]);
                }
            });
            const std::string occluded_messages = stderr_of([&] {
                for (size_t i = 0; i < rays.size(); i++) {
                    occluded[i] = scene_accel_occluded(a, objects, rays[i]);
                }
            });

            std::vector<int> along_occluded(rays.size());
            const std::string along_messages = stderr_of([&] {
                for (size_t i = 0; i < rays.size(); i++) {
                    along_occluded[i] =
                        scene_accel_occluded_along(a, objects, along[i], shared[i % shared.size()]);
                }
            });

            // The groups against the linear scan and the searches one by one, messages in order.
            std::vector<hit> single(grouped.size(), blank);
            std::vector<int> single_hit(grouped.size());
            const std::string single_messages = stderr_of([&] {
                for (size_t i = 0; i < grouped.size(); i++) {
                    single_hit[i] = scene_accel_intersect(a, objects, grouped[i], &single[i]);
                }
            });
            // The groups' first parts all at once, which must write nothing, then the rays
            // finished one after the other.
            std::vector<scene_accel_group> groups((grouped.size() + ACCEL_GROUP - 1) / ACCEL_GROUP);
            const std::string first_part_messages = stderr_of([&] {
                for (size_t i = 0; i < grouped.size(); i += ACCEL_GROUP) {
                    const uint32_t count =
                        static_cast<uint32_t>(std::min<size_t>(ACCEL_GROUP, grouped.size() - i));
                    scene_accel_intersect_group(a, objects, &grouped[i], count,
                                                &groups[i / ACCEL_GROUP]);
                }
            });
            std::vector<hit> together(grouped.size(), blank);
            std::vector<int> together_hit(grouped.size());
            const std::string together_messages = stderr_of([&] {
                for (size_t i = 0; i < grouped.size(); i++) {
                    together_hit[i] =
                        scene_accel_intersect_finish(a, objects, groups[i / ACCEL_GROUP],
                                                     i % ACCEL_GROUP, grouped[i], &together[i]);
                }
            });
            size_t group_mismatches = 0;
            for (size_t i = 0; i < grouped.size() && group_mismatches < 5; i++) {
                const bool same = grouped_linear_hit[i] == together_hit[i] &&
                                  grouped_linear[i].object == together[i].object &&
                                  same_bits(grouped_linear[i].point, together[i].point) &&
                                  same_bits(grouped_linear[i].normal, together[i].normal) &&
                                  single_hit[i] == together_hit[i];
                if (!same) {
                    group_mismatches++;
                    ADD_FAILURE() << "grouped ray " << i << " (lane " << i % ACCEL_GROUP
                                  << ") along (" << grouped[i].direction.x << ", "
                                  << grouped[i].direction.y << ", " << grouped[i].direction.z
                                  << "): linear " << grouped_linear_hit[i] << " object "
                                  << (grouped_linear_hit[i] ? grouped_linear[i].object - objects
                                                            : -1)
                                  << ", one by one " << single_hit[i] << ", in the group "
                                  << together_hit[i] << " object "
                                  << (together_hit[i] ? together[i].object - objects : -1);
                }
            }
            EXPECT_EQ(group_mismatches, 0u);
            EXPECT_EQ(single_messages, grouped_linear_messages);
            EXPECT_EQ(first_part_messages, "");
            EXPECT_EQ(together_messages, grouped_linear_messages);

            size_t mismatches = 0;
            for (size_t i = 0; i < rays.size() && mismatches < 5; i++) {
                const bool same = linear_hit[i] == fast_hit[i] &&
                                  linear[i].object == fast[i].object &&
                                  same_bits(linear[i].point, fast[i].point) &&
                                  same_bits(linear[i].normal, fast[i].normal);
                if (!same) {
                    mismatches++;
                    ADD_FAILURE() << "ray " << i << " from (" << rays[i].origin.x << ", "
                                  << rays[i].origin.y << ", " << rays[i].origin.z << ") along ("
                                  << rays[i].direction.x << ", " << rays[i].direction.y << ", "
                                  << rays[i].direction.z << "): linear " << linear_hit[i]
                                  << " object " << (linear_hit[i] ? linear[i].object - objects : -1)
                                  << ", structure " << fast_hit[i] << " object "
                                  << (fast_hit[i] ? fast[i].object - objects : -1);
                }
                EXPECT_EQ(occluded[i], linear_hit[i]) << "shadow search of ray " << i;
                EXPECT_EQ(along_occluded[i], along_linear_hit[i])
                    << "shadow search along a shared direction, ray " << i;
            }
            EXPECT_EQ(mismatches, 0u);
            // Same tests, same winners: the same CSG lines and box normal warnings, in order.
            EXPECT_EQ(fast_messages, linear_messages);
            EXPECT_EQ(count_lines(occluded_messages, "ERROR: Invalid CSG operation\n"),
                      count_lines(linear_messages, "ERROR: Invalid CSG operation\n"));
            EXPECT_EQ(count_lines(along_messages, "ERROR: Invalid CSG operation\n"),
                      count_lines(along_linear_messages, "ERROR: Invalid CSG operation\n"));
        }
        scene_accel_free(a);
    }
}

// Cases that once set the structure apart from the linear scan, each a one-object scene with
// its literal numbers: on every path both searches, and the shadow search along the ray's
// direction prepared with a grid, must give the linear scan's answer.
TEST(SceneAccel, FoundCasesMatchLinearScan) {
    const struct {
        const char *name;
        object *o;
        ray r;
        int hits;  // the linear scan's answer
    } cases[] = {
        // The first three vertices give the plane z = 0, and the quad routine's crossing test
        // counts (-100, 0.5, 0) as inside: the NaN vertex's edges never cross.
        {"quad with a NaN vertex",
         object_new_quad(plain, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {NaN, 1, 0}),
         {{-100, 0.5, 1}, {0, 0, -1}},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        generated_scene g;
        scene_add(&g, c.o);
        const object *objects = g.objects.data();
        const uint32_t n = static_cast<uint32_t>(g.objects.size());
        hit linear = {};
        ASSERT_EQ(scene_intersect(objects, n, c.r, &linear), c.hits);
        scene_accel *a = scene_accel_build(objects, n);
        const scene_accel_direction d = scene_accel_direction_prepare_grid(a, c.r.direction);
        for (const auto &p : search_paths) {
            if (!scene_accel_set_path(a, p.path)) {
                continue;
            }
            SCOPED_TRACE(p.name);
            hit fast = {};
            EXPECT_EQ(scene_accel_intersect(a, objects, c.r, &fast), c.hits);
            if (c.hits) {
                EXPECT_EQ(fast.object, linear.object);
                EXPECT_TRUE(same_bits(fast.point, linear.point));
                EXPECT_TRUE(same_bits(fast.normal, linear.normal));
            }
            EXPECT_EQ(scene_accel_occluded(a, objects, c.r), c.hits);
            EXPECT_EQ(scene_accel_occluded_along(a, objects, c.r, d), c.hits);
        }
        scene_accel_free(a);
    }
}

// Groups of rays from the eye, with their literal numbers, where a lane kernel's exits matter:
// on every path each lane of the group must give the linear scan's record.
TEST(SceneAccel, GroupsFromTheEyeMatchLinearScan) {
    const struct {
        const char *name;
        object *o;
        vec3 eye;
        vec3 aims[ACCEL_GROUP];  // points the lanes are aimed at
        int hits[ACCEL_GROUP];   // the linear scan's answers
    } cases[] = {
        // In the triangle's plane: det is 0 in every lane, so all miss (past the parallel band
        // the lanes would divide by 0 and meet it at infinity).
        {"triangle edge on",
         object_new_triangle(plain, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
         {-5, 0.25, 0},
         {{0, 0.25, 0}, {0, 0.2501, 0}, {0, 0.2502, 0}, {0, 0.2499, 0}},
         {0, 0, 0, 0}},
        // Just above its plane, crossing it inside at a slant within the parallel band (det about
        // 4e-6): the routine misses, the geometry would not.
        {"triangle nearly edge on",
         object_new_triangle(plain, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
         {-5, 0.25, 2e-5},
         {{0.3, 0.3, 0}, {0.3, 0.3001, 0}, {0.3001, 0.3, 0}, {0.3, 0.2999, 0}},
         {0, 0, 0, 0}},
        // Face on, through a vertex, along its two edges and just outside.
        {"triangle face on",
         object_new_triangle(plain, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
         {0.25, 0.25, 5},
         {{0, 0, 0}, {1e-4, 0, 0}, {0, 1e-4, 0}, {-1e-4, 0, 0}},
         {1, 1, 1, 0}},
        // The lanes through the middle, a tangent and beside.
        {"sphere",
         object_new_sphere(plain, {0, 0, 0}, 1),
         {0, 0, 5},
         {{0, 0, 0}, {0.5, 0.5, 0}, {1, 0, 0}, {0, 1.5, 0}},
         {1, 1, 1, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        generated_scene g;
        scene_add(&g, c.o);
        const object *objects = g.objects.data();
        ray rays[ACCEL_GROUP];
        hit linear[ACCEL_GROUP] = {};
        for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
            rays[j] = {c.eye, vec3_normalize(vec3_sub(c.aims[j], c.eye))};
            ASSERT_EQ(scene_intersect(objects, 1, rays[j], &linear[j]), c.hits[j]) << "lane " << j;
        }
        scene_accel *a = scene_accel_build(objects, 1);
        ASSERT_TRUE(scene_accel_prepare_origin(a, c.eye));
        for (const auto &p : search_paths) {
            if (!scene_accel_set_path(a, p.path)) {
                continue;
            }
            SCOPED_TRACE(p.name);
            scene_accel_group group;
            scene_accel_intersect_group(a, objects, rays, ACCEL_GROUP, &group);
            for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
                EXPECT_TRUE(group.lanes[j].searched) << "lane " << j;
                hit fast = {};
                const int found =
                    scene_accel_intersect_finish(a, objects, group, j, rays[j], &fast);
                EXPECT_EQ(found, c.hits[j]) << "lane " << j;
                if (c.hits[j] && found) {
                    EXPECT_EQ(fast.object, linear[j].object);
                    EXPECT_TRUE(same_bits(fast.point, linear[j].point)) << "lane " << j;
                    EXPECT_TRUE(same_bits(fast.normal, linear[j].normal)) << "lane " << j;
                }
            }
        }
        scene_accel_free(a);
    }
}

// The tracer's rays in groups against the same rays traced one by one, colour for colour and
// message for message: a fan of neighbouring rays from the eye whose count leaves a last group
// of one, on every path.
TEST(SceneAccel, TracedInGroupsAsOneByOne) {
    std::mt19937_64 rng(21);
    generated_scene g;
    build_mixed(&g, rng);
    light lights[] = {{0.6, vec3_normalize({2, 5, 3})}, {0.8, vec3_normalize({-5, 2, 3})}};
    scene s = {
        nullptr,          g.objects.data(), static_cast<uint32_t>(g.objects.size()), lights, 2, 0.1,
        {0.7, 0.7, 0.85}, nullptr};
    s.accel = scene_accel_build(s.objects, s.object_count);
    const vec3 eye = vec3_add(s.accel->centre, vec3_make(0, 0, s.accel->radius + 2));
    ASSERT_TRUE(scene_accel_prepare_origin(s.accel, eye));
    std::vector<ray> rays;
    for (int row = 0; row < 15; row++) {
        for (int col = 0; col < 67; col++) {
            const vec3 d = {(col - 33) * 0.012, (row - 7) * 0.05, -1};
            rays.push_back({eye, vec3_normalize(d)});
        }
    }
    for (const auto &p : search_paths) {
        if (!scene_accel_set_path(s.accel, p.path)) {
            continue;
        }
        SCOPED_TRACE(p.name);
        std::vector<vec3> grouped(rays.size());
        const std::string grouped_messages =
            stderr_of([&] { trace_rays(&s, rays, 1, grouped.data()); });
        std::vector<vec3> single(rays.size());
        const std::string single_messages = stderr_of([&] {
            for (size_t i = 0; i < rays.size(); i++) {
                single[i] = trace_ray(&s, rays[i], 1);
            }
        });
        size_t mismatches = 0;
        for (size_t i = 0; i < rays.size() && mismatches < 5; i++) {
            if (!same_bits(grouped[i], single[i])) {
                mismatches++;
                ADD_FAILURE() << "ray " << i;
            }
        }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_EQ(grouped_messages, single_messages);
    }
    scene_accel_free(s.accel);
}

// The messages of a group's rays where trace_ray one by one writes them, on every path: the
// CSG line of ray 0's shadow search before the box warning of ray 1's search. The four rays
// run from inside a box endless along x toward a sphere in it: rays 0 and 2 meet the sphere,
// ray 3 the box's wall, and ray 1, straight along x, the box at an infinite distance, whose
// point (infinity, NaN, NaN) lies on no face. Every search and every shadow search tests the
// CSG object of no valid operation (away from the rays), which writes its ERROR line.
TEST(SceneAccel, TracedInGroupsWritesMessagesInRayOrder) {
    generated_scene g;
    scene_add(&g, object_new_sphere(plain, {5, 0.5, 0}, 0.3));
    scene_add(&g, object_new_box(plain, {0, 0, 0}, {INF, 1, 1}));
    scene_add(&g, object_new_csg(plain, 7, object_new_sphere(plain, {0, 0, 50}, 1),
                                 object_new_sphere(plain, {0, 1, 50}, 1)));
    light lights[] = {{0.6, vec3_normalize({0.3, 1, 0.2})}};
    scene s = {
        nullptr,          g.objects.data(), static_cast<uint32_t>(g.objects.size()), lights, 1, 0.1,
        {0.7, 0.7, 0.85}, nullptr};
    s.accel = scene_accel_build(s.objects, s.object_count);
    const vec3 eye = {0, 0, 0};
    ASSERT_TRUE(scene_accel_prepare_origin(s.accel, eye));
    const ray rays[ACCEL_GROUP] = {{eye, vec3_normalize({5, 0.5, 0})},
                                   {eye, {1, 0, 0}},
                                   {eye, vec3_normalize({5, 0.45, 0})},
                                   {eye, vec3_normalize({1, 0, 0.5})}};
    const std::string error = "ERROR: Invalid CSG operation\n";
    const std::string warning = "WARNING: Couldn't determine surface normal of box\n";
    // Per ray, its search and then its one shadow search.
    const std::string expected =
        error + error + (error + warning + error) + error + error + error + error;
    for (const auto &p : search_paths) {
        if (!scene_accel_set_path(s.accel, p.path)) {
            continue;
        }
        SCOPED_TRACE(p.name);
        // The rays take the group's lanes, and that part writes nothing.
        scene_accel_group group;
        EXPECT_EQ(stderr_of([&] {
                      scene_accel_intersect_group(s.accel, s.objects, rays, ACCEL_GROUP, &group);
                  }),
                  "");
        for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
            EXPECT_TRUE(group.lanes[j].searched) << "lane " << j;
        }
        vec3 single[ACCEL_GROUP];
        const std::string single_messages = stderr_of([&] {
            for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
                single[j] = trace_ray(&s, rays[j], 0);
            }
        });
        ASSERT_EQ(single_messages, expected);
        vec3 grouped[ACCEL_GROUP];
        EXPECT_EQ(stderr_of([&] { trace_rays(&s, rays, 0, grouped); }), expected);
        for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
            EXPECT_TRUE(same_bits(grouped[j], single[j])) << "ray " << j;
        }
    }
    scene_accel_free(s.accel);
}

// A bumpy grid of side x side cells, two triangles a cell, among a sphere and a box every 97th
// cell: large enough for the build's parts and fragments at its default cut. With planes, an
// unbounded plane far below the grid every 4,999th cell, so that the build's parts of the
// gathering leave places among the items.
void build_large_mesh(generated_scene *g, std::mt19937_64 &rng, int side, bool planes = false) {
    std::vector<double> height((side + 1) * (side + 1));
    for (double &z : height) {
        z = uniform(rng, -0.3, 0.3);
    }
    const double step = 8.0 / side;
    auto at = [&](int i, int j) {
        return vec3_make(i * step - 4, j * step - 4, height[i * (side + 1) + j]);
    };
    for (int i = 0; i < side; i++) {
        for (int j = 0; j < side; j++) {
            scene_add(g, object_new_triangle(plain, at(i, j), at(i + 1, j), at(i + 1, j + 1)));
            scene_add(g, object_new_triangle(plain, at(i, j), at(i + 1, j + 1), at(i, j + 1)));
            if ((i * side + j) % 97 == 0) {
                scene_add(g, object_new_sphere(plain, at(i, j), step));
                scene_add(g, object_new_box(plain, at(i, j), {step, step, step}));
            }
            if (planes && (i * side + j) % 4999 == 0) {
                const vec3 tilt = {uniform(rng, -0.001, 0.001), uniform(rng, -0.001, 0.001), 1};
                scene_add(g, object_new_plane(plain, {0, 0, uniform(rng, -60, -40)}, tilt));
            }
        }
    }
}

// The build on one thread against the build on 2 to 9 threads and against the tree cut into
// fragments of every size: the same bytes each time, so the pictures cannot depend on it.
TEST(SceneAccelBuild, SameTreeOnAnyThreadCount) {
    const struct {
        const char *name;
        void (*build)(generated_scene *, std::mt19937_64 &);
        uint64_t seed;
    } cases[] = {
        {"mixed kinds", build_mixed, 1},
        {"crowd of small objects", build_crowd, 3},
        {"mesh with shared edges, twice", build_mesh, 4},
        {"coincident objects", build_coincident, 5},
        {"block of touching boxes", build_box_grid, 10},
        {"chain deeper than the stack", build_chain, 6},
        {"unbounded only", build_unbounded_only, 7},
        {"empty", build_empty, 8},
        {"grid of 80,000 triangles",
         [](generated_scene *g, std::mt19937_64 &rng) { build_large_mesh(g, rng, 200); }, 11},
        {"grid of 80,000 triangles among planes",
         [](generated_scene *g, std::mt19937_64 &rng) { build_large_mesh(g, rng, 200, true); }, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.seed);
        generated_scene g;
        c.build(&g, rng);
        const object *objects = g.objects.data();
        const uint32_t n = static_cast<uint32_t>(g.objects.size());
        scene_accel *one = scene_accel_build(objects, n);
        const std::string expected = accel_tree_bytes(one);
        for (unsigned threads = 2; threads <= 9; threads++) {
            SCOPED_TRACE(threads);
            scene_accel *a = scene_accel_build_threads(objects, n, threads);
            EXPECT_TRUE(accel_tree_bytes(a) == expected);
            EXPECT_EQ(a->unbounded_count, one->unbounded_count);
            EXPECT_EQ(a->radius, one->radius);
            scene_accel_free(a);
        }
        for (const uint32_t task_min : {1u, 2u, 9u, 100u, 5000u}) {
            SCOPED_TRACE(task_min);
            if (n > 10000 && task_min < 100) {
                continue;  // tens of thousands of fragments: the small scenes cover those cuts
            }
            scene_accel_build_job *job = accel_build_start(objects, n, task_min);
            scene_accel *a = nullptr;
            std::thread helper([&] { scene_accel_build_join(job); });
            a = scene_accel_build_join(job);
            helper.join();
            scene_accel_build_end(job);
            EXPECT_TRUE(accel_tree_bytes(a) == expected);
            scene_accel_free(a);
        }
        scene_accel_free(one);
    }
}

// Large grids' trees, built on four threads, against the linear scan: one where a node visit is
// costed as four object tests, on the path the build picks; one beyond 2^18 objects where it is
// costed as eight and leaves hold up to ACCEL_LEAF_MAX objects, on every path.
TEST(SceneAccelBuild, ParallelTreeMatchesLinearScan) {
    const struct {
        const char *name;
        int side;
        int rays;
        bool every_path;  // else the path the build picks
        uint64_t seed;
    } cases[] = {
        {"grid of 80,000 triangles", 200, 400, false, 21},
        {"grid of 264,992 triangles, large leaves", 364, 40, true, 22},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(c.seed);
        generated_scene g;
        build_large_mesh(&g, rng, c.side);
        const uint32_t n = static_cast<uint32_t>(g.objects.size());
        const std::vector<ray> rays = generate_rays(g, rng, c.rays);
        scene_accel *a = scene_accel_build_threads(g.objects.data(), n, 4);
        uint32_t largest = 0;
        for (uint32_t i = 0; i < a->node_count; i++) {
            for (int k = 0; k < 4; k++) {
                largest = std::max(largest, a->nodes[i].count[k]);
            }
        }
        if (n >= (1u << 18)) {
            EXPECT_GT(largest, ACCEL_LEAF_MAX / 2) << "the case must reach the large leaves";
        }
        std::vector<hit> expected(rays.size());
        std::vector<int> want(rays.size());
        for (size_t i = 0; i < rays.size(); i++) {
            want[i] = scene_intersect(g.objects.data(), n, rays[i], &expected[i]);
        }
        for (const auto &p : search_paths) {
            if (c.every_path ? !scene_accel_set_path(a, p.path)
                             : p.path != scene_accel_get_path(a)) {
                continue;
            }
            SCOPED_TRACE(p.name);
            for (size_t i = 0; i < rays.size(); i++) {
                hit got;
                ASSERT_EQ(scene_accel_intersect(a, g.objects.data(), rays[i], &got), want[i])
                    << "ray " << i;
                if (want[i]) {
                    EXPECT_TRUE(got.object == expected[i].object &&
                                same_bits(got.point, expected[i].point) &&
                                same_bits(got.normal, expected[i].normal))
                        << "ray " << i;
                }
                EXPECT_EQ(scene_accel_occluded(a, g.objects.data(), rays[i]), want[i])
                    << "ray " << i;
            }
        }
        scene_accel_free(a);
    }
}

// Where each object of a structure is: how often in the tree's leaves and whether among the
// unbounded records (in array order).
void objects_placed(const scene_accel *a, size_t count, std::vector<int> *seen,
                    std::vector<int> *in_unbounded) {
    seen->assign(count, 0);
    in_unbounded->assign(count, 0);
    for (uint32_t i = 0; i < a->node_count; i++) {
        for (int k = 0; k < 4; k++) {
            if (a->nodes[i].count[k] == 0) {
                continue;
            }
            const scene_accel_unit *u = a->units + a->nodes[i].child[k];
            const uint32_t triangles = u->header.triangles;
            const uint32_t others = u->header.others;
            EXPECT_EQ(triangles + others, a->nodes[i].count[k]);
            for (uint32_t j = 1; j <= triangles; j++) {
                (*seen)[u[j].triangle.index]++;
            }
            for (uint32_t j = 1 + triangles; j <= triangles + others; j++) {
                (*seen)[a->prims[u[j].other.prim].index]++;
            }
        }
    }
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        (*seen)[a->unbounded[k].index]++;
        (*in_unbounded)[a->unbounded[k].index] = 1;
        if (k > 0) {
            EXPECT_LT(a->unbounded[k - 1].index, a->unbounded[k].index) << "array order";
        }
    }
}

TEST(SceneAccel, SortsObjectsIntoTreeOrUnbounded) {
    generated_scene g;
    const struct {
        const char *name;
        object *o;
        bool unbounded;
    } cases[] = {
        {"sphere", object_new_sphere(plain, {1, 2, 3}, 1), false},
        {"zero radius sphere", object_new_sphere(plain, {1, 2, 3}, 0), false},
        {"flat box", object_new_box(plain, {0, 0, 0}, {1, 0, 1}), false},
        {"triangle with equal vertices",
         object_new_triangle(plain, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}), false},
        {"quad", object_new_quad(plain, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}), false},
        {"plane", object_new_plane(plain, {0, 0, 0}, {0, 1, 0}), true},
        {"csg",
         object_new_csg(plain, 0, object_new_sphere(plain, {0, 0, 0}, 1),
                        object_new_sphere(plain, {1, 0, 0}, 1)),
         true},
        {"sphere at NaN", object_new_sphere(plain, {NaN, 0, 0}, 1), true},
        {"quad with a NaN vertex",
         object_new_quad(plain, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {NaN, 1, 0}), true},
        {"box of infinite size", object_new_box(plain, {0, 0, 0}, {INF, 1, 1}), true},
        {"box beyond 1e100", object_new_box(plain, {2e100, 0, 0}, {1, 1, 1}), true},
        {"box beyond 1e30", object_new_box(plain, {2e30, 0, 0}, {1, 1, 1}), true},
        {"triangle of edges 100", object_new_triangle(plain, {0, 0, 0}, {100, 0, 0}, {0, 100, 0}),
         true},
    };
    for (const auto &c : cases) {
        scene_add(&g, c.o);
    }
    g.objects.push_back({3, nullptr, plain});
    g.objects.push_back({-1, nullptr, plain});

    scene_accel *a = scene_accel_build(g.objects.data(), static_cast<uint32_t>(g.objects.size()));
    std::vector<int> seen, in_unbounded;
    objects_placed(a, g.objects.size(), &seen, &in_unbounded);
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i], 1);
        EXPECT_EQ(in_unbounded[i], cases[i].unbounded ? 1 : 0);
    }
    for (size_t i = std::size(cases); i < g.objects.size(); i++) {
        SCOPED_TRACE("code naming no kind");
        EXPECT_EQ(seen[i], 1);
        EXPECT_EQ(in_unbounded[i], 1);
    }
    scene_accel_free(a);
}

// The same for a scene gathered in many parts, planes among its objects: the places the
// planes leave among the items are filled by items that are still in the tree, each once.
TEST(SceneAccel, SortsManyObjectsIntoTreeOrUnbounded) {
    std::mt19937_64 rng(13);
    generated_scene g;
    build_large_mesh(&g, rng, 200, true);
    const uint32_t n = static_cast<uint32_t>(g.objects.size());
    for (const unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        scene_accel *a = scene_accel_build_threads(g.objects.data(), n, threads);
        std::vector<int> seen, in_unbounded;
        objects_placed(a, n, &seen, &in_unbounded);
        for (uint32_t i = 0; i < n; i++) {
            const bool plane = g.objects[i].type == OBJECT_PLANE;
            ASSERT_EQ(seen[i], 1) << "object " << i;
            ASSERT_EQ(in_unbounded[i], plane ? 1 : 0) << "object " << i;
        }
        scene_accel_free(a);
    }
}

}  // namespace
