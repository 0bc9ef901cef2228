#include "render/render.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "render/camera.h"
#include "render/ticks.h"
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

// What one thread keeps from row to row: the camera's frame, its column offsets, with
// supersampling the two rows of samples that one picture row needs, and in a render with an
// encode beside it the rows the encode's filters work in.
struct render_scratch {
    camera_frame frame;
    std::vector<vec3> columns;
    std::vector<vec3> samples;
    std::vector<unsigned char> filter;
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
    uint32_t r0 = 0;
    uint32_t r1 = 0;
    render_strip_rows(job->camera, job->strip, &r0, &r1);
    // Whole steps from the strip's first row.
    const uint32_t end = r0 + (r1 - r0) / RENDER_ROW_STEP * RENDER_ROW_STEP;
    for (uint32_t y = r0; y < end; y += RENDER_ROW_STEP) {
        render_step(job, &t, y);
    }
}

void render_sample_grid(camera *c) {
    if constexpr (SUPERSAMPLING) {
        c->width *= 2;
        c->height *= 2;
    }
}

// The gate's openings a worker waits for: the caller's, and the first worker's fill when it
// fills; past RENDER_GATE_CANCEL, no render follows.
static constexpr uint32_t RENDER_GATE_CANCEL = 1u << 31;

// Wakes whoever waits on the flow for a change just made to its atomics: taking the lock
// between the change and the wake-up, so that a waiter that has seen the old value is asleep
// by then and is woken.
static void render_flow_wake(render_flow *f) {
    { const std::lock_guard<std::mutex> hold(f->lock); }
    f->changed.notify_all();
}

// Waits until the gate has been opened `openings` times; false when the render is cancelled.
static bool render_gate_wait(render_flow *f, uint32_t openings) {
    std::unique_lock<std::mutex> hold(f->lock);
    f->changed.wait(hold, [f, openings] {
        const uint32_t g = f->gate.load(std::memory_order_acquire);
        return g >= openings;
    });
    return (f->gate.load(std::memory_order_acquire) & RENDER_GATE_CANCEL) == 0;
}

static void render_gate_open(render_flow *f) {
    f->gate.fetch_add(1, std::memory_order_release);
    render_flow_wake(f);
}

// Takes the next picture row; false when none is left. The rows of the encode's whole pieces
// go from the bottom up, then the rows of the part piece below them, if any: the pieces become
// ready one after another, each encoded while the rows above it are rendered, and after the
// last row only the deflates of the last pieces are left (render_flow_by_rows), the part
// piece's the shortest. (Bottom up, the whole piece ready just before the part piece's rows is
// the top one, which in a picture with a sky above its ground is the quickest to deflate.)
static bool render_flow_take_step(render_flow *f, uint32_t *step) {
    uint32_t next = f->next_step.load(std::memory_order_relaxed);
    while (next < f->steps) {
        if (f->next_step.compare_exchange_weak(next, next + 1, std::memory_order_relaxed)) {
            const uint32_t whole = f->steps - f->steps % PNG_PIECE_ROWS;
            *step = next < whole ? whole - 1 - next : next;
            return true;
        }
    }
    return false;
}

// Whether piece k of the encode has its rows filtered one at a time as they are rendered,
// rather than with its deflate: the pieces whose rows are rendered last, so that after the
// last row only their deflates are left. Those are the two top whole pieces (the last of the
// whole pieces, which go bottom up; in a picture with a sky above its ground they are also
// quick to render, so they become ready near the end) and the part piece. The others are filtered
// whole by their encoders, on the caller for the most part, so that the workers keep to the rows.
// (All by rows: the final picture's render 0.3 to 0.5 ms longer; only the top one and the part
// piece: the preview's encode after the render 0.2 ms longer; medians of 31 and 101 alternate
// runs.)
static bool render_flow_by_rows(const render_flow *f, uint32_t k) {
    return k < 2 || (k + 1 == f->pieces && f->steps % PNG_PIECE_ROWS != 0);
}

// What piece k of the encode waits for: each of its rows filtered (render_flow_by_rows), or
// each of the rows it reads rendered, its own and the last one above it.
static uint32_t render_flow_piece_need(const render_flow *f, uint32_t k) {
    uint32_t first = 0;
    uint32_t end = 0;
    png_pieces_rows(f->png, k, &first, &end);
    return end - (render_flow_by_rows(f, k) ? k * PNG_PIECE_ROWS : first);
}

// Counts one of what piece k waits for; true when that was the last.
static bool render_flow_piece_count(render_flow *f, uint32_t k) {
    return f->piece_rows[k].fetch_add(1, std::memory_order_acq_rel) + 1 ==
           render_flow_piece_need(f, k);
}

// Takes a piece of the encode whose rows are all rendered and that no one has taken; false
// when there is none.
static bool render_flow_take_piece(render_flow *f, uint32_t *piece) {
    for (uint32_t k = 0; k < f->pieces; k++) {
        if (f->piece_rows[k].load(std::memory_order_acquire) == render_flow_piece_need(f, k) &&
            !f->piece_taken[k].exchange(true, std::memory_order_acq_rel)) {
            *piece = k;
            return true;
        }
    }
    return false;
}

