#include "geometry/accel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#define ACCEL_HAVE_SSE2 1
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Four triangles at a time in AVX2, compiled for that instruction set function by function and
// chosen at run time where the processor has it.
#include <immintrin.h>
#define ACCEL_HAVE_AVX2 1
#define ACCEL_AVX2 __attribute__((target("avx2")))
#define ACCEL_AVX2_INLINE __attribute__((target("avx2"), always_inline))
#endif
#elif defined(__ARM_NEON) && defined(__aarch64__)
#include <arm_neon.h>
#define ACCEL_HAVE_NEON 1
#endif

#include "geometry/intersect.h"

// The rules the constants of accel.h stand for are told there.

// Surface area heuristic: the cost of visiting a node (four box tests at once) and of one
// object test. Leaves come out at about three teapot triangles.
constexpr double ACCEL_COST_TRAVERSE = 2.0;
constexpr double ACCEL_COST_INTERSECT = 1.0;

// From this depth of splits on every split is a median split, which halves the count, so the
// tree is at most ACCEL_SAH_DEPTH_LIMIT + 32 levels deep; a node visit adds at most three
// entries to the traversal stack, so a fixed stack always suffices.
constexpr int ACCEL_SAH_DEPTH_LIMIT = 48;
constexpr int ACCEL_STACK_SIZE = 3 * (ACCEL_SAH_DEPTH_LIMIT + 32) + 4;

constexpr uint32_t ACCEL_NONE = UINT32_MAX;

struct accel_bounds {
    double lo[3];
    double hi[3];
};

static accel_bounds accel_bounds_empty() {
    const double inf = std::numeric_limits<double>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
}

static void accel_bounds_add(accel_bounds *b, vec3 p) {
    const double c[3] = {p.x, p.y, p.z};
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::min(b->lo[axis], c[axis]);
        b->hi[axis] = std::max(b->hi[axis], c[axis]);
    }
}

static void accel_bounds_merge(accel_bounds *b, const accel_bounds &other) {
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::min(b->lo[axis], other.lo[axis]);
        b->hi[axis] = std::max(b->hi[axis], other.hi[axis]);
    }
}

static double accel_axis(vec3 v, int axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

// The quad routine intersects the plane through V0 with the computed polygon_normal and then
// tests the point projected along the normal's largest axis. A hit's coordinate on that axis
// is the plane's value over the projected polygon, which lies between its values at the
// projected vertices: add those plane points (a vertex off the plane has its own elsewhere).
static void accel_quad_bounds(const quad &q, accel_bounds *b) {
    for (const vec3 &v : q.vertices) {
        accel_bounds_add(b, v);
    }
    const vec3 n = polygon_normal(q.vertices);
    const int drop = polygon_drop_axis(n);
    const int a = drop == 0 ? 1 : 0;
    const int c = drop == 2 ? 1 : 2;
    const double nd = accel_axis(n, drop);
    if (nd == 0) {
        return;  // no plane: the quad is never hit
    }
    const vec3 v0 = q.vertices[0];
    for (int i = 1; i < 4; i++) {
        const vec3 v = q.vertices[i];
        const double along =
            accel_axis(v0, drop) - (accel_axis(n, a) * (accel_axis(v, a) - accel_axis(v0, a)) +
                                    accel_axis(n, c) * (accel_axis(v, c) - accel_axis(v0, c))) /
                                       nd;
        vec3 p = v;
        (drop == 0 ? p.x : (drop == 1 ? p.y : p.z)) = along;
        accel_bounds_add(b, p);
    }
}

// The box that holds every hit the object's distance routine can report. Returns 0 when the
// object is unbounded.
static int accel_object_bounds(const object &o, accel_bounds *b) {
    *b = accel_bounds_empty();
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_SPHERE: {
            const sphere &s = *static_cast<const sphere *>(o.shape);
            const double r = std::fabs(s.radius);
            accel_bounds_add(b, vec3_sub(s.centre, {r, r, r}));
            accel_bounds_add(b, vec3_add(s.centre, {r, r, r}));
            break;
        }
        case OBJECT_BOX: {
            // The same corners as the box routine's slabs; a negative half size swaps them.
            const box &x = *static_cast<const box *>(o.shape);
            accel_bounds_add(b, vec3_add(x.centre, x.half_size));
            accel_bounds_add(b, vec3_sub(x.centre, x.half_size));
            break;
        }
        case OBJECT_TRIANGLE: {
            const triangle &t = *static_cast<const triangle *>(o.shape);
            const vec3 e1 = vec3_sub(t.vertices[1], t.vertices[0]);
            const vec3 e2 = vec3_sub(t.vertices[2], t.vertices[0]);
            const double product = std::sqrt(vec3_dot(e1, e1)) * std::sqrt(vec3_dot(e2, e2));
            if (!(product <= ACCEL_TRIANGLE_EDGE_PRODUCT_LIMIT)) {
                return 0;
            }
            for (const vec3 &v : t.vertices) {
                accel_bounds_add(b, v);
            }
            break;
        }
        case OBJECT_QUAD:
            accel_quad_bounds(*static_cast<const quad *>(o.shape), b);
            break;
        default:
            return 0;  // planes, CSG objects and codes naming no kind
    }
    for (int axis = 0; axis < 3; axis++) {
        // Also false for a NaN coordinate.
        if (!(std::fabs(b->lo[axis]) <= ACCEL_COORDINATE_LIMIT &&
              std::fabs(b->hi[axis]) <= ACCEL_COORDINATE_LIMIT)) {
            return 0;
        }
    }
    return 1;
}

// The record the searches test o by; see scene_accel_prim.
static scene_accel_prim accel_prim_make(const object &o, uint32_t index) {
    scene_accel_prim p = {};
    p.index = index;
    p.type = o.type;
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_SPHERE: {
            const sphere &x = *static_cast<const sphere *>(o.shape);
            p.sphere.centre = x.centre;
            p.sphere.radius2 = x.radius * x.radius;
            break;
        }
        case OBJECT_BOX: {
            const box &x = *static_cast<const box *>(o.shape);
            p.box.lo = vec3_sub(x.centre, x.half_size);
            p.box.hi = vec3_add(x.centre, x.half_size);
            break;
        }
        case OBJECT_TRIANGLE: {
            const triangle &x = *static_cast<const triangle *>(o.shape);
            p.triangle.v0 = x.vertices[0];
            p.triangle.e1 = vec3_sub(x.vertices[1], x.vertices[0]);
            p.triangle.e2 = vec3_sub(x.vertices[2], x.vertices[0]);
            break;
        }
        case OBJECT_PLANE: {
            const plane &x = *static_cast<const plane *>(o.shape);
            p.plane.normal = x.normal;
            p.plane.point = x.point;
            break;
        }
        default:
            break;
    }
    return p;
}

// object_intersect_plane(normal, point, r), without its division where the plane lies behind
// the ray: a quotient of operands of opposite signs is negative (a miss) unless it underflows
// to -0, which needs |num| below 2^-1074 |denom|; only then, or when the signs agree, is the
// routine's own division done.
static inline double accel_plane_distance(vec3 normal, vec3 point, const ray &r) {
    const double denom = vec3_dot(normal, r.direction);
    if (denom == 0) {
        return INTERSECT_MISS;
    }
    const double num = vec3_dot(vec3_sub(point, r.origin), normal);
    const bool opposite = (num < 0 && denom > 0) || (num > 0 && denom < 0);
    if (opposite && std::fabs(num) > std::fabs(denom) * 0x1p-1000) {
        return INTERSECT_MISS;
    }
    const double t = num / denom;
    return t >= 0 ? t : INTERSECT_MISS;
}

// object_intersect(objects[p.index], r), with the plane, sphere, box and triangle kernels
// called on the prepared values, without the walk through the object's shape pointer.
static inline double accel_prim_intersect(const scene_accel_prim &p, const object *objects,
                                          const ray &r) {
    switch (p.type) {
        case OBJECT_TRIANGLE:
            return object_intersect_triangle_edges(p.triangle.v0, p.triangle.e1, p.triangle.e2, r);
        case OBJECT_SPHERE:
            return object_intersect_sphere_at(p.sphere.centre, p.sphere.radius2, r);
        case OBJECT_BOX:
            return object_intersect_slabs(p.box.lo, p.box.hi, r);
        case OBJECT_PLANE:
            return accel_plane_distance(p.plane.normal, p.plane.point, r);
        default:
            return object_intersect(objects[p.index], r);
    }
}

// An object's box rounded outward to single precision, the bounds the build works with: the
// tree's boxes are unions of them, so each still holds its objects' boxes.
struct accel_build_item {
    float lo[3];
    float hi[3];
    uint32_t index;
};

// The next float below or above f (f not NaN): one step of its bit pattern, toward or away
// from zero by its sign; from either zero, the least subnormal of the right sign.
static inline float accel_float_down(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint32_t stepped = f > 0 ? bits - 1 : bits + 1;
    return std::bit_cast<float>(f == 0 ? 0x80000001u : stepped);
}

static inline float accel_float_up(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint32_t stepped = f > 0 ? bits + 1 : bits - 1;
    return std::bit_cast<float>(f == 0 ? 0x00000001u : stepped);
}

// v rounded to a float no greater (no less) than it; NaN stays NaN.
static inline float accel_round_down(double v) {
    const float f = static_cast<float>(v);
    const float down = accel_float_down(f);
    return static_cast<double>(f) > v ? down : f;
}

static inline float accel_round_up(double v) {
    const float f = static_cast<float>(v);
    const float up = accel_float_up(f);
    return static_cast<double>(f) < v ? up : f;
}

// A box in single precision during the build; areas are taken in double, beyond overflow.
struct accel_fbox {
    float lo[3];
    float hi[3];
};

static accel_fbox accel_fbox_empty() {
    const float inf = std::numeric_limits<float>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
}

static void accel_fbox_merge(accel_fbox *b, const float *lo, const float *hi) {
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::min(b->lo[axis], lo[axis]);
        b->hi[axis] = std::max(b->hi[axis], hi[axis]);
    }
}

static double accel_fbox_area(const accel_fbox &b) {
    const double dx = static_cast<double>(b.hi[0]) - b.lo[0];
    const double dy = static_cast<double>(b.hi[1]) - b.lo[1];
    const double dz = static_cast<double>(b.hi[2]) - b.lo[2];
    return 2 * (dx * dy + dy * dz + dz * dx);
}

