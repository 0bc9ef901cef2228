// The eight-strip parallel renderer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "image/png_write.h"
#include "render/worker.h"
#include "scene/scene.h"
#include "settings.h"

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

// A render on eight workers that take the picture's rows one at a time as they come free, in
// an order that finishes the encode's pieces one after another, with the picture's encode in
// pieces beside it: each piece of png_pieces is encoded as soon as the rows it reads are
// rendered (in the pieces rendered last, each row is filtered as soon as it and the row above
// are, by the worker that rendered the later of them, and the piece is deflated as soon as its
// rows are filtered), by the calling thread, which waits during the render, or by a worker
// when the caller is busy with another piece or the last rows are being rendered, so that the
// workers keep to the rows and only the deflates of the last pieces are left after the render.
// The workers are started ahead (render_flow_start), the first of them filling the picture
// while the caller builds the scene and its structure; they wait at a gate until
// render_flow_run opens it.
struct render_flow;

// One worker's part: the flow and its number.
struct render_flow_seat {
    render_flow *flow;
    uint32_t index;
};

struct render_flow {
    // Set by render_flow_start.
    uint32_t *pixels;    // the picture
    size_t fill_bytes;   // filled with the byte 255 by the first worker before the render
    bool started_ahead;  // by render_flow_start, the first worker to fill the picture
    worker *workers[RENDER_STRIPS];
    render_flow_seat seats[RENDER_STRIPS];
    // Set by render_flow_run before the gate opens.
    const struct scene *scene;
    png_pieces *png;  // null, or the encode whose pieces go beside the render
    uint32_t steps;   // picture rows to render (camera rows, or pairs of them with supersampling)
    uint32_t pieces;  // of png encoded beside the render (0: none)
    // Per piece, its rows filtered so far, or the rows it reads rendered so far (see
    // render_flow_by_rows, render.cpp).
    std::unique_ptr<std::atomic<uint32_t>[]> piece_rows;
    // Per picture row (with pieces), how many of it and the row above are rendered.
    std::unique_ptr<std::atomic<uint8_t>[]> row_marks;
    std::atomic<uint32_t> gate;  // openings so far: the first worker's fill and the caller's
    std::atomic<uint32_t> next_step;
    std::atomic<uint32_t> steps_done;
    std::unique_ptr<std::atomic<bool>[]> piece_taken;  // per piece, whether an encoder has it
    std::atomic<uint32_t> free_encoders;               // png's encoder numbers not in use, as bits
    std::atomic<uint32_t> pieces_encoded;
    std::atomic<bool> caller_encoding;  // the caller is taking ready pieces
    std::atomic<uint32_t> events;       // counts the pieces handed to the caller and the last row
    // Where the workers wait for the gate and the caller for events.
    std::mutex lock;
    std::condition_variable changed;
    // The render's two tick readings: before the gate opens, and after the last row.
    uint32_t start_tick;
    uint32_t end_tick;
    int64_t end_ns;  // the last row's end on the steady clock, for the stage timings
};

// Starts the eight workers for a render into pixels, the first of which fills fill_bytes of the
// picture with 255; then all wait for render_flow_run or render_flow_cancel, one of which must
// follow. A worker that cannot be started leaves its rows to the others; a first worker that
// cannot be started leaves the fill (done here) and its rows to the caller.
void render_flow_start(render_flow *f, uint32_t *pixels, size_t fill_bytes);

// Renders s's camera rows into the picture (the scene complete, its structure attached, the
// camera set to the sample grid) and encodes png's pieces beside it, when png has pieces for
// a picture of the render's rows; returns once every row is rendered, every piece of png is
// encoded and every worker is joined and freed. Rows whose workers could not be started are
// rendered by the caller.
void render_flow_run(render_flow *f, const scene *s, png_pieces *png);

// Ends the workers of render_flow_start without a render (the scene could not be built).
void render_flow_cancel(render_flow *f);

// Whether a program's run releases its memory before it returns: under the sanitizers, whose
// leak checker must see a clean exit. Elsewhere the picture, the encode's memory, the scene and
// its structure are left to the exit, which releases the whole address space at once, instead
// of some tenths of a millisecond of frees and unmaps after the file is written.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool RENDER_RUN_RELEASES_MEMORY = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer) || __has_feature(leak_sanitizer)
constexpr bool RENDER_RUN_RELEASES_MEMORY = true;
#else
constexpr bool RENDER_RUN_RELEASES_MEMORY = false;
#endif
#else
constexpr bool RENDER_RUN_RELEASES_MEMORY = false;
#endif

// Renders the whole picture on eight workers started here at once (and render_flow_run,
// without an encode), so that the picture takes about as long as its mean row's share rather than
// its slowest strip. Rows whose workers cannot be started are rendered by the calling thread.
void render_parallel(const scene *s, uint32_t *pixels);
