#include "geometry/accel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "geometry/intersect.h"

// Every box is widened, per ray, by ACCEL_PAD_RELATIVE * (the origin's largest coordinate
// magnitude + the scene's extent) + ACCEL_PAD_ABSOLUTE. The distance routines' rounding moves
// a reported hit point off its object by far less: about sqrt(eps) times the origin's
// distance for a sphere met at a grazing angle (the square root of a cancelling difference),
// a few eps times it for the others. So no hit can fall outside its padded box.
constexpr double ACCEL_PAD_RELATIVE = 4e-6;
constexpr double ACCEL_PAD_ABSOLUTE = 1e-9;

// The sphere routine assumes a unit direction; a ray whose squared length is further than
// this from 1 (or not a number) has hits that need not lie on the sphere, and is searched by
// the linear scan instead.
constexpr double ACCEL_UNIT_TOLERANCE = 1e-14;

// Beyond this magnitude a box's area or a centre could overflow: such an object is unbounded.
constexpr double ACCEL_COORDINATE_LIMIT = 1e30;

// A triangle's distance error grows with |V1 - V0| |V2 - V0| / det, and det may be as small
// as the routine's 0.00001; above this product of edge lengths the error could exceed the
// padding, so such a triangle is unbounded.
constexpr double ACCEL_TRIANGLE_EDGE_PRODUCT_LIMIT = 1024;

// Surface area heuristic: the cost of one box test and of one object test.
constexpr double ACCEL_COST_TRAVERSE = 1.0;
constexpr double ACCEL_COST_INTERSECT = 1.0;
constexpr uint32_t ACCEL_LEAF_MAX = 8;

// From this depth on every split is a median split, which halves the count, so the tree is at
// most ACCEL_SAH_DEPTH_LIMIT + 32 levels deep and a fixed traversal stack always suffices.
constexpr int ACCEL_SAH_DEPTH_LIMIT = 48;
constexpr int ACCEL_STACK_SIZE = 96;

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