// Twice an item's centre on one axis (the halving changes no order).
static float accel_item_centre(const accel_build_item &item, int axis) {
    return item.lo[axis] + item.hi[axis];
}

// A range of items with the box around them and the box around their (doubled) centres.
struct accel_range {
    uint32_t begin;
    uint32_t end;
    accel_fbox bounds;
    accel_fbox centres;
};

static void accel_range_add(accel_range *r, const accel_build_item &item) {
    accel_fbox_merge(&r->bounds, item.lo, item.hi);
    float c[3];
    for (int axis = 0; axis < 3; axis++) {
        c[axis] = accel_item_centre(item, axis);
    }
    accel_fbox_merge(&r->centres, c, c);
}

// Surface area heuristic over equal slices (bins) of the centres' extent on each axis: every
// item is binned once per node, so a node costs time linear in its item count and the whole
// build O(N log N). Up to ACCEL_BINS bins, fewer for a node of fewer items.
constexpr uint32_t ACCEL_BINS = 32;

struct accel_split {
    int axis;     // -1: no split
    int bin;      // items whose bin is at most this one go left
    float base;   // the centres' low end on the axis
    float scale;  // bins per unit of centre
    int bins;
    double cost;  // of the split, relative to testing every item
};

static int accel_bin_of(const accel_build_item &item, const accel_split &s) {
    const int k = static_cast<int>((accel_item_centre(item, s.axis) - s.base) * s.scale);
    return std::clamp(k, 0, s.bins - 1);
}

// The best binned split of the range; axis -1 when no axis has centres apart.
static accel_split accel_find_split(const std::vector<accel_build_item> &items,
                                    const accel_range &r) {
    const int bins = static_cast<int>(std::min(ACCEL_BINS, r.end - r.begin));
    accel_split axes[3];
    bool usable[3];
    accel_fbox boxes[3][ACCEL_BINS];
    uint32_t counts[3][ACCEL_BINS] = {};
    for (int axis = 0; axis < 3; axis++) {
        const float extent = r.centres.hi[axis] - r.centres.lo[axis];
        axes[axis] = {axis, 0, r.centres.lo[axis], bins * 0.99999f / extent, bins, 0};
        usable[axis] = extent > 0 && std::isfinite(axes[axis].scale);
        std::fill(boxes[axis], boxes[axis] + bins, accel_fbox_empty());
    }
    for (uint32_t i = r.begin; i < r.end; i++) {
        const accel_build_item &item = items[i];
        for (int axis = 0; axis < 3; axis++) {
            if (usable[axis]) {
                const int k = accel_bin_of(item, axes[axis]);
                accel_fbox_merge(&boxes[axis][k], item.lo, item.hi);
                counts[axis][k]++;
            }
        }
    }
    accel_split best = {-1, 0, 0, 0, bins, std::numeric_limits<double>::infinity()};
    double best_sum = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; axis++) {
        if (!usable[axis]) {
            continue;
        }
        double right_sum[ACCEL_BINS];  // area times count of the bins above
        accel_fbox right = accel_fbox_empty();
        uint32_t count = 0;
        for (int k = bins - 1; k > 0; k--) {
            accel_fbox_merge(&right, boxes[axis][k].lo, boxes[axis][k].hi);
            count += counts[axis][k];
            right_sum[k] = count > 0 ? accel_fbox_area(right) * count : -1;
        }
        accel_fbox left = accel_fbox_empty();
        count = 0;
        for (int k = 0; k < bins - 1; k++) {
            accel_fbox_merge(&left, boxes[axis][k].lo, boxes[axis][k].hi);
            count += counts[axis][k];
            if (count == 0 || right_sum[k + 1] < 0) {
                continue;
            }
            const double sum = accel_fbox_area(left) * count + right_sum[k + 1];
            if (sum < best_sum) {
                best_sum = sum;
                best = axes[axis];
                best.bin = k;
            }
        }
    }
    if (best.axis >= 0) {
        best.cost =
            ACCEL_COST_TRAVERSE + ACCEL_COST_INTERSECT * best_sum / accel_fbox_area(r.bounds);
    }
    return best;
}

// Splits the range in place into *left and *right, which get their boxes on the way.
template <typename Goes_left>
static void accel_partition(std::vector<accel_build_item> &items, const accel_range &r,
                            Goes_left goes_left, accel_range *left, accel_range *right) {
    *left = {r.begin, r.begin, accel_fbox_empty(), accel_fbox_empty()};
    *right = {r.end, r.end, accel_fbox_empty(), accel_fbox_empty()};
    uint32_t i = r.begin;
    uint32_t j = r.end;
    for (;;) {
        while (i < j && goes_left(items[i])) {
            accel_range_add(left, items[i++]);
        }
        while (i < j && !goes_left(items[j - 1])) {
            accel_range_add(right, items[--j]);
        }
        if (i == j) {
            break;
        }
        std::swap(items[i], items[j - 1]);
    }
    left->end = i;
    right->begin = i;
}

// A range of items on its way into the tree: whether it becomes a leaf, and if not, where it
// splits.
struct accel_candidate {
    accel_range range;
    int depth;  // binary splits above it
    int split;  // 0: a leaf; 1: the binned split below; 2: a median split
    accel_split s;
};

// The nodes and the leaves' units grow in chunks while the tree is built, so that no
// reallocation ever holds two copies; they are copied into their arrays at the end. A chunk
// holds about a 64th of the nodes and units expected (about N / 6 nodes and 5 N units for N
// triangles), so the last chunk's unused part stays small at every size.
static uint32_t accel_chunk_for(uint64_t expected) {
    return std::bit_ceil(static_cast<uint32_t>(std::clamp<uint64_t>(expected / 64, 64, 65536)));
}

struct accel_builder {
    const object *objects;
    std::vector<accel_build_item> items;
    std::vector<std::unique_ptr<scene_accel_node[]>> chunks;
    uint32_t node_count;
    uint32_t node_chunk;  // nodes a chunk
    std::vector<std::unique_ptr<scene_accel_unit[]>> unit_chunks;
    uint32_t unit_chunk;  // units a chunk
    uint64_t unit_count;
    scene_accel_prim *prims;  // the structure's, one per bounded object other than a triangle
    uint32_t prim_count;
};

static scene_accel_node &accel_node_at(accel_builder *ab, uint32_t i) {
    return ab->chunks[i / ab->node_chunk][i % ab->node_chunk];
}

static uint32_t accel_node_new(accel_builder *ab) {
    if (ab->node_count % ab->node_chunk == 0) {
        ab->chunks.push_back(std::make_unique<scene_accel_node[]>(ab->node_chunk));
    }
    return ab->node_count++;
}

static uint32_t accel_leaf_emit(accel_builder *ab, uint32_t begin, uint32_t end);

static accel_candidate accel_candidate_make(const accel_builder &ab, const accel_range &r,
                                            int depth) {
    accel_candidate c = {r, depth, 0, {}};
    const uint32_t n = r.end - r.begin;
    if (n > 1 && depth < ACCEL_SAH_DEPTH_LIMIT && accel_fbox_area(r.bounds) > 0) {
        c.s = accel_find_split(ab.items, r);
        if (c.s.axis >= 0 && (n > ACCEL_LEAF_MAX || c.s.cost < ACCEL_COST_INTERSECT * n)) {
            c.split = 1;
        }
    }
    if (c.split == 0 && n > ACCEL_LEAF_MAX) {
        // Too deep, no area, or every centre at one point.
        c.split = 2;
    }
    return c;
}

// Splits the candidate's items into two ranges.
static void accel_candidate_split(accel_builder *ab, const accel_candidate &c, accel_range *left,
                                  accel_range *right) {
    const accel_range &r = c.range;
    if (c.split == 1) {
        const accel_split &s = c.s;
        accel_partition(
            ab->items, r,
            [&s](const accel_build_item &item) { return accel_bin_of(item, s) <= s.bin; }, left,
            right);
        return;
    }
    // Halves along the centres' widest axis, ties broken by the object's index, so the halves
    // do not depend on the order the items came in.
    int axis = 0;
    for (int a = 1; a < 3; a++) {
        if (r.centres.hi[a] - r.centres.lo[a] > r.centres.hi[axis] - r.centres.lo[axis]) {
            axis = a;
        }
    }
    auto below = [axis](const accel_build_item &p, const accel_build_item &q) {
        const float cp = accel_item_centre(p, axis);
        const float cq = accel_item_centre(q, axis);
        return cp != cq ? cp < cq : p.index < q.index;
    };
    const uint32_t n = r.end - r.begin;
    const auto first = ab->items.begin();
    std::nth_element(first + r.begin, first + r.begin + n / 2, first + r.end, below);
    const accel_build_item middle = ab->items[r.begin + n / 2];
    accel_partition(
        ab->items, r, [&](const accel_build_item &item) { return below(item, middle); }, left,
        right);
}

// Builds the node over a candidate that splits: up to four children, found by splitting the
// child of the largest box that still splits, and returns the node's index.
static uint32_t accel_build_node(accel_builder *ab, const accel_candidate &c) {
    accel_candidate children[4] = {c, {}, {}, {}};
    int count = 1;
    while (count < 4) {
        int pick = -1;
        double largest = -1;
        for (int k = 0; k < count; k++) {
            const double area = accel_fbox_area(children[k].range.bounds);
            if (children[k].split != 0 && area > largest) {
                pick = k;
                largest = area;
            }
        }
        if (pick < 0) {
            break;
        }
        accel_range left, right;
        accel_candidate_split(ab, children[pick], &left, &right);
        const int depth = children[pick].depth + 1;
        children[pick] = accel_candidate_make(*ab, left, depth);
        children[count++] = accel_candidate_make(*ab, right, depth);
    }

    const uint32_t node = accel_node_new(ab);
    for (uint32_t k = 0; k < 4; k++) {
        scene_accel_node &at = accel_node_at(ab, node);
        const accel_fbox box =
            k < static_cast<uint32_t>(count) ? children[k].range.bounds : accel_fbox_empty();
        for (int axis = 0; axis < 3; axis++) {
            at.planes[axis][k] = box.lo[axis];
            at.planes[3 + axis][k] = box.hi[axis];
        }
        at.child[k] = ACCEL_NONE;
        at.count[k] = 0;
        if (k < static_cast<uint32_t>(count) && children[k].split == 0) {
            const uint32_t first =
                accel_leaf_emit(ab, children[k].range.begin, children[k].range.end);
            scene_accel_node &leaf_parent = accel_node_at(ab, node);
            leaf_parent.child[k] = first;
            leaf_parent.count[k] = children[k].range.end - children[k].range.begin;
        }
    }
    for (uint32_t k = 0; k < static_cast<uint32_t>(count); k++) {
        if (children[k].split != 0) {
            const uint32_t inner = accel_build_node(ab, children[k]);
            accel_node_at(ab, node).child[k] = inner;
        }
    }
    return node;
}

