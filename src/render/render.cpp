#include "render/render.h"

#include <algorithm>
#include <span>
#include <vector>

#include "render/camera.h"
#include "render/worker.h"
#include "settings.h"
#include "shading/trace.h"

// Primary rays formed together: enough to keep the processor's divisions and square roots
// busy side by side, few enough to stay in the first-level cache.
static constexpr uint32_t RENDER_RAY_BATCH = 64;

// The camera rows of one strip: strips of height / 8 rows from the top; the last strip also
// takes the rows left over when the height is not a multiple of 8.
static void render_strip_rows(const camera *c, int strip, uint32_t *r0, uint32_t *r1) {
    const uint32_t rows = c->height / RENDER_STRIPS;
    const uint32_t s = static_cast<uint32_t>(strip);
    *r0 = s * rows;
    *r1 = s + 1 == RENDER_STRIPS ? c->height : (s + 1) * rows;
}

void render_strip(render_job *job) {
    const camera *c = job->camera;
    const camera_frame frame = camera_frame_make(c);
    uint32_t r0 = 0;
    uint32_t r1 = 0;
    render_strip_rows(c, job->strip, &r0, &r1);
    const uint32_t w = c->width;
    // The primary rays are formed a batch at a time, ahead of their traces, from the column
    // offsets formed once per strip.
    std::vector<vec3> columns(w);
    for (uint32_t x = 0; x < w; x++) {
        columns[x] = camera_frame_column(frame, x);
    }
    ray rays[RENDER_RAY_BATCH];
    if constexpr (!SUPERSAMPLING) {
        uint32_t *out = job->pixels + static_cast<size_t>(r0) * w;
        for (uint32_t y = r0; y < r1; y++) {
            for (uint32_t x = 0; x < w; x += RENDER_RAY_BATCH) {
                const std::span<ray> batch(rays, std::min(RENDER_RAY_BATCH, w - x));
                camera_frame_rays(frame, &columns[x], y, batch);
                vec3 colours[RENDER_RAY_BATCH];
                trace_rays(job->scene, batch, TRACE_DEPTH, colours);
                for (size_t i = 0; i < batch.size(); i++) {
                    *out++ = colour_pack(colours[i]);
                }
            }
        }
    } else {
        // Samples on the doubled grid, traced in the same order as the rows run, two rows at
        // a time; each 2 x 2 block becomes one picture pixel, and the mean is packed, not the
        // packed samples averaged. Two rows of samples are all the filter needs at once.
        std::vector<vec3> samples(static_cast<size_t>(w) * 2);
        const vec3 *top = samples.data();
        const vec3 *bottom = top + w;
        uint32_t *out = job->pixels + static_cast<size_t>(r0 / 2) * (w / 2);
        for (uint32_t y = r0; y + 1 < r1; y += 2) {
            vec3 *sample = samples.data();
            for (uint32_t row = y; row < y + 2; row++) {
                for (uint32_t x = 0; x < w; x += RENDER_RAY_BATCH) {
                    const std::span<ray> batch(rays, std::min(RENDER_RAY_BATCH, w - x));
                    camera_frame_rays(frame, &columns[x], row, batch);
                    trace_rays(job->scene, batch, TRACE_DEPTH, sample);
                    sample += batch.size();
                }
            }
            for (uint32_t col = 0; col + 1 < w; col += 2) {
                *out++ = colour_pack(
                    colour_average4(top[col], top[col + 1], bottom[col], bottom[col + 1]));
            }
        }
    }
}

void render_sample_grid(camera *c) {
    if constexpr (SUPERSAMPLING) {
        c->width *= 2;
        c->height *= 2;
    }
}

static void render_strip_entry(void *job) { render_strip(static_cast<render_job *>(job)); }

void render_parallel(const scene *s, uint32_t *pixels) {
    render_job jobs[RENDER_STRIPS];
    worker *workers[RENDER_STRIPS];
    for (uint32_t i = 0; i < RENDER_STRIPS; i++) {
        jobs[i] = {s, s->camera, pixels, static_cast<int>(i)};
        workers[i] = worker_create(render_strip_entry, &jobs[i]);
        worker_start(workers[i]);
    }
    for (uint32_t i = 0; i < RENDER_STRIPS; i++) {
        if (workers[i]->handle == nullptr) {
            worker_run_here(workers[i]);  // no thread could be had: render the strip here
        } else {
            worker_join(workers[i]);
        }
        worker_free(workers[i]);
    }
}
