// The eight-strip parallel renderer.
#pragma once

#include <atomic>

#include "scene/scene.h"

// The rows of one strip that no thread has begun, the camera rows [first, end) packed as
// first << 32 | end. Its own worker takes rows from the top, a worker whose strip is done takes
// them from the bottom: one word, so that each row goes to exactly one thread without a lock.
struct render_rows {
    std::atomic<uint64_t> left;
};

// The work order of one strip's worker.
struct render_job {
    const struct scene *scene;
    const struct camera *camera;  // the scene's camera: the sample grid and the primary rays
    uint32_t *pixels;             // the picture
    int strip;                    // 0..7, from the top
    render_rows *rows;            // the eight strips' rows left, shared; null: this strip alone
};

// Turns the camera's size, set by scene_build to the picture's, into the build's sample grid:
// doubled on both axes with supersampling (2 x 2 samples per pixel), unchanged without.
// Called once per scene, before any worker starts.
void render_sample_grid(camera *c);

// Renders strip job->strip of the camera's rows into the picture. Without supersampling the
// last strip also takes the rows left over when the height is not a multiple of 8. With shared
// rows, the worker then renders the rows not yet begun of the other strips, bottom first, from
// the strip with the most left, until none is left.
void render_strip(render_job *job);

// Fills the eight strips' rows left for a render of the camera's sample grid.
void render_rows_fill(const camera *c, render_rows rows[]);

// Renders the whole picture on eight workers, one strip each, started and joined in order; a
// worker that finishes early helps with the strips still going, so that the picture takes
// about as long as its mean strip rather than its slowest. A strip whose worker cannot be
// started is rendered by the calling thread.
void render_parallel(const scene *s, uint32_t *pixels);
