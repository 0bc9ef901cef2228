// The name of the program whose settings column a benchmark is built with, and that program's
// scene made and released as the program does it.
#pragma once

#include <cstdio>

#include "geometry/accel.h"
#include "render/render.h"
#include "scenes/scenes.h"

#if defined(RENDER_VARIANT_FINAL)
inline constexpr const char *BENCH_PROGRAM = "final";
#elif defined(RENDER_VARIANT_PREVIEW)
inline constexpr const char *BENCH_PROGRAM = "preview";
#else
inline constexpr const char *BENCH_PROGRAM = "mesh";
#endif

// Builds the program's scene, attaches the search structure (the lights' directions included)
// and sets the camera to the sample grid of the build's settings. A scene that cannot be built
// gives a FATAL line and false; run from the folder that holds textures/.
inline bool bench_scene_make(scene *s) {
    if (!scene_build(s)) {
        std::fputs("FATAL: the scene could not be built: run from the folder holding textures/\n",
                   stderr);
        return false;
    }
    scene_accel_attach(s);
    render_sample_grid(s->camera);
    return true;
}

// Releases what bench_scene_make made.
inline void bench_scene_free(scene *s) {
    scene_accel_detach(s);
    scene_free(s);
}