// A leaf's vertex table: its triangles' distinct vertices, equal meaning the same bits.
struct accel_leaf_vertices {
    vec3 v[3 * ACCEL_LEAF_MAX];
    uint32_t count;
};

static uint8_t accel_vertex_slot(accel_leaf_vertices *t, vec3 p) {
    for (uint32_t k = 0; k < t->count; k++) {
        if (std::memcmp(&t->v[k], &p, sizeof p) == 0) {
            return static_cast<uint8_t>(k);
        }
    }
    t->v[t->count] = p;
    return static_cast<uint8_t>(t->count++);
}

static bool accel_is_triangle(const object &o) { return o.type == OBJECT_TRIANGLE; }

// Lays the leaf over items[begin, end) out after the units so far and returns its first unit;
// the other objects' records go to the structure's prims.
static uint32_t accel_leaf_emit(accel_builder *ab, uint32_t begin, uint32_t end) {
    accel_leaf_vertices t;
    t.count = 0;
    uint32_t triangles = 0;
    for (uint32_t i = begin; i < end; i++) {
        const object &o = ab->objects[ab->items[i].index];
        if (accel_is_triangle(o)) {
            triangles++;
            for (const vec3 &p : static_cast<const triangle *>(o.shape)->vertices) {
                accel_vertex_slot(&t, p);
            }
        }
    }
    const uint32_t others = (end - begin) - triangles;
    scene_accel_unit units[1 + ACCEL_LEAF_MAX + 3 * 3 * ACCEL_LEAF_MAX];
    units[0].header = {static_cast<uint16_t>(triangles), static_cast<uint16_t>(others),
                       static_cast<uint16_t>(t.count), 0};
    scene_accel_unit *tri = units + 1;
    scene_accel_unit *other = tri + triangles;
    for (uint32_t i = begin; i < end; i++) {
        const uint32_t index = ab->items[i].index;
        const object &o = ab->objects[index];
        scene_accel_unit u = {};
        if (accel_is_triangle(o)) {
            const vec3 *v = static_cast<const triangle *>(o.shape)->vertices;
            u.triangle.index = index;
            for (int k = 0; k < 3; k++) {
                u.triangle.vertex[k] = accel_vertex_slot(&t, v[k]);
            }
            *tri++ = u;
        } else {
            ab->prims[ab->prim_count] = accel_prim_make(o, index);
            u.other.prim = ab->prim_count++;
            *other++ = u;
        }
    }
    for (uint32_t k = 0; k < t.count; k++) {
        other[3 * k].coordinate = t.v[k].x;
        other[3 * k + 1].coordinate = t.v[k].y;
        other[3 * k + 2].coordinate = t.v[k].z;
    }
    const uint32_t used = 1 + (end - begin) + 3 * t.count;
    if (ab->unit_count + used >= ACCEL_NONE) {
        std::fputs("FATAL: too many objects for the search structure\n", stderr);
        std::exit(1);
    }
    const uint32_t first = static_cast<uint32_t>(ab->unit_count);
    for (uint32_t k = 0; k < used; k++, ab->unit_count++) {
        if (ab->unit_count % ab->unit_chunk == 0) {
            ab->unit_chunks.push_back(std::make_unique<scene_accel_unit[]>(ab->unit_chunk));
        }
        ab->unit_chunks.back()[ab->unit_count % ab->unit_chunk] = units[k];
    }
    return first;
}

// Moves chunked elements into one new array, releasing each chunk once copied.
template <typename T>
static T *accel_unchunk(std::vector<std::unique_ptr<T[]>> *chunks, uint64_t count, uint32_t chunk) {
    T *out = new T[count];
    for (size_t c = 0; c < chunks->size(); c++) {
        const uint64_t first = c * static_cast<uint64_t>(chunk);
        std::copy((*chunks)[c].get(), (*chunks)[c].get() + std::min<uint64_t>(chunk, count - first),
                  out + first);
        (*chunks)[c].reset();
    }
    chunks->clear();
    return out;
}

