// The search structure's objects: the box that holds each one's hits (or none: unbounded),
// the record the searches test it by, and the test itself.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "geometry/accel/layout.h"
#include "geometry/intersect.h"

struct accel_bounds {
    double lo[3];
    double hi[3];
};

static inline accel_bounds accel_bounds_empty() {
    const double inf = std::numeric_limits<double>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
}

static inline void accel_bounds_merge(accel_bounds *b, const accel_bounds &other) {
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::min(b->lo[axis], other.lo[axis]);
        b->hi[axis] = std::max(b->hi[axis], other.hi[axis]);
    }
}

static inline double accel_axis(vec3 v, int axis) {
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// The box that holds every hit the object's distance routine can report; false when the
// object is unbounded ("Unbounded objects" in accel.h).
bool accel_object_bounds(const object &o, accel_bounds *b);

// The record the searches test o by; see scene_accel_prim.
scene_accel_prim accel_prim_make(const object &o, uint32_t index);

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
