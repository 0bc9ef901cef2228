// The eight-strip parallel renderer.
#pragma once

#include "scene/scene.h"

// The work order of one strip's worker.
struct render_job {
    const struct scene *scene;
    const struct camera *camera;  // the scene's camera: the sample grid and the primary rays
    uint32_t *pixels;             // the picture
    int strip;                    // 0..7, from the top
};

// Turns the camera's size, set by scene_build to the picture's, into the build's sample grid:
// doubled on both axes with supersampling (2 x 2 samples per pixel), unchanged without.
// Called once per scene, before any worker starts.
void render_sample_grid(camera *c);

// Renders strip job->strip of the camera's rows into the picture. Without supersampling the
// last strip also takes the rows left over when the height is not a multiple of 8.
void render_strip(render_job *job);

// Renders the whole picture on eight workers, one strip each, started and joined in order.
// A strip whose worker cannot be started is rendered by the calling thread.
void render_parallel(const scene *s, uint32_t *pixels);