static bool accel_has_avx2() {
#if defined(ACCEL_HAVE_AVX2)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

int scene_accel_path_available(int32_t path) {
    switch (path) {
        case ACCEL_PATH_SCALAR:
            return 1;
        case ACCEL_PATH_VECTOR:
#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
            return 1;
#else
            return 0;
#endif
        case ACCEL_PATH_AVX2:
            return accel_has_avx2() ? 1 : 0;
        default:
            return 0;
    }
}

static int32_t accel_best_path() {
    if (scene_accel_path_available(ACCEL_PATH_AVX2)) {
        return ACCEL_PATH_AVX2;
    }
    return scene_accel_path_available(ACCEL_PATH_VECTOR) ? ACCEL_PATH_VECTOR : ACCEL_PATH_SCALAR;
}

scene_accel *scene_accel_build(const object *objects, uint32_t count) {
    accel_builder ab = {objects,
                        {},
                        {},
                        0,
                        accel_chunk_for(count / 6),
                        {},
                        accel_chunk_for(5 * static_cast<uint64_t>(count)),
                        0,
                        nullptr,
                        0};
    std::vector<scene_accel_prim> unbounded;
    accel_bounds all = accel_bounds_empty();
    ab.items.reserve(count);
    uint32_t others = 0;
    for (uint32_t i = 0; i < count; i++) {
        accel_bounds b;
        if (!accel_object_bounds(objects[i], &b)) {
            unbounded.push_back(accel_prim_make(objects[i], i));
            continue;
        }
        others += accel_is_triangle(objects[i]) ? 0 : 1;
        accel_bounds_merge(&all, b);
        accel_build_item item;
        for (int axis = 0; axis < 3; axis++) {
            item.lo[axis] = accel_round_down(b.lo[axis]);
            item.hi[axis] = accel_round_up(b.hi[axis]);
        }
        item.index = i;
        ab.items.push_back(item);
    }

    scene_accel *a = new scene_accel{};
    a->object_count = count;
    a->grid_budget = std::max(ACCEL_GRID_BYTES_MIN, ACCEL_GRID_BYTES_PER_OBJECT * count);
    a->path = accel_best_path();
    a->unbounded_count = static_cast<uint32_t>(unbounded.size());
    if (!unbounded.empty()) {
        a->unbounded = new scene_accel_prim[unbounded.size()];
        std::copy(unbounded.begin(), unbounded.end(), a->unbounded);
    }
    if (ab.items.empty()) {
        return a;
    }
    const uint32_t n = static_cast<uint32_t>(ab.items.size());
    a->prim_count = others;
    a->prims = others > 0 ? new scene_accel_prim[others] : nullptr;
    ab.prims = a->prims;
    accel_range root = {0, n, accel_fbox_empty(), accel_fbox_empty()};
    for (const accel_build_item &item : ab.items) {
        accel_range_add(&root, item);
    }
    accel_candidate top = accel_candidate_make(ab, root, 0);
    if (top.split == 0) {
        // A root of one leaf: the node holds it beside three empty children.
        top.split = 3;
    }
    if (top.split == 3) {
        scene_accel_node &node = accel_node_at(&ab, accel_node_new(&ab));
        for (uint32_t k = 0; k < 4; k++) {
            const accel_fbox box = k == 0 ? root.bounds : accel_fbox_empty();
            for (int axis = 0; axis < 3; axis++) {
                node.planes[axis][k] = box.lo[axis];
                node.planes[3 + axis][k] = box.hi[axis];
            }
            node.child[k] = ACCEL_NONE;
            node.count[k] = 0;
        }
        node.child[0] = accel_leaf_emit(&ab, 0, n);
        node.count[0] = n;
    } else {
        accel_build_node(&ab, top);
    }

    for (int axis = 0; axis < 3; axis++) {
        a->extent = std::max({a->extent, std::fabs(all.lo[axis]), std::fabs(all.hi[axis])});
    }
    a->centre = {all.lo[0] * 0.5 + all.hi[0] * 0.5, all.lo[1] * 0.5 + all.hi[1] * 0.5,
                 all.lo[2] * 0.5 + all.hi[2] * 0.5};
    double radius2 = 0;
    for (int axis = 0; axis < 3; axis++) {
        const double c = accel_axis(a->centre, axis);
        const double half = std::max(c - all.lo[axis], all.hi[axis] - c);
        radius2 += half * half;
    }
    // Widened past the rounding of the centre, the halves and the root.
    a->radius = std::sqrt(radius2) * (1 + 1e-9);

    std::vector<accel_build_item>().swap(ab.items);  // released before the arrays are filled
    a->node_count = ab.node_count;
    a->nodes = accel_unchunk(&ab.chunks, ab.node_count, ab.node_chunk);
    a->unit_count = static_cast<uint32_t>(ab.unit_count);
    a->units = accel_unchunk(&ab.unit_chunks, ab.unit_count, ab.unit_chunk);
    return a;
}

void scene_accel_free(scene_accel *a) {
    if (a == nullptr) {
        return;
    }
    delete[] a->nodes;
    delete[] a->units;
    delete[] a->prims;
    delete[] a->unbounded;
    while (a->grids != nullptr) {
        scene_accel_grid *next = a->grids->next;
        delete[] a->grids->first;
        delete[] a->grids->groups;
        delete a->grids;
        a->grids = next;
    }
    delete[] a->lights;
    delete a;
}

// A point's largest coordinate magnitude, and the pad of a ray whose origin reaches that far
// (see accel.h): the one rule for the searches and the grids built for them.
static inline double accel_reach(vec3 p) {
    return std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
}

static inline double accel_pad_at(const scene_accel *a, double reach) {
    return ACCEL_PAD_RELATIVE * (reach + a->extent) + ACCEL_PAD_ABSOLUTE;
}

// Hands the grid g to a, which releases it with the structure.
static void accel_grid_keep(scene_accel *a, scene_accel_grid *g) {
    g->next = a->grids;
    a->grids = g;
}

// An entry of a grid, a leaf or a subtree: its box as its parent holds it, and the box's
// projection on the grid's plane.
struct accel_grid_entry {
    float planes[6];
    uint32_t child;
    uint32_t count;
    double low_u, high_u, low_v, high_v;
    double distance;  // from a grid's origin, the least squared distance to a corner: an order
};

// The cells a projection falls in along one axis of the grid, low to high: monotone in the
// projection, so a point within an entry's span falls within the entry's cells.
static uint32_t accel_grid_cell(double projection, double low, double scale, uint32_t cells) {
    const double f = (projection - low) * scale;
    return f >= cells ? cells - 1 : (f > 0 ? static_cast<uint32_t>(f) : 0);
}

// The entries of a grid: the tree's leaves, with their boxes as their parents hold them, or
// where they are more than at most, the deepest cut across the tree that has at most that
// many entries (subtrees, and the entries above them); none when even the root's children are
// too many.
static std::vector<accel_grid_entry> accel_grid_cut(const scene_accel *a, uint64_t at_most) {
    auto add_children = [a](std::vector<accel_grid_entry> *out, uint32_t node) {
        const scene_accel_node &n = a->nodes[node];
        for (int k = 0; k < 4; k++) {
            if (n.count[k] == 0 && n.child[k] == ACCEL_NONE) {
                continue;  // an empty child
            }
            accel_grid_entry entry = {{}, n.child[k], n.count[k], 0, 0, 0, 0, INFINITY};
            for (int row = 0; row < 6; row++) {
                entry.planes[row] = n.planes[row][k];
            }
            out->push_back(entry);
        }
    };
    std::vector<accel_grid_entry> cut;
    add_children(&cut, 0);
    if (cut.size() > at_most) {
        return {};
    }
    for (;;) {
        std::vector<accel_grid_entry> next;
        bool deeper = false;
        for (const accel_grid_entry &entry : cut) {
            if (entry.count > 0) {
                next.push_back(entry);
            } else {
                add_children(&next, entry.child);
                deeper = true;
            }
            if (next.size() > at_most) {
                return cut;
            }
        }
        if (!deeper) {
            return cut;
        }
        cut.swap(next);
    }
}

// A grid's entries take about 170 bytes each (an entry falls in two to three cells, four to a
// group of 128 bytes); the cut is halved until the grid fits in budget.
template <typename Make>
static scene_accel_grid *accel_grid_within(const scene_accel *a, Make make) {
    if (a->nodes == nullptr) {
        return nullptr;
    }
    for (uint64_t at_most = a->grid_budget / 170; at_most >= 4; at_most /= 2) {
        std::vector<accel_grid_entry> cut = accel_grid_cut(a, at_most);
        if (cut.empty()) {
            return nullptr;
        }
        bool fits = true;
        scene_accel_grid *g = make(&cut, &fits);
        if (g != nullptr || !fits) {
            return g;
        }
    }
    return nullptr;
}

static vec3 accel_grid_corner(const accel_grid_entry &entry, int corner) {
    return {entry.planes[corner & 1 ? 3 : 0], entry.planes[corner & 2 ? 4 : 1],
            entry.planes[corner & 4 ? 5 : 2]};
}

// Two unit vectors across the unit vector w: u from w's two larger components, v across both.
static void accel_grid_across(vec3 w, vec3 *u, vec3 *v) {
    const double x = std::fabs(w.x), y = std::fabs(w.y), z = std::fabs(w.z);
    const vec3 across = x <= y && x <= z ? vec3_make(0, -w.z, w.y)
                        : y <= z         ? vec3_make(-w.z, 0, w.x)
                                         : vec3_make(-w.y, w.x, 0);
    *u = vec3_normalize(across);
    *v = vec3_normalize(vec3_cross(w, *u));
}

// The grid over the entries' spans (low_u ... high_v set), in their order within each cell;
// null when it would take more than budget bytes.
static scene_accel_grid *accel_grid_fill(const std::vector<accel_grid_entry> &entries,
                                         const scene_accel_grid &frame, uint64_t budget) {
    double low_u = INFINITY, high_u = -INFINITY, low_v = INFINITY, high_v = -INFINITY;
    for (const accel_grid_entry &entry : entries) {
        low_u = std::min(low_u, entry.low_u);
        high_u = std::max(high_u, entry.high_u);
        low_v = std::min(low_v, entry.low_v);
        high_v = std::max(high_v, entry.high_v);
    }
    // About one cell for every two entries, shaped as the projected scene: a coarser grid
    // costs a few more box tests per ray, a finer one more memory for no gain.
    const double aspect = (high_u - low_u) / (high_v - low_v);
    const double target = 0.5 * static_cast<double>(entries.size());
    const uint32_t cells_u =
        static_cast<uint32_t>(std::clamp(std::sqrt(target * aspect), 1.0, 4096.0));
    const uint32_t cells_v =
        static_cast<uint32_t>(std::clamp(std::sqrt(target / aspect), 1.0, 4096.0));
    const double scale_u = cells_u / (high_u - low_u);
    const double scale_v = cells_v / (high_v - low_v);
    const uint32_t cells = cells_u * cells_v;
    struct span {
        uint32_t u0, u1, v0, v1;
    };
    auto span_of = [&](const accel_grid_entry &entry) {
        return span{accel_grid_cell(entry.low_u, low_u, scale_u, cells_u),
                    accel_grid_cell(entry.high_u, low_u, scale_u, cells_u),
                    accel_grid_cell(entry.low_v, low_v, scale_v, cells_v),
                    accel_grid_cell(entry.high_v, low_v, scale_v, cells_v)};
    };

    // Counted first, so that a grid over the budget is given up before it is filled.
    std::vector<uint32_t> in_cell(cells, 0);
    for (const accel_grid_entry &entry : entries) {
        const span c = span_of(entry);
        for (uint32_t cv = c.v0; cv <= c.v1; cv++) {
            for (uint32_t cu = c.u0; cu <= c.u1; cu++) {
                in_cell[cv * cells_u + cu]++;
            }
        }
    }
    uint64_t group_count = 0;
    for (const uint32_t c : in_cell) {
        group_count += (c + 3) / 4;
    }
    const uint64_t bytes = group_count * sizeof(scene_accel_node) + (cells + 1) * sizeof(uint32_t);
    if (bytes > budget) {
        return nullptr;
    }

    scene_accel_grid *g = new scene_accel_grid(frame);
    g->low_u = low_u;
    g->high_u = high_u;
    g->low_v = low_v;
    g->high_v = high_v;
    g->scale_u = scale_u;
    g->scale_v = scale_v;
    g->cells_u = cells_u;
    g->cells_v = cells_v;
    g->first = new uint32_t[cells + 1];
    g->groups = new scene_accel_node[group_count];
    g->next = nullptr;
    // Every group starts as four empty children; slot[c] is where cell c's next entry goes.
    for (uint64_t i = 0; i < group_count; i++) {
        scene_accel_node &group = g->groups[i];
        for (int j = 0; j < 4; j++) {
            for (int axis = 0; axis < 3; axis++) {
                group.planes[axis][j] = INFINITY;
                group.planes[3 + axis][j] = -INFINITY;
            }
            group.child[j] = ACCEL_NONE;
            group.count[j] = 0;
        }
    }
    std::vector<uint32_t> slot(cells);
    uint32_t next = 0;
    for (uint32_t c = 0; c < cells; c++) {
        g->first[c] = next;
        slot[c] = 4 * next;
        next += (in_cell[c] + 3) / 4;
    }
    g->first[cells] = next;
    for (const accel_grid_entry &entry : entries) {
        const span c = span_of(entry);
        for (uint32_t cv = c.v0; cv <= c.v1; cv++) {
            for (uint32_t cu = c.u0; cu <= c.u1; cu++) {
                const uint32_t at = slot[cv * cells_u + cu]++;
                scene_accel_node &group = g->groups[at / 4];
                for (int row = 0; row < 6; row++) {
                    group.planes[row][at % 4] = entry.planes[row];
                }
                group.child[at % 4] = entry.child;
                group.count[at % 4] = entry.count;
            }
        }
    }
    return g;
}

// The grid along the unit direction l: each entry's box projected across l.
static scene_accel_grid *accel_grid_along(const scene_accel *a, vec3 l) {
    scene_accel_grid frame = {};
    accel_grid_across(l, &frame.u, &frame.v);
    frame.w = l;
    frame.pad = accel_pad_at(a, 4 * a->extent);
    const double widen = 4 * frame.pad;
    return accel_grid_within(a, [&](std::vector<accel_grid_entry> *cut, bool *) {
        for (accel_grid_entry &entry : *cut) {
            entry.low_u = entry.low_v = INFINITY;
            entry.high_u = entry.high_v = -INFINITY;
            for (int corner = 0; corner < 8; corner++) {
                const vec3 p = accel_grid_corner(entry, corner);
                const double pu = vec3_dot(p, frame.u);
                const double pv = vec3_dot(p, frame.v);
                entry.low_u = std::min(entry.low_u, pu - widen);
                entry.high_u = std::max(entry.high_u, pu + widen);
                entry.low_v = std::min(entry.low_v, pv - widen);
                entry.high_v = std::max(entry.high_v, pv + widen);
            }
        }
        return accel_grid_fill(*cut, frame, a->grid_budget);
    });
}

// The grid from the point e: each entry's box seen from e, on the plane one unit along w
// (toward the scene's centre), as (p - e) . u / (p - e) . w and the same with v; the entries
// nearest e first in every cell. None when a box reaches near the plane through e across w,
// or the projections are too wide for the widening to cover their rounding.
static scene_accel_grid *accel_grid_from(const scene_accel *a, vec3 e) {
    if (!std::isfinite(e.x + e.y + e.z)) {
        return nullptr;
    }
    const vec3 toward = vec3_sub(a->centre, e);
    if (!(vec3_dot(toward, toward) > 0)) {
        return nullptr;
    }
    scene_accel_grid frame = {};
    frame.w = vec3_normalize(toward);
    accel_grid_across(frame.w, &frame.u, &frame.v);
    frame.origin = e;
    frame.pad = accel_pad_at(a, accel_reach(e));
    return accel_grid_within(
        a, [&](std::vector<accel_grid_entry> *cut, bool *fits) -> scene_accel_grid * {
            // A hit point lies within sqrt(3) pad of its entry's box, at a depth of at least the
            // box's least depth less that; its projection then lies within sqrt(3) pad (1 +
            // |projection|) / (depth - sqrt(3) pad) of the box's.
            double nearest = INFINITY;
            double widest = 0;
            for (accel_grid_entry &entry : *cut) {
                entry.low_u = entry.low_v = INFINITY;
                entry.high_u = entry.high_v = -INFINITY;
                for (int corner = 0; corner < 8; corner++) {
                    const vec3 p = vec3_sub(accel_grid_corner(entry, corner), e);
                    const double depth = vec3_dot(p, frame.w);
                    if (!(depth > 4 * frame.pad)) {
                        *fits = false;
                        return nullptr;
                    }
                    const double pu = vec3_dot(p, frame.u) / depth;
                    const double pv = vec3_dot(p, frame.v) / depth;
                    nearest = std::min(nearest, depth);
                    widest = std::max({widest, std::fabs(pu), std::fabs(pv)});
                    entry.low_u = std::min(entry.low_u, pu);
                    entry.high_u = std::max(entry.high_u, pu);
                    entry.low_v = std::min(entry.low_v, pv);
                    entry.high_v = std::max(entry.high_v, pv);
                    entry.distance = std::min(entry.distance, vec3_dot(p, p));
                }
            }
            if (widest > 1e6) {
                *fits = false;
                return nullptr;
            }
            const double widen = 4 * frame.pad * (1 + widest) / (nearest - 2 * frame.pad);
            for (accel_grid_entry &entry : *cut) {
                entry.low_u -= widen;
                entry.high_u += widen;
                entry.low_v -= widen;
                entry.high_v += widen;
            }
            std::stable_sort(cut->begin(), cut->end(),
                             [](const accel_grid_entry &x, const accel_grid_entry &y) {
                                 return x.distance < y.distance;
                             });
            return accel_grid_fill(*cut, frame, a->grid_budget);
        });
}

scene_accel_direction scene_accel_direction_prepare_grid(scene_accel *a, vec3 direction) {
    scene_accel_direction d = scene_accel_direction_prepare(direction);
    if (d.unit) {
        scene_accel_grid *g = accel_grid_along(a, direction);
        if (g != nullptr) {
            accel_grid_keep(a, g);
            d.grid = g;
        }
    }
    return d;
}

void scene_accel_prepare_origin(scene_accel *a, vec3 origin) {
    if (a->nodes == nullptr || a->from != nullptr) {
        return;
    }
    scene_accel_grid *g = accel_grid_from(a, origin);
    if (g != nullptr) {
        accel_grid_keep(a, g);
        a->from = g;
    }
}

void scene_accel_attach(scene *s) {
    scene_accel *a = scene_accel_build(s->objects, s->object_count);
    if (s->camera != nullptr) {
        scene_accel_prepare_origin(a, s->camera->position);
    }
    if (s->light_count > 0) {
        a->lights = new scene_accel_direction[s->light_count];
        a->light_count = s->light_count;
        for (uint32_t i = 0; i < s->light_count; i++) {
            a->lights[i] = scene_accel_direction_prepare_grid(a, s->lights[i].direction);
        }
    }
    s->accel = a;
}

void scene_accel_detach(scene *s) {
    scene_accel_free(s->accel);
    s->accel = nullptr;
}

scene_accel_direction scene_accel_direction_prepare(vec3 direction) {
    scene_accel_direction q;
    q.direction = direction;
    q.grid = nullptr;
    const double length2 = vec3_dot(direction, direction);
    q.unit = std::fabs(length2 - 1) <= ACCEL_UNIT_TOLERANCE ? 1 : 0;
    const double d[3] = {direction.x, direction.y, direction.z};
    for (int axis = 0; axis < 3; axis++) {
        const bool negative = std::signbit(d[axis]);
        q.near_row[axis] = negative ? 3 + axis : axis;
        q.far_row[axis] = negative ? axis : 3 + axis;
        q.inverse[axis] = static_cast<float>(1.0 / d[axis]);
    }
    return q;
}

// The ray's pad, or 0 when the ray must go to the linear scan: a direction that is not of
// unit length (d.unit 0) or an origin that is not finite.
static inline double accel_ray_pad(const scene_accel *a, const ray &r,
                                   const scene_accel_direction &d) {
    if (!d.unit) {
        return 0;
    }
    // std::max would pass over a NaN coordinate; the sum is NaN or infinite when any
    // coordinate is not finite.
    if (!std::isfinite(r.origin.x + r.origin.y + r.origin.z)) {
        return 0;
    }
    const double pad = accel_pad_at(a, accel_reach(r.origin));
    return pad <= ACCEL_COORDINATE_LIMIT ? pad : 0;
}

// Whether the ray, from its origin on, stays clear of the bounding sphere widened by twice
// the pad (more than the padded boxes' corners reach), with room for the rounding of the
// squared distances: then no bounded object can be hit, and the tree is skipped.
static inline bool accel_ray_clear(const scene_accel *a, const ray &r, double pad) {
    const vec3 l = vec3_sub(a->centre, r.origin);
    const double l2 = vec3_dot(l, l);
    const double tca = vec3_dot(r.direction, l);
    const double reach = a->radius + 2 * pad;
    const double miss2 = tca < 0 ? l2 : l2 - tca * tca;  // the squared nearest distance
    return miss2 > reach * reach + 1e-12 * l2;
}

// A ray prepared for the single-precision box tests (see accel.h): per axis, the row of the
// entry and of the exit planes, the origin moved by twice the pad toward the entry planes and
// away from the exit planes, and the direction's reciprocal.
struct accel_ray {
    int near_row[3];  // the entry planes are the high ones when the direction's sign bit is set
    int far_row[3];
    float near_origin[3];
    float far_origin[3];
    float inverse[3];
};

static inline void accel_ray_setup(const ray &r, const scene_accel_direction &d, double pad,
                                   accel_ray *q) {
    const double o[3] = {r.origin.x, r.origin.y, r.origin.z};
    for (int axis = 0; axis < 3; axis++) {
        // The entry row is the high one exactly when the component's sign bit is set.
        const double toward = d.near_row[axis] != axis ? -2 * pad : 2 * pad;
        q->near_row[axis] = d.near_row[axis];
        q->far_row[axis] = d.far_row[axis];
        q->inverse[axis] = d.inverse[axis];
        q->near_origin[axis] = static_cast<float>(o[axis] + toward);
        q->far_origin[axis] = static_cast<float>(o[axis] - toward);
    }
}

// The four children's boxes against the ray within [0, limit]: bit k of the result is set
// when child k's box may be met, and enter[k] is where. Every path does the same operations
// in single precision on each child, so all give the same bits; a NaN slab distance never
// narrows the interval (the comparisons keep the other operand).
static inline unsigned accel_boxes_scalar(const scene_accel_node &n, const accel_ray &q,
                                          float limit, float enter[4]) {
    unsigned mask = 0;
    for (int k = 0; k < 4; k++) {
        float tmin = 0;
        float tmax = limit;
        for (int axis = 0; axis < 3; axis++) {
            const float near =
                (n.planes[q.near_row[axis]][k] - q.near_origin[axis]) * q.inverse[axis];
            const float far = (n.planes[q.far_row[axis]][k] - q.far_origin[axis]) * q.inverse[axis];
            tmin = near > tmin ? near : tmin;
            tmax = far < tmax ? far : tmax;
        }
        enter[k] = tmin;
        mask |= (tmin <= tmax ? 1u : 0u) << k;
    }
    return mask;
}

// The ray as the vector box test reads it: each value in all four lanes, each row of planes
// as its byte offset in a node, formed once per search rather than at every node.
#if defined(ACCEL_HAVE_SSE2)
using accel_lanes = __m128;
static inline accel_lanes accel_lanes_all(float v) { return _mm_set1_ps(v); }
#elif defined(ACCEL_HAVE_NEON)
using accel_lanes = float32x4_t;
static inline accel_lanes accel_lanes_all(float v) { return vdupq_n_f32(v); }
#endif

#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
struct accel_ray_lanes {
    accel_lanes near_origin[3];
    accel_lanes far_origin[3];
    accel_lanes inverse[3];
    uint32_t near_offset[3];
    uint32_t far_offset[3];
};

static inline accel_ray_lanes accel_ray_lanes_make(const accel_ray &q) {
    accel_ray_lanes l;
    for (int axis = 0; axis < 3; axis++) {
        l.near_origin[axis] = accel_lanes_all(q.near_origin[axis]);
        l.far_origin[axis] = accel_lanes_all(q.far_origin[axis]);
        l.inverse[axis] = accel_lanes_all(q.inverse[axis]);
        l.near_offset[axis] = static_cast<uint32_t>(q.near_row[axis] * sizeof(float[4]));
        l.far_offset[axis] = static_cast<uint32_t>(q.far_row[axis] * sizeof(float[4]));
    }
    return l;
}

static inline const float *accel_row_at(const scene_accel_node &n, uint32_t offset) {
    return reinterpret_cast<const float *>(reinterpret_cast<const char *>(n.planes) + offset);
}
#endif

#if defined(ACCEL_HAVE_SSE2)
static inline unsigned accel_boxes_vector(const scene_accel_node &n, const accel_ray_lanes &q,
                                          float limit, float enter[4]) {
    __m128 tmin = _mm_setzero_ps();
    __m128 tmax = _mm_set1_ps(limit);
    for (int axis = 0; axis < 3; axis++) {
        const __m128 near = _mm_mul_ps(
            _mm_sub_ps(_mm_load_ps(accel_row_at(n, q.near_offset[axis])), q.near_origin[axis]),
            q.inverse[axis]);
        const __m128 far = _mm_mul_ps(
            _mm_sub_ps(_mm_load_ps(accel_row_at(n, q.far_offset[axis])), q.far_origin[axis]),
            q.inverse[axis]);
        // maxps and minps give their second operand unless the first is greater (less).
        tmin = _mm_max_ps(near, tmin);
        tmax = _mm_min_ps(far, tmax);
    }
    _mm_storeu_ps(enter, tmin);
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmple_ps(tmin, tmax)));
}
#elif defined(ACCEL_HAVE_NEON)
static inline unsigned accel_boxes_vector(const scene_accel_node &n, const accel_ray_lanes &q,
                                          float limit, float enter[4]) {
    float32x4_t tmin = vdupq_n_f32(0);
    float32x4_t tmax = vdupq_n_f32(limit);
    for (int axis = 0; axis < 3; axis++) {
        const float32x4_t near = vmulq_f32(
            vsubq_f32(vld1q_f32(accel_row_at(n, q.near_offset[axis])), q.near_origin[axis]),
            q.inverse[axis]);
        const float32x4_t far =
            vmulq_f32(vsubq_f32(vld1q_f32(accel_row_at(n, q.far_offset[axis])), q.far_origin[axis]),
                      q.inverse[axis]);
        // Compare and select, as the scalar path does (vmaxq would pass a NaN on).
        tmin = vbslq_f32(vcgtq_f32(near, tmin), near, tmin);
        tmax = vbslq_f32(vcltq_f32(far, tmax), far, tmax);
    }
    vst1q_f32(enter, tmin);
    const uint32x4_t bits = {1, 2, 4, 8};
    return vaddvq_u32(vandq_u32(vcleq_f32(tmin, tmax), bits));
}
#endif