// Encodes the pieces that are ready and not taken, with an encoder number of png's not in use
// (there are as many as pieces, up to PNG_MAX_THREADS, so one is free unless that many
// threads encode at once: then the pieces are left to them).
static void render_flow_encode_ready(render_flow *f) {
    uint32_t free = f->free_encoders.load(std::memory_order_relaxed);
    unsigned encoder = 0;
    for (;;) {
        if (free == 0) {
            return;
        }
        encoder = static_cast<unsigned>(std::countr_zero(free));
        if (f->free_encoders.compare_exchange_weak(free, free & ~(1u << encoder),
                                                   std::memory_order_acquire)) {
            break;
        }
    }
    uint32_t piece = 0;
    while (render_flow_take_piece(f, &piece)) {
        if (render_flow_by_rows(f, piece)) {
            png_pieces_deflate(f->png, piece, encoder);
        } else {
            png_pieces_encode(f->png, piece, encoder);
        }
        f->pieces_encoded.fetch_add(1, std::memory_order_release);
    }
    f->free_encoders.fetch_or(1u << encoder, std::memory_order_release);
}

// Rows left to take below which the worker that makes a piece ready encodes it itself: waking
// the caller (tens of microseconds) would outlast the render.
static constexpr uint32_t RENDER_FLOW_LAST_ROWS = 4 * RENDER_STRIPS;

// Counts picture row y as rendered: for the pieces filtered whole that read it (its own, and
// the one below when it is its piece's last row), and in the pieces filtered by rows for its
// own filter and the filter of the row below, which reads it, filtering each of the two that
// this makes ready with t's scratch. True when that makes a piece ready for its encoder.
static bool render_flow_row_done(render_flow *f, render_scratch *t, uint32_t y) {
    bool ready = false;
    const uint32_t k = y / PNG_PIECE_ROWS;
    if (!render_flow_by_rows(f, k)) {
        ready = render_flow_piece_count(f, k);
    }
    if ((y + 1) % PNG_PIECE_ROWS == 0 && k + 1 < f->pieces && !render_flow_by_rows(f, k + 1) &&
        render_flow_piece_count(f, k + 1)) {
        ready = true;
    }
    for (uint32_t row = y; row < std::min(y + 2, f->steps); row++) {
        const uint32_t kr = row / PNG_PIECE_ROWS;
        const uint8_t need = row == 0 ? 1 : 2;
        if (render_flow_by_rows(f, kr) &&
            f->row_marks[row].fetch_add(1, std::memory_order_acq_rel) + 1 == need) {
            png_pieces_filter_row(f->png, row, t->filter.data());
            if (render_flow_piece_count(f, kr)) {
                ready = true;
            }
        }
    }
    return ready;
}

// Counts picture row step as rendered (its pixels written before, released here), for the
// encode's pieces as render_flow_row_done does. A piece made ready goes to the caller, which has
// nothing else to do during the render, so that the workers keep to the rows; the worker encodes it
// itself only when the caller is busy with another piece or the render is about to end. The last
// row also reads the render's end; either wakes the caller.
static void render_flow_step_done(render_flow *f, render_scratch *t, uint32_t step) {
    const bool ready = f->pieces > 0 && render_flow_row_done(f, t, step);
    const bool last = f->steps_done.fetch_add(1, std::memory_order_acq_rel) + 1 == f->steps;
    if (last) {
        // The last row: the render's end, read by the caller once the workers are joined.
        f->end_tick = tick_count_ms();
        f->end_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    }
    const bool self =
        ready && (f->caller_encoding.load(std::memory_order_acquire) ||
                  f->next_step.load(std::memory_order_relaxed) + RENDER_FLOW_LAST_ROWS >= f->steps);
    if (last || (ready && !self)) {
        f->events.fetch_add(1, std::memory_order_release);
        render_flow_wake(f);
    }
    if (self) {
        render_flow_encode_ready(f);
    }
}

// Renders rows until none is left.
static void render_flow_rows(render_flow *f, int index) {
    render_job job = {f->scene, f->scene->camera, f->pixels, index};
    render_scratch t;
    render_scratch_make(job.camera, &t);
    if (f->pieces > 0) {
        t.filter.resize(png_pieces_scratch_bytes(f->png));
    }
    uint32_t step = 0;
    while (render_flow_take_step(f, &step)) {
        render_step(&job, &t, step * RENDER_ROW_STEP);
        render_flow_step_done(f, &t, step);
    }
    // No row left: the pieces ready and not yet taken, beside the caller.
    if (f->pieces > 0) {
        render_flow_encode_ready(f);
    }
}

static void render_flow_entry(void *argument) {
    const render_flow_seat *seat = static_cast<const render_flow_seat *>(argument);
    render_flow *f = seat->flow;
    if (seat->index == 0 && f->started_ahead) {
        // Started ahead, the first worker fills the picture while the caller goes on.
        std::memset(f->pixels, 255, f->fill_bytes);
        render_gate_open(f);
    }
    if (!render_gate_wait(f, f->started_ahead ? 2 : 1)) {
        return;
    }
    render_flow_rows(f, static_cast<int>(seat->index));
}

