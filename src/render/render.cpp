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

// The camera rows one step of a strip renders: one, or with supersampling the two sample rows
// of one picture row.
static constexpr uint32_t RENDER_ROW_STEP = SUPERSAMPLING ? 2 : 1;

// A strip's rows as a render_rows word: whole steps from its first row.
static uint64_t render_rows_of_strip(const camera *c, int strip) {
    uint32_t r0 = 0;
    uint32_t r1 = 0;
    render_strip_rows(c, strip, &r0, &r1);
    const uint32_t end = r0 + (r1 - r0) / RENDER_ROW_STEP * RENDER_ROW_STEP;
    return uint64_t{r0} << 32 | end;
}

void render_rows_fill(const camera *c, render_rows rows[]) {
    for (uint32_t s = 0; s < RENDER_STRIPS; s++) {
        rows[s].left.store(render_rows_of_strip(c, static_cast<int>(s)), std::memory_order_relaxed);
    }
}

// Takes the first step of the rows left, or the last; false when none is left. Only the word's
// own order matters: the rows' pixels are disjoint, and the join orders them for the caller.
static bool render_rows_take(render_rows *r, bool first_row, uint32_t *row) {
    uint64_t left = r->left.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t first = static_cast<uint32_t>(left >> 32);
        const uint32_t end = static_cast<uint32_t>(left);
        if (first >= end) {
            return false;
        }
        const uint64_t rest = first_row ? uint64_t{first + RENDER_ROW_STEP} << 32 | end
                                        : uint64_t{first} << 32 | (end - RENDER_ROW_STEP);
        if (r->left.compare_exchange_weak(left, rest, std::memory_order_relaxed)) {
            *row = first_row ? first : end - RENDER_ROW_STEP;
            return true;
        }
    }
}

// What one thread keeps from row to row: the camera's frame, its column offsets, and with
// supersampling the two rows of samples that one picture row needs.
struct render_scratch {
    camera_frame frame;
    std::vector<vec3> columns;
    std::vector<vec3> samples;
};

static void render_scratch_make(const camera *c, render_scratch *t) {
    t->frame = camera_frame_make(c);
    t->columns.resize(c->width);
    for (uint32_t x = 0; x < c->width; x++) {
        t->columns[x] = camera_frame_column(t->frame, x);
    }
    if constexpr (SUPERSAMPLING) {
        t->samples.resize(static_cast<size_t>(c->width) * 2);
    }
}

// Renders camera row y (with supersampling rows y and y + 1, and picture row y / 2). The
// primary rays are formed a batch at a time, ahead of their traces.
static void render_step(const render_job *job, render_scratch *t, uint32_t y) {
    const uint32_t w = job->camera->width;
    ray rays[RENDER_RAY_BATCH];
    if constexpr (!SUPERSAMPLING) {
        uint32_t *out = job->pixels + static_cast<size_t>(y) * w;
        for (uint32_t x = 0; x < w; x += RENDER_RAY_BATCH) {
            const std::span<ray> batch(rays, std::min(RENDER_RAY_BATCH, w - x));
            camera_frame_rays(t->frame, &t->columns[x], y, batch);
            vec3 colours[RENDER_RAY_BATCH];
            trace_rays(job->scene, batch, TRACE_DEPTH, colours);
            for (size_t i = 0; i < batch.size(); i++) {
                *out++ = colour_pack(colours[i]);
            }
        }
    } else {
        // Samples on the doubled grid, the two rows in order; each 2 x 2 block becomes one
        // picture pixel, and the mean is packed, not the packed samples averaged.
        vec3 *sample = t->samples.data();
        for (uint32_t row = y; row < y + 2; row++) {
            for (uint32_t x = 0; x < w; x += RENDER_RAY_BATCH) {
                const std::span<ray> batch(rays, std::min(RENDER_RAY_BATCH, w - x));
                camera_frame_rays(t->frame, &t->columns[x], row, batch);
                trace_rays(job->scene, batch, TRACE_DEPTH, sample);
                sample += batch.size();
            }
        }
        const vec3 *top = t->samples.data();
        const vec3 *bottom = top + w;
        uint32_t *out = job->pixels + static_cast<size_t>(y / 2) * (w / 2);
        for (uint32_t col = 0; col + 1 < w; col += 2) {
            *out++ =
                colour_pack(colour_average4(top[col], top[col + 1], bottom[col], bottom[col + 1]));
        }
    }
}

void render_strip(render_job *job) {
    render_scratch t;
    render_scratch_make(job->camera, &t);
    render_rows alone;
    render_rows *own = &alone;
    if (job->rows == nullptr) {
        alone.left.store(render_rows_of_strip(job->camera, job->strip), std::memory_order_relaxed);
    } else {
        own = &job->rows[job->strip];
    }
    uint32_t y = 0;
    while (render_rows_take(own, true, &y)) {
        render_step(job, &t, y);
    }
    if (job->rows == nullptr) {
        return;
    }
    // The strip is done: help the one with the most rows left, from its bottom, so that its
    // own worker keeps its run of rows from the top.
    for (;;) {
        render_rows *most = nullptr;
        uint32_t most_left = 0;
        for (uint32_t s = 0; s < RENDER_STRIPS; s++) {
            const uint64_t left = job->rows[s].left.load(std::memory_order_relaxed);
            const uint32_t n = static_cast<uint32_t>(left) - static_cast<uint32_t>(left >> 32);
            if (n > most_left) {
                most = &job->rows[s];
                most_left = n;
            }
        }
        if (most == nullptr) {
            return;
        }
        if (render_rows_take(most, false, &y)) {
            render_step(job, &t, y);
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
    render_rows rows[RENDER_STRIPS];
    render_rows_fill(s->camera, rows);
    render_job jobs[RENDER_STRIPS];
    worker *workers[RENDER_STRIPS];
    for (uint32_t i = 0; i < RENDER_STRIPS; i++) {
        jobs[i] = {s, s->camera, pixels, static_cast<int>(i), rows};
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
