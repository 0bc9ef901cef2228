// The name of the program whose settings column a benchmark is built with.
#pragma once

#if defined(RENDER_VARIANT_FINAL)
inline constexpr const char *BENCH_PROGRAM = "final";
#elif defined(RENDER_VARIANT_PREVIEW)
inline constexpr const char *BENCH_PROGRAM = "preview";
#else
inline constexpr const char *BENCH_PROGRAM = "mesh";
#endif