// Makes the workers' records; with ahead, starts them all, the first to fill the picture (else
// the caller starts them once the gate is open, render_parallel). Started here, before the
// caller's next work, rather than by the first worker beside it: threads made while the caller
// decodes the grass image slow that decode by about what the starts take here, and the mesh's
// render came out 0.2 ms faster (medians of 101 alternate runs).
static void render_flow_make(render_flow *f, uint32_t *pixels, size_t fill_bytes, bool ahead) {
    f->pixels = pixels;
    f->fill_bytes = fill_bytes;
    f->started_ahead = ahead;
    for (uint32_t i = 0; i < RENDER_STRIPS; i++) {
        f->seats[i] = {f, i};
        f->workers[i] = worker_create(render_flow_entry, &f->seats[i]);
    }
    if (!ahead) {
        return;
    }
    if (worker_start(f->workers[0]) == nullptr) {
        // No first worker: the fill and its opening of the gate are ours, and its rows.
        std::memset(pixels, 255, fill_bytes);
        render_gate_open(f);
    }
    for (uint32_t i = 1; i < RENDER_STRIPS; i++) {
        worker_start(f->workers[i]);
    }
}

void render_flow_start(render_flow *f, uint32_t *pixels, size_t fill_bytes) {
    render_flow_make(f, pixels, fill_bytes, true);
}

// Joins and frees the workers.
static void render_flow_join(render_flow *f) {
    for (uint32_t i = 0; i < RENDER_STRIPS; i++) {
        worker_join(f->workers[i]);
        worker_free(f->workers[i]);
        f->workers[i] = nullptr;
    }
}

void render_flow_cancel(render_flow *f) {
    f->gate.fetch_or(RENDER_GATE_CANCEL, std::memory_order_release);
    render_flow_wake(f);
    render_flow_join(f);
}

// The render's setup, its first tick and the gate's opening.
static void render_flow_open(render_flow *f, const scene *s, png_pieces *png) {
    f->scene = s;
    f->steps = s->camera->height / RENDER_ROW_STEP;
    f->png = png;
    // Pieces beside the render only when they are the render's rows.
    uint32_t pieces = png_pieces_count(png);
    if (pieces > 0) {
        uint32_t first = 0;
        uint32_t end = 0;
        png_pieces_rows(png, pieces - 1, &first, &end);
        pieces = end == f->steps ? pieces : 0;
    }
    f->pieces = pieces;
    f->piece_rows.reset(new std::atomic<uint32_t>[pieces]);
    f->piece_taken.reset(new std::atomic<bool>[pieces]);
    for (uint32_t k = 0; k < pieces; k++) {
        f->piece_rows[k].store(0, std::memory_order_relaxed);
        f->piece_taken[k].store(false, std::memory_order_relaxed);
    }
    const uint32_t marked = pieces > 0 ? f->steps : 0;
    f->row_marks.reset(new std::atomic<uint8_t>[marked]);
    for (uint32_t y = 0; y < marked; y++) {
        f->row_marks[y].store(0, std::memory_order_relaxed);
    }
    const unsigned encoders = pieces > 0 ? png_pieces_encoders(png) : 0;
    f->free_encoders.store(encoders >= 32 ? ~0u : (1u << encoders) - 1, std::memory_order_relaxed);
    f->start_tick = tick_count_ms();
    f->end_tick = f->start_tick;
    render_gate_open(f);
}

// The caller's part of the render once the gate is open, to the workers' join.
static void render_flow_finish(render_flow *f) {
    if (f->workers[0]->handle == nullptr) {
        render_flow_rows(f, 0);  // no worker could be started
    }
    // The caller encodes the pieces as they become ready, and waits for them and for the last
    // row; while it encodes, the workers take the pieces made ready meanwhile themselves.
    for (;;) {
        const uint32_t seen = f->events.load(std::memory_order_acquire);
        f->caller_encoding.store(true, std::memory_order_release);
        render_flow_encode_ready(f);
        f->caller_encoding.store(false, std::memory_order_release);
        if (f->steps_done.load(std::memory_order_acquire) == f->steps) {
            break;
        }
        std::unique_lock<std::mutex> hold(f->lock);
        f->changed.wait(hold,
                        [f, seen] { return f->events.load(std::memory_order_acquire) != seen; });
    }
    render_flow_join(f);
    // Pieces left when every encoder was busy, if any.
    render_flow_encode_ready(f);
}

void render_flow_run(render_flow *f, const scene *s, png_pieces *png) {
    render_flow_open(f, s, png);
    render_flow_finish(f);
}

void render_parallel(const scene *s, uint32_t *pixels) {
    // The render at once: the gate open before the workers are started here, each rendering
    // as soon as it runs, the way a render with nothing to do meanwhile goes fastest.
    render_flow f = {};
    render_flow_make(&f, pixels, 0, false);
    render_flow_open(&f, s, nullptr);
    for (worker *w : f.workers) {
        worker_start(w);
    }
    render_flow_finish(&f);
}
