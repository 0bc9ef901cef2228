// The vector path's kernels: the four boxes of a node at once in single precision and a
// leaf's triangles two at a time in double precision, in SSE2 on x86-64 and NEON on arm64
// (isa.h decides). Included by kernels.h only where ACCEL_HAVE_VECTOR is set.
#pragma once

#include "geometry/accel/isa.h"

#if defined(ACCEL_HAVE_VECTOR)

#include <cstdint>

#if defined(ACCEL_HAVE_SSE2)
#include <emmintrin.h>
#else
#include <arm_neon.h>
#endif

#include "geometry/accel/layout.h"
#include "geometry/accel/portable.h"
#include "geometry/intersect.h"

// The ray as the vector box test reads it: each value in all four lanes, each row of planes
// as its byte offset in a node, formed once per search rather than at every node.
#if defined(ACCEL_HAVE_SSE2)
using accel_lanes = __m128;
static inline accel_lanes accel_lanes_all(float v) { return _mm_set1_ps(v); }
#elif defined(ACCEL_HAVE_NEON)
using accel_lanes = float32x4_t;
static inline accel_lanes accel_lanes_all(float v) { return vdupq_n_f32(v); }
#endif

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

// accel_boxes_scalar's four boxes at once, with the same operations in each lane and the same
// NaN rule: serves "Single-precision boxes" in accel.h.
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

#endif  // ACCEL_HAVE_VECTOR