// The nearest hit so far: the linear scan's winner among the objects tested, because a
// candidate also wins an equal distance when it comes earlier in the array.
struct accel_best {
    double t;
    uint32_t index;  // ACCEL_NONE while nothing is hit
    float limit;     // t rounded up to single precision; infinity while nothing is hit
};

// accel_round_up(t) for t >= 0 (or NaN), without a branch on the rounding's direction: a
// positive float one step up is its bit pattern plus one, and t rounds to -0 only when it
// is -0 itself, which is never below it.
static inline float accel_round_up_distance(double t) {
    if (!(t >= 0)) {
        return accel_round_up(t);
    }
    const float f = static_cast<float>(t);
    const uint32_t below = static_cast<double>(f) < t ? 1u : 0u;
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) + below);
}

static inline void accel_consider(accel_best *best, double t, uint32_t index) {
    if (t == INTERSECT_MISS) {
        return;
    }
    if (best->index == ACCEL_NONE || t < best->t || (t == best->t && index < best->index)) {
        best->t = t;
        best->index = index;
        best->limit = accel_round_up_distance(t);
    }
}

static inline vec3 accel_leaf_vertex(const scene_accel_unit *table, uint8_t k) {
    return {table[3 * k].coordinate, table[3 * k + 1].coordinate, table[3 * k + 2].coordinate};
}

