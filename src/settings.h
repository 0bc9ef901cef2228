// Build settings of the three programs. CMake compiles the engine once per program with one
// RENDER_VARIANT_* macro; everything that differs between the programs is in this table.
#pragma once

#include <cstdint>

#if defined(RENDER_VARIANT_FINAL)
constexpr uint32_t OUTPUT_WIDTH = 1280;
constexpr uint32_t OUTPUT_HEIGHT = 800;
constexpr bool SUPERSAMPLING = true;
constexpr int TRACE_DEPTH = 4;
constexpr bool TRACE_REFLECTION = true;
constexpr bool TEXTURE_MAPPING = true;
#elif defined(RENDER_VARIANT_PREVIEW)
constexpr uint32_t OUTPUT_WIDTH = 640;
constexpr uint32_t OUTPUT_HEIGHT = 400;
constexpr bool SUPERSAMPLING = false;
constexpr int TRACE_DEPTH = 1;
constexpr bool TRACE_REFLECTION = true;
constexpr bool TEXTURE_MAPPING = true;
#elif defined(RENDER_VARIANT_MESH)
constexpr uint32_t OUTPUT_WIDTH = 640;
constexpr uint32_t OUTPUT_HEIGHT = 400;
constexpr bool SUPERSAMPLING = false;
constexpr int TRACE_DEPTH = 1;
constexpr bool TRACE_REFLECTION = false;
constexpr bool TEXTURE_MAPPING = false;
#else
#error "Define one of RENDER_VARIANT_FINAL, RENDER_VARIANT_PREVIEW or RENDER_VARIANT_MESH"
#endif

// Eight horizontal strips, one worker each, whatever the number of processors.
constexpr uint32_t RENDER_STRIPS = 8;

// With supersampling every strip must hold whole 2 x 2 blocks of samples.
static_assert(!SUPERSAMPLING || OUTPUT_HEIGHT % RENDER_STRIPS == 0,
              "a supersampled picture's height must be a multiple of 8");
