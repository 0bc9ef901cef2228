// The instruction sets the search structure's kernels are compiled for: the one place that
// decides, by the compiler's target, which kernel files take part. The vector path's kernels
// are in vector.h (SSE2 on x86-64, NEON on arm64), the AVX2 ones in avx2.cpp (compiled for
// AVX2 function by function and run only where the processor has it), the portable ones in
// portable.h; kernels.h joins them into the paths and kernels.cpp chooses among them at run
// time.
#pragma once

#include "geometry/accel.h"

#if defined(__SSE2__)
#define ACCEL_HAVE_SSE2 1
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ACCEL_HAVE_AVX2 1
#endif
#elif defined(__ARM_NEON) && defined(__aarch64__)
#define ACCEL_HAVE_NEON 1
#endif

#if defined(ACCEL_HAVE_SSE2) || defined(ACCEL_HAVE_NEON)
#define ACCEL_HAVE_VECTOR 1
#endif

// The fastest path this build and processor can run (kernels.cpp).
scene_accel_path accel_best_path();
