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
constexpr double ACCEL_COORDINATE_LIMIT = 1e100;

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

static double accel_bounds_area(const accel_bounds &b) {
    const double dx = b.hi[0] - b.lo[0];
    const double dy = b.hi[1] - b.lo[1];
    const double dz = b.hi[2] - b.lo[2];
    return 2 * (dx * dy + dy * dz + dz * dx);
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
    const double nx = std::fabs(n.x), ny = std::fabs(n.y), nz = std::fabs(n.z);
    const int drop = (nx >= ny && nx >= nz) ? 0 : (ny >= nz ? 1 : 2);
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

struct accel_build_item {
    accel_bounds bounds;
    double centre[3];
    uint32_t index;
};

struct accel_builder {
    std::vector<accel_build_item> items;
    std::vector<scene_accel_node> nodes;
    std::vector<double> right_area;  // scratch of the split sweep
};

static void accel_sort(accel_builder *ab, uint32_t begin, uint32_t end, int axis) {
    std::sort(ab->items.begin() + begin, ab->items.begin() + end,
              [axis](const accel_build_item &p, const accel_build_item &q) {
                  if (p.centre[axis] != q.centre[axis]) {
                      return p.centre[axis] < q.centre[axis];
                  }
                  return p.index < q.index;
              });
}

// Builds the subtree over items[begin, end) and returns its node's index.
static uint32_t accel_build_node(accel_builder *ab, uint32_t begin, uint32_t end, int depth) {
    const uint32_t node = static_cast<uint32_t>(ab->nodes.size());
    ab->nodes.push_back({});
    accel_bounds bounds = accel_bounds_empty();
    accel_bounds centres = accel_bounds_empty();
    for (uint32_t i = begin; i < end; i++) {
        const accel_build_item &item = ab->items[i];
        accel_bounds_merge(&bounds, item.bounds);
        accel_bounds_add(&centres, {item.centre[0], item.centre[1], item.centre[2]});
    }
    for (int axis = 0; axis < 3; axis++) {
        ab->nodes[node].bounds[axis] = bounds.lo[axis];
        ab->nodes[node].bounds[3 + axis] = bounds.hi[axis];
    }
    const uint32_t n = end - begin;
    const double area = accel_bounds_area(bounds);

    int best_axis = -1;
    uint32_t best_split = 0;
    double best_cost = std::numeric_limits<double>::infinity();
    if (n > 1 && depth < ACCEL_SAH_DEPTH_LIMIT && area > 0) {
        for (int axis = 0; axis < 3; axis++) {
            accel_sort(ab, begin, end, axis);
            accel_bounds right = accel_bounds_empty();
            for (uint32_t i = end; i > begin + 1; i--) {
                accel_bounds_merge(&right, ab->items[i - 1].bounds);
                ab->right_area[i - 1] = accel_bounds_area(right);
            }
            accel_bounds left = accel_bounds_empty();
            for (uint32_t s = 1; s < n; s++) {
                accel_bounds_merge(&left, ab->items[begin + s - 1].bounds);
                const double cost =
                    ACCEL_COST_TRAVERSE +
                    ACCEL_COST_INTERSECT *
                        (accel_bounds_area(left) * s + ab->right_area[begin + s] * (n - s)) / area;
                if (cost < best_cost) {
                    best_cost = cost;
                    best_axis = axis;
                    best_split = s;
                }
            }
        }
        if (n <= ACCEL_LEAF_MAX && best_cost >= ACCEL_COST_INTERSECT * n) {
            best_axis = -1;
        } else if (best_axis != 2) {
            accel_sort(ab, begin, end, best_axis);
        }
    } else if (n > ACCEL_LEAF_MAX) {
        // Too deep, or every object at one point: halve along the centres' widest axis.
        best_axis = 0;
        for (int axis = 1; axis < 3; axis++) {
            if (centres.hi[axis] - centres.lo[axis] >
                centres.hi[best_axis] - centres.lo[best_axis]) {
                best_axis = axis;
            }
        }
        accel_sort(ab, begin, end, best_axis);
        best_split = n / 2;
    }

    if (best_axis < 0) {
        ab->nodes[node].index = begin;
        ab->nodes[node].count = n;
        return node;
    }
    accel_build_node(ab, begin, begin + best_split, depth + 1);
    const uint32_t second = accel_build_node(ab, begin + best_split, end, depth + 1);
    ab->nodes[node].index = second;
    ab->nodes[node].count = 0;
    return node;
}

scene_accel *scene_accel_build(const object *objects, uint32_t count) {
    accel_builder ab;
    std::vector<scene_accel_prim> unbounded;
    double extent = 0;
    for (uint32_t i = 0; i < count; i++) {
        accel_build_item item = {};
        if (!accel_object_bounds(objects[i], &item.bounds)) {
            unbounded.push_back(accel_prim_make(objects[i], i));
            continue;
        }
        for (int axis = 0; axis < 3; axis++) {
            item.centre[axis] = item.bounds.lo[axis] * 0.5 + item.bounds.hi[axis] * 0.5;
            extent = std::max(
                {extent, std::fabs(item.bounds.lo[axis]), std::fabs(item.bounds.hi[axis])});
        }
        item.index = i;
        ab.items.push_back(item);
    }

    scene_accel *a = new scene_accel{};
    a->object_count = count;
    a->extent = extent;
    a->unbounded_count = static_cast<uint32_t>(unbounded.size());
    if (!unbounded.empty()) {
        a->unbounded = new scene_accel_prim[unbounded.size()];
        std::copy(unbounded.begin(), unbounded.end(), a->unbounded);
    }
    if (!ab.items.empty()) {
        const uint32_t n = static_cast<uint32_t>(ab.items.size());
        ab.right_area.resize(n);
        accel_build_node(&ab, 0, n, 0);
        accel_bounds all = accel_bounds_empty();
        for (const accel_build_item &item : ab.items) {
            accel_bounds_merge(&all, item.bounds);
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

int scene_accel_occluded(const scene_accel *a, const object *objects, ray r) {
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
