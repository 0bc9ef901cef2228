// What a search keeps while it walks: the running best of the nearest-hit search, the shadow
// search's stop at the first object met, and a group's rays as the lane kernels read them.
// Shared by every path's kernels (kernels.h, avx2.cpp), below all of them.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

#include "geometry/accel/layout.h"
#include "geometry/intersect.h"

// The nearest hit so far: the linear scan's winner among the objects tested, because a
// candidate also wins an equal distance when it comes earlier in the array.
struct accel_best {
    double t;
    uint32_t index;  // ACCEL_NONE while nothing is hit
    float limit;     // t rounded up to single precision; infinity while nothing is hit
    // Where the winner is a leaf's triangle, its unit, so that its normal is formed from the
    // leaf's vertices at hand (accel_nearest_finish); else null.
    const scene_accel_unit *triangle;
};

// accel_round_up(t) for t >= 0 (or NaN), without a branch on the rounding's direction: a
// positive float one step up is its bit pattern plus one, and t rounds to -0 only when it
// is -0 itself, which is never below it. The rounded-up limit of "Single-precision boxes" in
// accel.h: a box entered at the best distance still passes.
static inline float accel_round_up_distance(double t) {
    if (!(t >= 0)) {
        return accel_round_up(t);
    }
    const float f = static_cast<float>(t);
    const uint32_t below = static_cast<double>(f) < t ? 1u : 0u;
    return std::bit_cast<float>(std::bit_cast<uint32_t>(f) + below);
}

static inline void accel_consider(accel_best *best, double t, uint32_t index,
                                  const scene_accel_unit *triangle = nullptr) {
    if (t == INTERSECT_MISS) {
        return;
    }
    if (best->index == ACCEL_NONE || t < best->t || (t == best->t && index < best->index)) {
        best->t = t;
        best->index = index;
        best->limit = accel_round_up_distance(t);
        best->triangle = triangle;
    }
}

// What a search keeps while it walks, and how each object's distance enters it: take()
// answers whether the search may stop. The nearest-hit search keeps the running best and never
// stops early; its boxes are tested within the best distance so far.
struct accel_nearest {
    static constexpr bool ANY_HIT = false;
    accel_best best;
    float limit() const { return best.limit; }
    bool take(double t, uint32_t index) {
        accel_consider(&best, t, index);
        return false;
    }
    // The distance to a leaf's triangle u.
    bool take_triangle(double t, const scene_accel_unit &u) {
        accel_consider(&best, t, u.triangle.index, &u);
        return false;
    }
};

// The shadow search keeps nothing and stops at the first object met; its boxes are tested
// without a limit.
struct accel_any {
    static constexpr bool ANY_HIT = true;
    static float limit() { return std::numeric_limits<float>::infinity(); }
    static bool take(double t, uint32_t) { return t != INTERSECT_MISS; }
    static bool take_triangle(double t, const scene_accel_unit &) { return t != INTERSECT_MISS; }
};

// A group's rays as the lane kernels read them: each coordinate of the origins and of the
// directions, lane by lane (scene_accel_search_nearest_group).
struct alignas(32) accel_group_lanes {
    double origin[3][4];
    double direction[3][4];
};