// object_intersect_triangle on a leaf's triangle: the edges from its vertices, as the routine
// forms them.
static inline double accel_leaf_triangle(const scene_accel_unit *table, const scene_accel_unit &u,
                                         const ray &r) {
    const vec3 v0 = accel_leaf_vertex(table, u.triangle.vertex[0]);
    const vec3 e1 = vec3_sub(accel_leaf_vertex(table, u.triangle.vertex[1]), v0);
    const vec3 e2 = vec3_sub(accel_leaf_vertex(table, u.triangle.vertex[2]), v0);
    return object_intersect_triangle_edges(v0, e1, e2, r);
}

#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
// Two of a leaf's triangles at once, the first in lane 0: lane by lane the operations of
// object_intersect_triangle_edges in its order, with its early exits turned into masks, so
// each lane's distance is the routine's to the bit (a NaN fails every comparison in both).
#if defined(ACCEL_HAVE_SSE2)
using accel_pair = __m128d;
static inline accel_pair accel_pair_of(double lane0, double lane1) {
    return _mm_set_pd(lane1, lane0);
}
static inline accel_pair accel_pair_all(double v) { return _mm_set1_pd(v); }
static inline accel_pair accel_add(accel_pair a, accel_pair b) { return _mm_add_pd(a, b); }
static inline accel_pair accel_sub(accel_pair a, accel_pair b) { return _mm_sub_pd(a, b); }
static inline accel_pair accel_mul(accel_pair a, accel_pair b) { return _mm_mul_pd(a, b); }
static inline accel_pair accel_div(accel_pair a, accel_pair b) { return _mm_div_pd(a, b); }
// Comparisons give all-ones lanes where true; masks combine with and / or / and-not.
static inline accel_pair accel_less(accel_pair a, accel_pair b) { return _mm_cmplt_pd(a, b); }
static inline accel_pair accel_greater(accel_pair a, accel_pair b) { return _mm_cmpgt_pd(a, b); }
static inline accel_pair accel_and(accel_pair a, accel_pair b) { return _mm_and_pd(a, b); }
static inline accel_pair accel_or(accel_pair a, accel_pair b) { return _mm_or_pd(a, b); }
// b where mask is clear, else a
static inline accel_pair accel_select(accel_pair mask, accel_pair a, accel_pair b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
}
static inline void accel_pair_store(double out[2], accel_pair v) { _mm_storeu_pd(out, v); }
#else
using accel_pair = float64x2_t;
static inline accel_pair accel_pair_of(double lane0, double lane1) {
    return vsetq_lane_f64(lane1, vdupq_n_f64(lane0), 1);
}
static inline accel_pair accel_pair_all(double v) { return vdupq_n_f64(v); }
static inline accel_pair accel_add(accel_pair a, accel_pair b) { return vaddq_f64(a, b); }
static inline accel_pair accel_sub(accel_pair a, accel_pair b) { return vsubq_f64(a, b); }
static inline accel_pair accel_mul(accel_pair a, accel_pair b) { return vmulq_f64(a, b); }
static inline accel_pair accel_div(accel_pair a, accel_pair b) { return vdivq_f64(a, b); }
static inline accel_pair accel_less(accel_pair a, accel_pair b) {
    return vreinterpretq_f64_u64(vcltq_f64(a, b));
}
static inline accel_pair accel_greater(accel_pair a, accel_pair b) {
    return vreinterpretq_f64_u64(vcgtq_f64(a, b));
}
static inline accel_pair accel_and(accel_pair a, accel_pair b) {
    return vreinterpretq_f64_u64(vandq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
}
static inline accel_pair accel_or(accel_pair a, accel_pair b) {
    return vreinterpretq_f64_u64(vorrq_u64(vreinterpretq_u64_f64(a), vreinterpretq_u64_f64(b)));
}
static inline accel_pair accel_select(accel_pair mask, accel_pair a, accel_pair b) {
    return vbslq_f64(vreinterpretq_u64_f64(mask), a, b);
}
static inline void accel_pair_store(double out[2], accel_pair v) { vst1q_f64(out, v); }
#endif

// The dot product in vec3_dot's order.
static inline accel_pair accel_dot(const accel_pair a[3], const accel_pair b[3]) {
    return accel_add(accel_add(accel_mul(a[0], b[0]), accel_mul(a[1], b[1])),
                     accel_mul(a[2], b[2]));
}

// The cross product as vec3_cross forms it.
static inline void accel_cross(const accel_pair a[3], const accel_pair b[3], accel_pair out[3]) {
    out[0] = accel_sub(accel_mul(a[1], b[2]), accel_mul(a[2], b[1]));
    out[1] = accel_sub(accel_mul(a[2], b[0]), accel_mul(a[0], b[2]));
    out[2] = accel_sub(accel_mul(a[0], b[1]), accel_mul(a[1], b[0]));
}

// The distances to the leaf's triangles first and second (each INTERSECT_MISS or the
// routine's distance) in t[0] and t[1]. Always inlined: the compiler would otherwise call it
// from the leaf routines, and a call passes the ray and both distances through memory.
[[gnu::always_inline]] static inline void accel_leaf_triangle_pair(const scene_accel_unit *table,
                                                                   const scene_accel_unit &first,
                                                                   const scene_accel_unit &second,
                                                                   const ray &r, double t[2]) {
    accel_pair v[3][3];  // vertex, axis
    for (int k = 0; k < 3; k++) {
        const scene_accel_unit *a = table + 3 * first.triangle.vertex[k];
        const scene_accel_unit *b = table + 3 * second.triangle.vertex[k];
        for (int axis = 0; axis < 3; axis++) {
            v[k][axis] = accel_pair_of(a[axis].coordinate, b[axis].coordinate);
        }
    }
    const accel_pair direction[3] = {accel_pair_all(r.direction.x), accel_pair_all(r.direction.y),
                                     accel_pair_all(r.direction.z)};
    const accel_pair origin[3] = {accel_pair_all(r.origin.x), accel_pair_all(r.origin.y),
                                  accel_pair_all(r.origin.z)};
    accel_pair e1[3], e2[3], t_vec[3];
    for (int axis = 0; axis < 3; axis++) {
        e1[axis] = accel_sub(v[1][axis], v[0][axis]);
        e2[axis] = accel_sub(v[2][axis], v[0][axis]);
        t_vec[axis] = accel_sub(origin[axis], v[0][axis]);
    }
    accel_pair p[3], q[3];
    accel_cross(direction, e1, p);
    const accel_pair det = accel_dot(e2, p);
    const accel_pair inv = accel_div(accel_pair_all(1.0), det);
    accel_cross(t_vec, e2, q);
    const accel_pair u = accel_mul(accel_dot(t_vec, p), inv);
    const accel_pair w = accel_mul(accel_dot(direction, q), inv);  // the routine's v
    const accel_pair distance = accel_mul(accel_dot(e1, q), inv);
    const accel_pair zero = accel_pair_all(0);
    const accel_pair one = accel_pair_all(1);
    const accel_pair epsilon = accel_pair_all(GEOMETRY_EPSILON);
    const accel_pair parallel =
        accel_and(accel_greater(det, accel_pair_all(-GEOMETRY_EPSILON)), accel_less(det, epsilon));
    const accel_pair outside =
        accel_or(accel_or(parallel, accel_or(accel_less(u, zero), accel_greater(u, one))),
                 accel_or(accel_less(w, zero), accel_greater(accel_add(u, w), one)));
    const accel_pair seen = accel_greater(distance, epsilon);
    // Met where seen and not outside.
    const accel_pair met = accel_select(outside, zero, seen);
    accel_pair_store(t, accel_select(met, distance, accel_pair_all(INTERSECT_MISS)));
}

#endif

#if defined(ACCEL_HAVE_AVX2)
// The two-at-a-time test four at a time: lane by lane the same operations in the same order.
// Written out again rather than shared with it: every function it inlines must be compiled for
// AVX2 too, which the baseline paths must never run.
ACCEL_AVX2_INLINE static inline __m256d accel_quad_dot(const __m256d a[3], const __m256d b[3]) {
    return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a[0], b[0]), _mm256_mul_pd(a[1], b[1])),
                         _mm256_mul_pd(a[2], b[2]));
}

