// The AVX2 path's kernel: a leaf's triangles four at a time. Every function here is compiled
// for AVX2 by its attribute, not by the file's flags, so nothing it shares with the other
// paths (the headers' inline functions) is ever compiled for AVX2 outside it.
#include "geometry/accel/avx2.h"

#if defined(ACCEL_HAVE_AVX2)

#include <immintrin.h>

#include <algorithm>

#include "geometry/accel/portable.h"
#include "geometry/accel/prims.h"
#include "geometry/accel/state.h"
#include "geometry/intersect.h"

#define ACCEL_AVX2 __attribute__((target("avx2")))
#define ACCEL_AVX2_INLINE __attribute__((target("avx2"), always_inline))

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

// The distances in four lanes from a ray to a triangle of vertex v0 and edges e1 and e2 (four
// triangles for one ray broadcast, or four rays for one triangle broadcast): lane by lane the
// operations of object_intersect_triangle_edges in its order, its exits as masks. Ordered,
// non-signalling comparisons: false on a NaN, as the routine's are.
ACCEL_AVX2_INLINE static inline __m256d accel_avx2_triangle_lanes(const __m256d origin[3],
                                                                  const __m256d direction[3],
                                                                  const __m256d v0[3],
                                                                  const __m256d e1[3],
                                                                  const __m256d e2[3]) {
    __m256d t_vec[3];
    for (int axis = 0; axis < 3; axis++) {
        t_vec[axis] = _mm256_sub_pd(origin[axis], v0[axis]);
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
    const __m256d parallel =
        _mm256_and_pd(_mm256_cmp_pd(det, _mm256_set1_pd(-GEOMETRY_EPSILON), _CMP_GT_OQ),
                      _mm256_cmp_pd(det, epsilon, _CMP_LT_OQ));
    const __m256d outside =
        _mm256_or_pd(_mm256_or_pd(parallel, _mm256_or_pd(_mm256_cmp_pd(u_bary, zero, _CMP_LT_OQ),
                                                         _mm256_cmp_pd(u_bary, one, _CMP_GT_OQ))),
                     _mm256_or_pd(_mm256_cmp_pd(w, zero, _CMP_LT_OQ),
                                  _mm256_cmp_pd(_mm256_add_pd(u_bary, w), one, _CMP_GT_OQ)));
    const __m256d met = _mm256_andnot_pd(outside, _mm256_cmp_pd(distance, epsilon, _CMP_GT_OQ));
    return _mm256_blendv_pd(_mm256_set1_pd(INTERSECT_MISS), distance, met);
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
    __m256d e1[3], e2[3];
    for (int axis = 0; axis < 3; axis++) {
        e1[axis] = _mm256_sub_pd(v[1][axis], v[0][axis]);
        e2[axis] = _mm256_sub_pd(v[2][axis], v[0][axis]);
    }
    _mm256_storeu_pd(t, accel_avx2_triangle_lanes(origin, direction, v[0], e1, e2));
}

// The leaf's triangles into *s four at a time, lane by lane in order; true when s stops.
template <typename Search>
ACCEL_AVX2_INLINE static inline bool accel_avx2_triangles(const scene_accel_unit *table,
                                                          const scene_accel_unit *u,
                                                          uint32_t triangles, const ray &r,
                                                          Search *s) {
    for (uint32_t k = 1; k <= triangles; k += 4) {
        double t[4];
        accel_leaf_triangle_quad(table, u, k, triangles, r, t);
        if constexpr (Search::ANY_HIT) {
            // Lanes past the last triangle repeat it: all four may be looked at.
            if (t[0] != INTERSECT_MISS || t[1] != INTERSECT_MISS || t[2] != INTERSECT_MISS ||
                t[3] != INTERSECT_MISS) {
                return true;
            }
        } else {
            for (uint32_t j = 0; j < 4 && k + j <= triangles; j++) {
                s->take_triangle(t[j], u[k + j]);
            }
        }
    }
    return false;
}

// The distances from the four rays of l to the sphere of centre c and squared radius radius2:
// lane by lane the operations of object_intersect_sphere_at in its order. A negative disc takes
// the miss before the root is looked at; a NaN disc fails every test there as in the routine.
ACCEL_AVX2_INLINE static inline __m256d accel_group_sphere(const __m256d origin[3],
                                                           const __m256d direction[3], vec3 c,
                                                           double radius2) {
    const __m256d l[3] = {_mm256_sub_pd(_mm256_set1_pd(c.x), origin[0]),
                          _mm256_sub_pd(_mm256_set1_pd(c.y), origin[1]),
                          _mm256_sub_pd(_mm256_set1_pd(c.z), origin[2])};
    const __m256d tca = accel_quad_dot(direction, l);
    const __m256d disc = _mm256_sub_pd(
        _mm256_mul_pd(tca, tca), _mm256_sub_pd(accel_quad_dot(l, l), _mm256_set1_pd(radius2)));
    const __m256d root = _mm256_sqrt_pd(disc);
    const __m256d t0 = _mm256_sub_pd(tca, root);
    const __m256d t1 = _mm256_add_pd(tca, root);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d miss = _mm256_set1_pd(INTERSECT_MISS);
    const __m256d exit = _mm256_blendv_pd(miss, t1, _mm256_cmp_pd(t1, zero, _CMP_GT_OQ));
    const __m256d near = _mm256_blendv_pd(exit, t0, _mm256_cmp_pd(t0, zero, _CMP_GT_OQ));
    return _mm256_blendv_pd(near, miss, _mm256_cmp_pd(disc, zero, _CMP_LT_OQ));
}

ACCEL_AVX2 void accel_avx2_group_leaf(const scene_accel *a, const object *objects, const ray *rays,
                                      const accel_group_lanes &l, uint32_t first, unsigned lanes,
                                      accel_nearest *s) {
    const scene_accel_unit *u = a->units + first;
    const uint32_t triangles = u->header.triangles;
    const uint32_t others = u->header.others;
    const scene_accel_unit *table = u + 1 + triangles + others;
    __m256d origin[3], direction[3];
    for (int axis = 0; axis < 3; axis++) {
        origin[axis] = _mm256_load_pd(l.origin[axis]);
        direction[axis] = _mm256_load_pd(l.direction[axis]);
    }
    alignas(32) double t[4];
    uint32_t k = 1;
    for (; k <= triangles; k++) {
        // The edges as accel_leaf_triangle forms them, once for the four lanes.
        const vec3 v0 = accel_leaf_vertex(table, u[k].triangle.vertex[0]);
        const vec3 e1 = vec3_sub(accel_leaf_vertex(table, u[k].triangle.vertex[1]), v0);
        const vec3 e2 = vec3_sub(accel_leaf_vertex(table, u[k].triangle.vertex[2]), v0);
        const __m256d v0_lanes[3] = {_mm256_set1_pd(v0.x), _mm256_set1_pd(v0.y),
                                     _mm256_set1_pd(v0.z)};
        const __m256d e1_lanes[3] = {_mm256_set1_pd(e1.x), _mm256_set1_pd(e1.y),
                                     _mm256_set1_pd(e1.z)};
        const __m256d e2_lanes[3] = {_mm256_set1_pd(e2.x), _mm256_set1_pd(e2.y),
                                     _mm256_set1_pd(e2.z)};
        _mm256_store_pd(t,
                        accel_avx2_triangle_lanes(origin, direction, v0_lanes, e1_lanes, e2_lanes));
        for (unsigned m = lanes; m != 0; m &= m - 1) {
            const int j = __builtin_ctz(m);
            s[j].take_triangle(t[j], u[k]);
        }
    }
    for (; k <= triangles + others; k++) {
        const scene_accel_prim &p = a->prims[u[k].other.prim];
        if (p.type == OBJECT_SPHERE) {
            _mm256_store_pd(
                t, accel_group_sphere(origin, direction, p.sphere.centre, p.sphere.radius2));
            for (unsigned m = lanes; m != 0; m &= m - 1) {
                const int j = __builtin_ctz(m);
                s[j].take(t[j], p.index);
            }
        } else {
            for (unsigned m = lanes; m != 0; m &= m - 1) {
                const int j = __builtin_ctz(m);
                s[j].take(accel_prim_intersect(p, objects, rays[j]), p.index);
            }
        }
    }
}

ACCEL_AVX2 bool accel_avx2_leaf_triangles(const scene_accel_unit *table, const scene_accel_unit *u,
                                          uint32_t triangles, const ray &r, accel_nearest *s) {
    return accel_avx2_triangles(table, u, triangles, r, s);
}

ACCEL_AVX2 bool accel_avx2_leaf_triangles(const scene_accel_unit *table, const scene_accel_unit *u,
                                          uint32_t triangles, const ray &r, accel_any *s) {
    return accel_avx2_triangles(table, u, triangles, r, s);
}

#endif
