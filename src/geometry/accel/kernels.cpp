// The run-time choice among the paths, and the direction preparation for callers.
#include "geometry/accel/kernels.h"

// Availability combines what the build compiled in with what the processor reports. Both the
// default choice and a caller's request go through this one test.
bool scene_accel_path_available(scene_accel_path path) {
    switch (path) {
        case ACCEL_PATH_SCALAR:
            return true;
        case ACCEL_PATH_VECTOR:
#if defined(ACCEL_HAVE_VECTOR)
            return true;
#else
            return false;
#endif
        case ACCEL_PATH_AVX2:
#if defined(ACCEL_HAVE_AVX2)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
        default:
            return false;
    }
}

scene_accel_path accel_best_path() {
    if (scene_accel_path_available(ACCEL_PATH_AVX2)) {
        return ACCEL_PATH_AVX2;
    }
    return scene_accel_path_available(ACCEL_PATH_VECTOR) ? ACCEL_PATH_VECTOR : ACCEL_PATH_SCALAR;
}

scene_accel_path scene_accel_get_path(const scene_accel *a) { return a->path; }

bool scene_accel_set_path(scene_accel *a, scene_accel_path path) {
    // A refused path leaves a->path unchanged; accel_on_path trusts that value and would run AVX2
    // code on a processor without it.
    if (!scene_accel_path_available(path)) {
        return false;
    }
    a->path = path;
    return true;
}

// For (0, 0, -1) the z entry row is 5, the high plane, and x and y get infinite reciprocals.
scene_accel_direction scene_accel_direction_prepare(vec3 direction) {
    return accel_direction_prepare(direction);
}