ACCEL_AVX2_INLINE static inline void accel_quad_cross(const __m256d a[3], const __m256d b[3],
                                                      __m256d out[3]) {
    out[0] = _mm256_sub_pd(_mm256_mul_pd(a[1], b[2]), _mm256_mul_pd(a[2], b[1]));
    out[1] = _mm256_sub_pd(_mm256_mul_pd(a[2], b[0]), _mm256_mul_pd(a[0], b[2]));
    out[2] = _mm256_sub_pd(_mm256_mul_pd(a[0], b[1]), _mm256_mul_pd(a[1], b[0]));
}

// The distances to the leaf's triangles u[k] ... u[k + 3] in t[0 ... 3]; past the leaf's last
// triangle (units[last]) the lanes repeat it.
ACCEL_AVX2_INLINE static inline void accel_leaf_triangle_quad(const scene_accel_unit *table,
                                                              const scene_accel_unit *u, uint32_t k,
                                                              uint32_t last, const ray &r,
                                                              double t[4]) {
    const scene_accel_unit *units[4] = {&u[k], &u[std::min(k + 1, last)], &u[std::min(k + 2, last)],
                                        &u[std::min(k + 3, last)]};
    __m256d v[3][3];  // vertex, axis
    for (int c = 0; c < 3; c++) {
        const scene_accel_unit *p[4];
        for (int j = 0; j < 4; j++) {
            p[j] = table + 3 * units[j]->triangle.vertex[c];
        }
        for (int axis = 0; axis < 3; axis++) {
            v[c][axis] = _mm256_set_pd(p[3][axis].coordinate, p[2][axis].coordinate,
                                       p[1][axis].coordinate, p[0][axis].coordinate);
        }
    }
    const __m256d direction[3] = {_mm256_set1_pd(r.direction.x), _mm256_set1_pd(r.direction.y),
                                  _mm256_set1_pd(r.direction.z)};
    const __m256d origin[3] = {_mm256_set1_pd(r.origin.x), _mm256_set1_pd(r.origin.y),
                               _mm256_set1_pd(r.origin.z)};
    __m256d e1[3], e2[3], t_vec[3];
    for (int axis = 0; axis < 3; axis++) {
        e1[axis] = _mm256_sub_pd(v[1][axis], v[0][axis]);
        e2[axis] = _mm256_sub_pd(v[2][axis], v[0][axis]);
        t_vec[axis] = _mm256_sub_pd(origin[axis], v[0][axis]);
    }
    __m256d p[3], q[3];
    accel_quad_cross(direction, e1, p);
    const __m256d det = accel_quad_dot(e2, p);
    const __m256d inv = _mm256_div_pd(_mm256_set1_pd(1.0), det);
    accel_quad_cross(t_vec, e2, q);
    const __m256d u_bary = _mm256_mul_pd(accel_quad_dot(t_vec, p), inv);
    const __m256d w = _mm256_mul_pd(accel_quad_dot(direction, q), inv);  // the routine's v
    const __m256d distance = _mm256_mul_pd(accel_quad_dot(e1, q), inv);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d epsilon = _mm256_set1_pd(GEOMETRY_EPSILON);
    // Ordered, non-signalling comparisons: false on a NaN, as the routine's are.
    const __m256d parallel =
        _mm256_and_pd(_mm256_cmp_pd(det, _mm256_set1_pd(-GEOMETRY_EPSILON), _CMP_GT_OQ),
                      _mm256_cmp_pd(det, epsilon, _CMP_LT_OQ));
    const __m256d outside =
        _mm256_or_pd(_mm256_or_pd(parallel, _mm256_or_pd(_mm256_cmp_pd(u_bary, zero, _CMP_LT_OQ),
                                                         _mm256_cmp_pd(u_bary, one, _CMP_GT_OQ))),
                     _mm256_or_pd(_mm256_cmp_pd(w, zero, _CMP_LT_OQ),
                                  _mm256_cmp_pd(_mm256_add_pd(u_bary, w), one, _CMP_GT_OQ)));
    const __m256d met = _mm256_andnot_pd(outside, _mm256_cmp_pd(distance, epsilon, _CMP_GT_OQ));
    _mm256_storeu_pd(t, _mm256_blendv_pd(_mm256_set1_pd(INTERSECT_MISS), distance, met));
}

// The leaf's triangles (units 1 to triangles of the leaf at u) into *best, four at a time.
ACCEL_AVX2 static void accel_leaf_triangles_nearest_avx2(const scene_accel_unit *table,
                                                         const scene_accel_unit *u,
                                                         uint32_t triangles, const ray &r,
                                                         accel_best *best) {
    for (uint32_t k = 1; k <= triangles; k += 4) {
        double t[4];
        accel_leaf_triangle_quad(table, u, k, triangles, r, t);
        for (uint32_t j = 0; j < 4 && k + j <= triangles; j++) {
            accel_consider(best, t[j], u[k + j].triangle.index);
        }
    }
}

// Whether any of the leaf's triangles is met, four at a time.
ACCEL_AVX2 static bool accel_leaf_triangles_any_avx2(const scene_accel_unit *table,
                                                     const scene_accel_unit *u, uint32_t triangles,
                                                     const ray &r) {
    for (uint32_t k = 1; k <= triangles; k += 4) {
        double t[4];
        accel_leaf_triangle_quad(table, u, k, triangles, r, t);
        if (t[0] != INTERSECT_MISS || t[1] != INTERSECT_MISS || t[2] != INTERSECT_MISS ||
            t[3] != INTERSECT_MISS) {
            return true;
        }
    }
    return false;
}
#endif

// Tests every object of the leaf at units[first] into *best, its triangles Width at a time:
// 1, 2 (an odd last one alone) or 4 (the last lanes repeating the last triangle).
template <int Width>
static inline void accel_leaf_nearest(const scene_accel *a, const object *objects, const ray &r,
                                      uint32_t first, accel_best *best) {
    const scene_accel_unit *u = a->units + first;
    const uint32_t triangles = u->header.triangles;
    const uint32_t others = u->header.others;
    const scene_accel_unit *table = u + 1 + triangles + others;
    uint32_t k = 1;
#if defined(ACCEL_HAVE_AVX2)
    if constexpr (Width == 4) {
        if (triangles > 0) {
            accel_leaf_triangles_nearest_avx2(table, u, triangles, r, best);
            k = triangles + 1;
        }
    }
#endif
#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
    if constexpr (Width == 2) {
        for (; k + 1 <= triangles; k += 2) {
            double t[2];
            accel_leaf_triangle_pair(table, u[k], u[k + 1], r, t);
            accel_consider(best, t[0], u[k].triangle.index);
            accel_consider(best, t[1], u[k + 1].triangle.index);
        }
    }
#endif
    for (; k <= triangles; k++) {
        accel_consider(best, accel_leaf_triangle(table, u[k], r), u[k].triangle.index);
    }
    for (; k <= triangles + others; k++) {
        const scene_accel_prim &p = a->prims[u[k].other.prim];
        accel_consider(best, accel_prim_intersect(p, objects, r), p.index);
    }
}

// Whether anything of the leaf at units[first] is met; its triangles as above.
template <int Width>
static inline bool accel_leaf_any(const scene_accel *a, const object *objects, const ray &r,
                                  uint32_t first) {
    const scene_accel_unit *u = a->units + first;
    const uint32_t triangles = u->header.triangles;
    const uint32_t others = u->header.others;
    const scene_accel_unit *table = u + 1 + triangles + others;
    uint32_t k = 1;
#if defined(ACCEL_HAVE_AVX2)
    if constexpr (Width == 4) {
        if (triangles > 0) {
            if (accel_leaf_triangles_any_avx2(table, u, triangles, r)) {
                return true;
            }
            k = triangles + 1;
        }
    }
#endif
#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
    if constexpr (Width == 2) {
        for (; k + 1 <= triangles; k += 2) {
            double t[2];
            accel_leaf_triangle_pair(table, u[k], u[k + 1], r, t);
            if (t[0] != INTERSECT_MISS || t[1] != INTERSECT_MISS) {
                return true;
            }
        }
    }
#endif
    for (; k <= triangles; k++) {
        if (accel_leaf_triangle(table, u[k], r) != INTERSECT_MISS) {
            return true;
        }
    }
    for (; k <= triangles + others; k++) {
        if (accel_prim_intersect(a->prims[u[k].other.prim], objects, r) != INTERSECT_MISS) {
            return true;
        }
    }
    return false;
}

// The kernels of each path: the ray as its box test reads it, the four box tests of a node,
// and how many of a leaf's triangles are tested at a time.
struct accel_scalar_path {
    using prepared = accel_ray;
    static constexpr int width = 1;
    static prepared prepare(const accel_ray &q) { return q; }
    static unsigned boxes(const scene_accel_node &n, const prepared &q, float limit,
                          float enter[4]) {
        return accel_boxes_scalar(n, q, limit, enter);
    }
};

#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
template <int Width>
struct accel_vector_kernels {
    using prepared = accel_ray_lanes;
    static constexpr int width = Width;
    static prepared prepare(const accel_ray &q) { return accel_ray_lanes_make(q); }
    static unsigned boxes(const scene_accel_node &n, const prepared &q, float limit,
                          float enter[4]) {
        return accel_boxes_vector(n, q, limit, enter);
    }
};
using accel_vector_path = accel_vector_kernels<2>;
#endif
#if defined(ACCEL_HAVE_AVX2)
using accel_avx2_path = accel_vector_kernels<4>;
#endif

// f called with the kernels of path (a value of its type), so that one call site serves all.
template <typename F>
static inline auto accel_on_path(int32_t path, F &&f) {
#if defined(ACCEL_HAVE_AVX2)
    if (path == ACCEL_PATH_AVX2) {
        return f(accel_avx2_path{});
    }
#endif
#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
    if (path == ACCEL_PATH_VECTOR) {
        return f(accel_vector_path{});
    }
#endif
    return f(accel_scalar_path{});
}

// A child postponed by the nearest-hit search: an inner node (count 0) or a leaf.
struct accel_stack_entry {
    uint32_t child;
    uint32_t count;
    float enter;
};

