// The portable kernels, for every processor: the ray as the box tests read it, the four boxes
// of a node one after the other, and one triangle of a leaf.
#pragma once

#include <cstdint>

#include "geometry/accel/layout.h"
#include "geometry/intersect.h"

// A ray prepared for the single-precision box tests: per axis, the row of the entry and of
// the exit planes, the origin moved by twice the pad toward the entry planes and away from the
// exit planes, and the direction's reciprocal.
struct accel_ray {
    int near_row[3];  // the entry planes are the high ones when the direction's sign bit is set
    int far_row[3];
    float near_origin[3];
    float far_origin[3];
    float inverse[3];
};

// The 2-pad shift of the origin, rounded to single precision: serves "Single-precision boxes"
// in accel.h.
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
// narrows the interval (the comparisons keep the other operand): serves "Single-precision
// boxes" in accel.h.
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
