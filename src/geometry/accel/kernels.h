// The search kernels as the walks use them: the ray's preparation, the leaf test (one body for
// both searches), and each path's traits with the one dispatch over them. The searches' states
// are in state.h, each instruction set's kernels in their own file (portable.h, vector.h,
// avx2.cpp; isa.h says which this build has).
#pragma once

#include <cmath>
#include <cstdint>

#include "geometry/accel.h"
#include "geometry/accel/avx2.h"
#include "geometry/accel/isa.h"
#include "geometry/accel/layout.h"
#include "geometry/accel/portable.h"
#include "geometry/accel/prims.h"
#include "geometry/accel/state.h"
#include "geometry/accel/vector.h"
#include "geometry/intersect.h"

// Whether the direction's squared length is within ACCEL_UNIT_TOLERANCE of 1: the one test of
// "Rays outside the fast path" and "Rays in groups" in accel.h.
static inline bool accel_unit_length(vec3 direction) {
    const double length2 = vec3_dot(direction, direction);
    return std::fabs(length2 - 1) <= ACCEL_UNIT_TOLERANCE;
}

// scene_accel_direction_prepare, inlined into the searches that prepare each ray.
static inline scene_accel_direction accel_direction_prepare(vec3 direction) {
    scene_accel_direction q;
    q.direction = direction;
    q.grid = nullptr;
    q.unit = accel_unit_length(direction);
    const double d[3] = {direction.x, direction.y, direction.z};
    for (int axis = 0; axis < 3; axis++) {
        const bool negative = std::signbit(d[axis]);
        q.near_row[axis] = negative ? 3 + axis : axis;
        q.far_row[axis] = negative ? axis : 3 + axis;
        q.inverse[axis] = static_cast<float>(1.0 / d[axis]);
    }
    return q;
}

// The pad of a ray from origin whose direction is of unit length, or 0 (an origin that is not
// finite, or too far out): rays from one origin share it ("Rays in groups" in accel.h).
static inline double accel_origin_pad(const scene_accel *a, vec3 origin) {
    // std::max would pass over a NaN coordinate; the sum is NaN or infinite when any
    // coordinate is not finite.
    if (!std::isfinite(origin.x + origin.y + origin.z)) {
        return 0;
    }
    const double pad = accel_pad_at(a, accel_reach(origin));
    return pad <= ACCEL_COORDINATE_LIMIT ? pad : 0;
}

// The ray's pad, or 0 when the ray must go to the linear scan: a direction that is not of
// unit length (d.unit false) or an origin that is not finite. Serves "Padding" and "Rays
// outside the fast path" in accel.h.
static inline double accel_ray_pad(const scene_accel *a, const ray &r,
                                   const scene_accel_direction &d) {
    return d.unit ? accel_origin_pad(a, r.origin) : 0;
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

// Tests every object of the leaf at units[first] into *s, its triangles Width at a time: 1, 2
// (an odd last one alone) or 4 (the last lanes repeating the last triangle); true when the
// search may stop.
template <int Width, typename Search>
static inline bool accel_leaf_walk(const scene_accel *a, const object *objects, const ray &r,
                                   uint32_t first, Search *s) {
    const scene_accel_unit *u = a->units + first;
    const uint32_t triangles = u->header.triangles;
    const uint32_t others = u->header.others;
    const scene_accel_unit *table = u + 1 + triangles + others;
    uint32_t k = 1;
#if defined(ACCEL_HAVE_AVX2)
    if constexpr (Width == 4) {
        if (triangles > 0) {
            if (accel_avx2_leaf_triangles(table, u, triangles, r, s)) {
                return true;
            }
            k = triangles + 1;
        }
    }
#endif
#if defined(ACCEL_HAVE_VECTOR)
    if constexpr (Width == 2) {
        for (; k + 1 <= triangles; k += 2) {
            double t[2];
            accel_leaf_triangle_pair(table, u[k], u[k + 1], r, t);
            if constexpr (Search::ANY_HIT) {
                if (t[0] != INTERSECT_MISS || t[1] != INTERSECT_MISS) {
                    return true;
                }
            } else {
                s->take_triangle(t[0], u[k]);
                s->take_triangle(t[1], u[k + 1]);
            }
        }
    }
#endif
    for (; k <= triangles; k++) {
        if (s->take_triangle(accel_leaf_triangle(table, u[k], r), u[k])) {
            return true;
        }
    }
    for (; k <= triangles + others; k++) {
        const scene_accel_prim &p = a->prims[u[k].other.prim];
        if (s->take(accel_prim_intersect(p, objects, r), p.index)) {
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

#if defined(ACCEL_HAVE_VECTOR)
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

// f called with the kernels of path (a value of its type), so that one call site serves all:
// the one place a search picks its kernels.
template <typename F>
static inline auto accel_on_path(scene_accel_path path, F &&f) {
#if defined(ACCEL_HAVE_AVX2)
    if (path == ACCEL_PATH_AVX2) {
        return f(accel_avx2_path{});
    }
#endif
#if defined(ACCEL_HAVE_VECTOR)
    if (path == ACCEL_PATH_VECTOR) {
        return f(accel_vector_path{});
    }
#endif
    return f(accel_scalar_path{});
}