static double accel_axis(vec3 v, int axis) {
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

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

// object_intersect(objects[p.index], r), with the plane, sphere, box and triangle kernels
// called on the prepared values, without the walk through the object's shape pointer.
static inline double accel_prim_intersect(const scene_accel_prim &p, const object *objects, ray r) {
    switch (p.type) {
        case OBJECT_TRIANGLE:
            return object_intersect_triangle_edges(p.triangle.v0, p.triangle.e1, p.triangle.e2, r);
        case OBJECT_SPHERE:
            return object_intersect_sphere_at(p.sphere.centre, p.sphere.radius2, r);
        case OBJECT_BOX:
            return object_intersect_slabs(p.box.lo, p.box.hi, r);
        case OBJECT_PLANE:
            return object_intersect_plane(p.plane.normal, p.plane.point, r);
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

static float accel_round_down(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity())
                                      : f;
}

static float accel_round_up(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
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

struct accel_builder {
    std::vector<accel_build_item> items;
    std::vector<scene_accel_node> nodes;
};

// Builds the subtree over the range and returns its node's index.
static uint32_t accel_build_node(accel_builder *ab, const accel_range &r, int depth) {
    const uint32_t node = static_cast<uint32_t>(ab->nodes.size());
    ab->nodes.push_back({});
    for (int axis = 0; axis < 3; axis++) {
        ab->nodes[node].bounds[axis] = r.bounds.lo[axis];
        ab->nodes[node].bounds[3 + axis] = r.bounds.hi[axis];
    }
    const uint32_t n = r.end - r.begin;
    accel_range left = {};
    accel_range right = {};
    bool split = false;
    if (n > 1 && depth < ACCEL_SAH_DEPTH_LIMIT && accel_fbox_area(r.bounds) > 0) {
        const accel_split s = accel_find_split(ab->items, r);
        if (s.axis >= 0 && (n > ACCEL_LEAF_MAX || s.cost < ACCEL_COST_INTERSECT * n)) {
            accel_partition(
                ab->items, r,
                [&s](const accel_build_item &item) { return accel_bin_of(item, s) <= s.bin; },
                &left, &right);
            split = true;
        }
    }
    if (!split && n > ACCEL_LEAF_MAX) {
        // Too deep, no area, or every centre at one point: halve along the centres' widest
        // axis, ties broken by the object's index, so the halves do not depend on the order
        // the items came in.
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
        const auto first = ab->items.begin();
        std::nth_element(first + r.begin, first + r.begin + n / 2, first + r.end, below);
        const accel_build_item middle = ab->items[r.begin + n / 2];
        accel_partition(
            ab->items, r, [&](const accel_build_item &item) { return below(item, middle); },
            &left, &right);
        split = true;
    }

    if (!split) {
        ab->nodes[node].index = r.begin;
        ab->nodes[node].count = n;
        return node;
    }
    accel_build_node(ab, left, depth + 1);
    const uint32_t second = accel_build_node(ab, right, depth + 1);
    ab->nodes[node].index = second;
    ab->nodes[node].count = 0;
    return node;
}

scene_accel *scene_accel_build(const object *objects, uint32_t count) {
    accel_builder ab;
    std::vector<scene_accel_prim> unbounded;
    accel_bounds all = accel_bounds_empty();
    ab.items.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        accel_bounds b;
        if (!accel_object_bounds(objects[i], &b)) {
            unbounded.push_back(accel_prim_make(objects[i], i));
            continue;
        }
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
    a->unbounded_count = static_cast<uint32_t>(unbounded.size());
    if (!unbounded.empty()) {
        a->unbounded = new scene_accel_prim[unbounded.size()];
        std::copy(unbounded.begin(), unbounded.end(), a->unbounded);
    }
    if (!ab.items.empty()) {
        const uint32_t n = static_cast<uint32_t>(ab.items.size());
        accel_range root = {0, n, accel_fbox_empty(), accel_fbox_empty()};
        for (const accel_build_item &item : ab.items) {
            accel_range_add(&root, item);
        }
        accel_build_node(&ab, root, 0);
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
        a->node_count = static_cast<uint32_t>(ab.nodes.size());
        a->nodes = new scene_accel_node[ab.nodes.size()];
        std::copy(ab.nodes.begin(), ab.nodes.end(), a->nodes);
        ab.nodes = {};
        a->prim_count = n;
        a->prims = new scene_accel_prim[n];
        for (uint32_t i = 0; i < n; i++) {
            a->prims[i] = accel_prim_make(objects[ab.items[i].index], ab.items[i].index);
        }
    }
    return a;
}

void scene_accel_free(scene_accel *a) {
    if (a == nullptr) {
        return;
    }
    delete[] a->nodes;
    delete[] a->prims;
    delete[] a->unbounded;
    delete a;
}

void scene_accel_attach(scene *s) {
    s->accel = scene_accel_build(s->objects, s->object_count);
}

void scene_accel_detach(scene *s) {
    scene_accel_free(s->accel);
    s->accel = nullptr;
}

// A ray prepared for box tests: the entry planes are measured from the origin moved by the
// pad toward the box, the exit planes from the origin moved away from it, so each box is
// tested as if widened by the pad on every side at no cost per box.
struct accel_ray {
    double near_origin[3];
    double far_origin[3];
    double inverse[3];
    int near_slot[3];  // the entry plane's element of a node's bounds: the high side when the
    int far_slot[3];   // direction's sign bit is set
};

// The ray's pad, or 0 when the ray must go to the linear scan: a direction that is not of
// unit length or an origin that is not finite.
static double accel_ray_pad(const scene_accel *a, ray r) {
    const double length2 = vec3_dot(r.direction, r.direction);
    if (!(std::fabs(length2 - 1) <= ACCEL_UNIT_TOLERANCE)) {
        return 0;
    }
    const double reach =
        std::max({std::fabs(r.origin.x), std::fabs(r.origin.y), std::fabs(r.origin.z)});
    const double pad = ACCEL_PAD_RELATIVE * (reach + a->extent) + ACCEL_PAD_ABSOLUTE;
    return pad <= ACCEL_COORDINATE_LIMIT ? pad : 0;
}

// Whether the ray, from its origin on, stays clear of the bounding sphere widened by twice
// the pad (more than the padded boxes' corners reach), with room for the rounding of the
// squared distances: then no bounded object can be hit, and the tree is skipped.
static bool accel_ray_clear(const scene_accel *a, ray r, double pad) {
    const vec3 l = vec3_sub(a->centre, r.origin);
    const double l2 = vec3_dot(l, l);
    const double tca = vec3_dot(r.direction, l);
    const double reach = a->radius + 2 * pad;
    const double miss2 = tca < 0 ? l2 : l2 - tca * tca;  // the squared nearest distance
    return miss2 > reach * reach + 1e-12 * l2;
}

static void accel_ray_setup(ray r, double pad, accel_ray *q) {
    const double o[3] = {r.origin.x, r.origin.y, r.origin.z};
    const double d[3] = {r.direction.x, r.direction.y, r.direction.z};
    for (int axis = 0; axis < 3; axis++) {
        const bool negative = std::signbit(d[axis]);
        q->near_slot[axis] = negative ? 3 + axis : axis;
        q->far_slot[axis] = negative ? axis : 3 + axis;
        q->inverse[axis] = 1.0 / d[axis];
        const double toward = negative ? -pad : pad;
        q->near_origin[axis] = o[axis] + toward;
        q->far_origin[axis] = o[axis] - toward;
    }
}

// Whether the ray meets the padded box of n somewhere in [0, limit]; *enter is where. A box
// plane that the ray lies in gives NaN, which the comparisons ignore: the box is kept.
static inline bool accel_node_enter(const scene_accel_node &n, const accel_ray &q, double limit,
                                    double *enter) {
    double tmin = 0;
    double tmax = limit;
    for (int axis = 0; axis < 3; axis++) {
        const double near = (n.bounds[q.near_slot[axis]] - q.near_origin[axis]) * q.inverse[axis];
        const double far = (n.bounds[q.far_slot[axis]] - q.far_origin[axis]) * q.inverse[axis];
        tmin = near > tmin ? near : tmin;
        tmax = far < tmax ? far : tmax;
    }
    *enter = tmin;
    return tmin <= tmax;
}

// The nearest hit so far: the linear scan's winner among the objects tested, because a
// candidate also wins an equal distance when it comes earlier in the array.
struct accel_best {
    double t;
    uint32_t index;  // ACCEL_NONE while nothing is hit
};

static inline void accel_consider(accel_best *best, double t, uint32_t index) {
    if (t == INTERSECT_MISS) {
        return;
    }
    if (best->index == ACCEL_NONE || t < best->t || (t == best->t && index < best->index)) {
        best->t = t;
        best->index = index;
    }
}

// Boxes entered beyond the limit cannot hold a nearer hit; one entered exactly at it may hold
// an equal one of a lower index, so it is still visited.
static inline double accel_limit(const accel_best &best) {
    return best.index == ACCEL_NONE ? std::numeric_limits<double>::infinity() : best.t;
}

struct accel_stack_entry {
    uint32_t node;
    double enter;
};

int scene_accel_intersect(const scene_accel *a, const object *objects, ray r, hit *h) {
    if (a->hooks != nullptr) {
        return a->hooks->intersect(a->hooks->context, a, objects, r, h);
    }
    return scene_accel_search_nearest(a, objects, r, h);
}

int scene_accel_occluded(const scene_accel *a, const object *objects, ray r) {
    if (a->hooks != nullptr) {
        return a->hooks->occluded(a->hooks->context, a, objects, r);
    }
    return scene_accel_search_any(a, objects, r);
}

int scene_accel_search_nearest(const scene_accel *a, const object *objects, ray r, hit *h) {
    const double pad = accel_ray_pad(a, r);
    if (pad == 0) {
        return scene_intersect(objects, a->object_count, r, h);
    }
    accel_best best = {INTERSECT_MISS, ACCEL_NONE};
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        const scene_accel_prim &p = a->unbounded[k];
        accel_consider(&best, accel_prim_intersect(p, objects, r), p.index);
    }
    accel_ray q;
    double enter = 0;
    if (a->nodes != nullptr && !accel_ray_clear(a, r, pad) && (accel_ray_setup(r, pad, &q), true) &&
        accel_node_enter(a->nodes[0], q, accel_limit(best), &enter)) {
        accel_stack_entry stack[ACCEL_STACK_SIZE];
        int top = 0;
        uint32_t node = 0;
        for (;;) {
            const scene_accel_node &n = a->nodes[node];
            if (n.count > 0) {
                for (uint32_t k = n.index; k < n.index + n.count; k++) {
                    const scene_accel_prim &p = a->prims[k];
                    accel_consider(&best, accel_prim_intersect(p, objects, r), p.index);
                }
            } else {
                const double limit = accel_limit(best);
                uint32_t near = node + 1;
                uint32_t far = n.index;
                double near_enter = 0;
                double far_enter = 0;
                const bool near_hit = accel_node_enter(a->nodes[near], q, limit, &near_enter);
                const bool far_hit = accel_node_enter(a->nodes[far], q, limit, &far_enter);
                if (near_hit && far_hit) {
                    if (far_enter < near_enter) {
                        std::swap(near, far);
                        std::swap(near_enter, far_enter);
                    }
                    stack[top++] = {far, far_enter};
                    node = near;
                    continue;
                }
                if (near_hit || far_hit) {
                    node = near_hit ? near : far;
                    continue;
                }
            }
            // Next: the nearest postponed box that may still hold a hit.
            const double limit = accel_limit(best);
            while (top > 0 && stack[top - 1].enter > limit) {
                top--;
            }
            if (top == 0) {
                break;
            }
            node = stack[--top].node;
        }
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

int scene_accel_search_any(const scene_accel *a, const object *objects, ray r) {
    int blocked = 0;
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        if (accel_prim_intersect(a->unbounded[k], objects, r) != INTERSECT_MISS) {
            blocked = 1;
        }
    }
    if (blocked || a->nodes == nullptr) {
        return blocked;
    }
    const double pad = accel_ray_pad(a, r);
    if (pad == 0) {
        for (uint32_t k = 0; k < a->prim_count; k++) {
            if (accel_prim_intersect(a->prims[k], objects, r) != INTERSECT_MISS) {
                return 1;
            }
        }
        return 0;
    }
    if (accel_ray_clear(a, r, pad)) {
        return 0;
    }
    accel_ray q;
    accel_ray_setup(r, pad, &q);
    const double limit = std::numeric_limits<double>::infinity();
    double enter = 0;
    if (!accel_node_enter(a->nodes[0], q, limit, &enter)) {
        return 0;
    }
    uint32_t stack[ACCEL_STACK_SIZE];
    int top = 0;
    uint32_t node = 0;
    for (;;) {
        const scene_accel_node &n = a->nodes[node];
        if (n.count > 0) {
            for (uint32_t k = n.index; k < n.index + n.count; k++) {
                if (accel_prim_intersect(a->prims[k], objects, r) != INTERSECT_MISS) {
                    return 1;
                }
            }
        } else {
            const uint32_t first = node + 1;
            const uint32_t second = n.index;
            const bool first_hit = accel_node_enter(a->nodes[first], q, limit, &enter);
            const bool second_hit = accel_node_enter(a->nodes[second], q, limit, &enter);
            if (first_hit && second_hit) {
                stack[top++] = second;
                node = first;
                continue;
            }
            if (first_hit || second_hit) {
                node = first_hit ? first : second;
                continue;
            }
        }
        if (top == 0) {
            return 0;
        }
        node = stack[--top];
    }
}