template <typename Path>
static void accel_tree_nearest(const scene_accel *a, const object *objects, const ray &r,
                               const typename Path::prepared &q, uint32_t node,
                               accel_best *result) {
    accel_best best = *result;
    accel_stack_entry stack[ACCEL_STACK_SIZE];
    int top = 0;
    for (;;) {
        const scene_accel_node &n = a->nodes[node];
        float enter[4];
        unsigned mask = Path::boxes(n, q, best.limit, enter);
        // The children met, nearest entry first.
        int order[4];
        int met = 0;
        for (; mask != 0; mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            int at = met++;
            while (at > 0 && enter[order[at - 1]] > enter[k]) {
                order[at] = order[at - 1];
                at--;
            }
            order[at] = k;
        }
        // The farther ones wait on the stack, the nearest of them on top; a nearest leaf is
        // tested at once and a nearest inner node is visited next.
        for (int i = met - 1; i >= 1; i--) {
            const int k = order[i];
            stack[top++] = {n.child[k], n.count[k], enter[k]};
        }
        if (met > 0) {
            const int k = order[0];
            if (n.count[k] == 0) {
                node = n.child[k];
                continue;
            }
            accel_leaf_nearest<Path::width>(a, objects, r, n.child[k], &best);
        }
        // Next: the nearest postponed child that may still hold a hit. Boxes entered beyond
        // the best distance cannot hold a nearer hit; one entered exactly at it may hold an
        // equal one of a lower index, so it is still visited.
        node = ACCEL_NONE;
        while (top > 0) {
            const accel_stack_entry e = stack[--top];
            if (best.index != ACCEL_NONE && e.enter > best.t) {
                continue;
            }
            if (e.count == 0) {
                node = e.child;
                break;
            }
            accel_leaf_nearest<Path::width>(a, objects, r, e.child, &best);
        }
        if (node == ACCEL_NONE) {
            break;
        }
    }
    *result = best;
}

template <typename Path>
static bool accel_tree_any(const scene_accel *a, const object *objects, const ray &r,
                           const typename Path::prepared &q, uint32_t node) {
    const float limit = std::numeric_limits<float>::infinity();
    uint32_t stack[ACCEL_STACK_SIZE];
    int top = 0;
    stack[top++] = node;
    while (top > 0) {
        const scene_accel_node &n = a->nodes[stack[--top]];
        float enter[4];
        for (unsigned mask = Path::boxes(n, q, limit, enter); mask != 0; mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            if (n.count[k] > 0) {
                if (accel_leaf_any<Path::width>(a, objects, r, n.child[k])) {
                    return true;
                }
            } else {
                stack[top++] = n.child[k];
            }
        }
    }
    return false;
}

// The shadow search through the grid of d: the boxes listed in the cell of the ray's origin,
// and the leaves met; false at once when the origin's projection lies outside every leaf's.
// The cell of the projection (pu, pv), or ACCEL_NONE when the projection lies outside every
// entry's span or the cell lists nothing, so that nothing bounded can be met.
static inline uint32_t accel_grid_find(const scene_accel_grid &g, double pu, double pv) {
    if (!(pu >= g.low_u && pu <= g.high_u && pv >= g.low_v && pv <= g.high_v)) {
        return ACCEL_NONE;
    }
    const uint32_t cell = accel_grid_cell(pv, g.low_v, g.scale_v, g.cells_v) * g.cells_u +
                          accel_grid_cell(pu, g.low_u, g.scale_u, g.cells_u);
    return g.first[cell] != g.first[cell + 1] ? cell : ACCEL_NONE;
}

template <typename Path>
static bool accel_grid_any(const scene_accel *a, const object *objects, const ray &r,
                           const scene_accel_direction &d, double pad) {
    const scene_accel_grid &g = *d.grid;
    const uint32_t cell = accel_grid_find(g, vec3_dot(r.origin, g.u), vec3_dot(r.origin, g.v));
    if (cell == ACCEL_NONE) {
        return false;
    }
    accel_ray ray_q;
    accel_ray_setup(r, d, pad, &ray_q);
    const typename Path::prepared q = Path::prepare(ray_q);
    const float limit = std::numeric_limits<float>::infinity();
    for (uint32_t i = g.first[cell]; i < g.first[cell + 1]; i++) {
        const scene_accel_node &group = g.groups[i];
        float enter[4];
        for (unsigned mask = Path::boxes(group, q, limit, enter); mask != 0; mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            if (group.count[k] > 0 ? accel_leaf_any<Path::width>(a, objects, r, group.child[k])
                                   : accel_tree_any<Path>(a, objects, r, q, group.child[k])) {
                return true;
            }
        }
    }
    return false;
}

// Whether two points are the same bit for bit (so -0 and 0 differ, as they may in a ray).
static inline bool accel_same_point(vec3 p, vec3 q) {
    return std::bit_cast<uint64_t>(p.x) == std::bit_cast<uint64_t>(q.x) &&
           std::bit_cast<uint64_t>(p.y) == std::bit_cast<uint64_t>(q.y) &&
           std::bit_cast<uint64_t>(p.z) == std::bit_cast<uint64_t>(q.z);
}

// The nearest-hit search through the grid from the ray's origin, for a ray whose direction
// has the positive depth along the grid's w given: the boxes listed in the ray's cell within
// the running limit, and the leaves met; nothing when the ray's projection lies outside every
// leaf's.
template <typename Path>
static void accel_grid_nearest(const scene_accel *a, const object *objects, const ray &r,
                               const scene_accel_direction &d, double pad, double depth,
                               accel_best *result) {
    const scene_accel_grid &g = *a->from;
    const uint32_t cell =
        accel_grid_find(g, vec3_dot(r.direction, g.u) / depth, vec3_dot(r.direction, g.v) / depth);
    if (cell == ACCEL_NONE) {
        return;
    }
    accel_ray ray_q;
    accel_ray_setup(r, d, pad, &ray_q);
    const typename Path::prepared q = Path::prepare(ray_q);
    accel_best best = *result;
    for (uint32_t i = g.first[cell]; i < g.first[cell + 1]; i++) {
        const scene_accel_node &group = g.groups[i];
        float enter[4];
        for (unsigned mask = Path::boxes(group, q, best.limit, enter); mask != 0;
             mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            if (group.count[k] > 0) {
                accel_leaf_nearest<Path::width>(a, objects, r, group.child[k], &best);
            } else {
                accel_tree_nearest<Path>(a, objects, r, q, group.child[k], &best);
            }
        }
    }
    *result = best;
}

int scene_accel_intersect(const scene_accel *a, const object *objects, const ray &r, hit *h) {
    if (a->hooks != nullptr) {
        return a->hooks->intersect(a->hooks->context, a, objects, r, h);
    }
    return scene_accel_search_nearest(a, objects, r, h);
}

int scene_accel_occluded(const scene_accel *a, const object *objects, const ray &r) {
    if (a->hooks != nullptr) {
        return a->hooks->occluded(a->hooks->context, a, objects, r);
    }
    return scene_accel_search_any(a, objects, r);
}

int scene_accel_occluded_along(const scene_accel *a, const object *objects, const ray &r,
                               const scene_accel_direction &d) {
    if (a->hooks != nullptr) {
        return a->hooks->occluded(a->hooks->context, a, objects, r);
    }
    return scene_accel_search_any_along(a, objects, r, d);
}

int scene_accel_search_nearest(const scene_accel *a, const object *objects, const ray &r, hit *h) {
    const scene_accel_direction d = scene_accel_direction_prepare(r.direction);
    const double pad = accel_ray_pad(a, r, d);
    if (pad == 0) {
        return scene_intersect(objects, a->object_count, r, h);
    }
    accel_best best = {INTERSECT_MISS, ACCEL_NONE, std::numeric_limits<float>::infinity()};
    // A ray from the grid's origin has the pad the grid was built with. The depth is written
    // in the test and again for the search; the compiler forms it once (a select forming it
    // ahead of the test was 1 % slower).
    const scene_accel_grid *from = a->from;
    if (from != nullptr && accel_same_point(r.origin, from->origin) &&
        vec3_dot(r.direction, from->w) > 0) {
        const double depth = vec3_dot(r.direction, from->w);
        accel_on_path(a->path, [&](auto path) {
            accel_grid_nearest<decltype(path)>(a, objects, r, d, pad, depth, &best);
        });
    } else if (a->nodes != nullptr && !accel_ray_clear(a, r, pad)) {
        accel_ray q;
        accel_ray_setup(r, d, pad, &q);
        accel_on_path(a->path, [&](auto path) {
            using Path = decltype(path);
            accel_tree_nearest<Path>(a, objects, r, Path::prepare(q), 0, &best);
        });
    }
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        const scene_accel_prim &p = a->unbounded[k];
        accel_consider(&best, accel_prim_intersect(p, objects, r), p.index);
    }
    if (best.index == ACCEL_NONE) {
        return 0;
    }
    const object &nearest = objects[best.index];
    h->object = &nearest;
    h->point = ray_point_at(r, best.t);
    h->normal = object_normal(nearest, h->point);
    return 1;
}

int scene_accel_search_any_along(const scene_accel *a, const object *objects, const ray &r,
                                 const scene_accel_direction &d) {
    int blocked = 0;
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        if (accel_prim_intersect(a->unbounded[k], objects, r) != INTERSECT_MISS) {
            blocked = 1;
        }
    }
    if (blocked || a->nodes == nullptr) {
        return blocked;
    }
    const double pad = accel_ray_pad(a, r, d);
    if (pad == 0) {
        // Every leaf in turn.
        for (uint32_t i = 0; i < a->node_count; i++) {
            for (int k = 0; k < 4; k++) {
                if (a->nodes[i].count[k] > 0 &&
                    accel_leaf_any<1>(a, objects, r, a->nodes[i].child[k])) {
                    return 1;
                }
            }
        }
        return 0;
    }
    // A grid rules out more rays than the bounding sphere, and as cheaply.
    if (d.grid != nullptr && pad <= d.grid->pad) {
        return accel_on_path(
                   a->path,
                   [&](auto path) { return accel_grid_any<decltype(path)>(a, objects, r, d, pad); })
                   ? 1
                   : 0;
    }
    if (accel_ray_clear(a, r, pad)) {
        return 0;
    }
    accel_ray q;
    accel_ray_setup(r, d, pad, &q);
    return accel_on_path(a->path,
                         [&](auto path) {
                             using Path = decltype(path);
                             return accel_tree_any<Path>(a, objects, r, Path::prepare(q), 0);
                         })
               ? 1
               : 0;
}

int scene_accel_search_any(const scene_accel *a, const object *objects, const ray &r) {
    return scene_accel_search_any_along(a, objects, r, scene_accel_direction_prepare(r.direction));
}
