// The AVX2 path's kernel: a leaf's triangles four at a time (avx2.cpp). Compiled for AVX2
// function by function, so call it only on the AVX2 path, which kernels.cpp offers only where
// the processor has it. Declared only where ACCEL_HAVE_AVX2 is set (isa.h).
#pragma once

#include <cstdint>

#include "geometry/accel/isa.h"
#include "geometry/accel/layout.h"
#include "geometry/accel/state.h"

#if defined(ACCEL_HAVE_AVX2)

// The leaf's triangles (units 1 to triangles of the leaf at u, its vertex table at table)
// into the search's state, four at a time; true when the search may stop (a shadow search
// that met one).
bool accel_avx2_leaf_triangles(const scene_accel_unit *table, const scene_accel_unit *u,
                               uint32_t triangles, const ray &r, accel_nearest *s);
bool accel_avx2_leaf_triangles(const scene_accel_unit *table, const scene_accel_unit *u,
                               uint32_t triangles, const ray &r, accel_any *s);

// The leaf at units[first] for the group's rays in the four double lanes, one object at a time,
// into s[lane] for each lane whose bit is set in lanes: the rays' part of "Rays in groups" in
// accel.h.
void accel_avx2_group_leaf(const scene_accel *a, const object *objects, const ray *rays,
                           const accel_group_lanes &l, uint32_t first, unsigned lanes,
                           accel_nearest *s);

#endif
