// The strip renderer with one sample per pixel: strip geometry, row order, leftover rows,
// and the threaded picture against the caller-thread one.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/png_write.h"

#include "render/camera.h"
#include "render/render.h"
#include "render/worker.h"
#include "render_fixtures.h"
#include "settings.h"
#include "shading/trace.h"

static_assert(!SUPERSAMPLING, "this test needs the one-sample settings");

namespace {

// Sample (x, y) traced and packed at element y * width + x, one at a time on this thread.
std::vector<uint32_t> reference_picture(const scene &s) {
    const camera &c = *s.camera;
    std::vector<uint32_t> out(static_cast<size_t>(c.width) * c.height);
    for (uint32_t y = 0; y < c.height; y++) {
        for (uint32_t x = 0; x < c.width; x++) {
            out[static_cast<size_t>(y) * c.width + x] =
                colour_pack(trace_ray(&s, camera_ray(&c, x, y), TRACE_DEPTH));
        }
    }
    return out;
}

std::vector<uint32_t> blank_picture(const camera &c) {
    return std::vector<uint32_t>(static_cast<size_t>(c.width) * c.height, PICTURE_SENTINEL);
}

const struct size_case {
    const char *name;
    uint32_t width, height;
    uint32_t strip_rows;  // rows of strips 0..6; the last strip takes the rest
} SIZE_CASES[] = {
    {"640 x 400: strips of 50 rows", 640, 400, 50},
    {"61 rows: the last strip takes 12", 64, 61, 7},
    {"5 rows: only the last strip has rows", 16, 5, 0},
    {"a single row", 9, 1, 0},
};

// The scene is asymmetric both ways, so the picture comparisons below see a flip.
TEST(RenderStrip, WallSceneIsAsymmetric) {
    test_scene t;
    test_scene_lit_wall(&t, 640, 400);
    const std::vector<uint32_t> want = reference_picture(t.s);
    const auto at = [&](uint32_t x, uint32_t y) { return want[y * 640u + x]; };
    EXPECT_NE(at(10, 10), at(10, 389));
    EXPECT_NE(at(10, 10), at(629, 10));
    EXPECT_NE(at(10, 50), at(10, 100));
}

// Strip s writes exactly its rows, sample (x, y) at element y * width + x, and nothing else.
TEST(RenderStrip, WritesOnlyItsRows) {
    for (const auto &k : SIZE_CASES) {
        SCOPED_TRACE(k.name);
        test_scene t;
        test_scene_lit_wall(&t, k.width, k.height);
        const std::vector<uint32_t> want = reference_picture(t.s);
        for (int s = 0; s < 8; s++) {
            SCOPED_TRACE(s);
            const uint32_t r0 = static_cast<uint32_t>(s) * k.strip_rows;
            const uint32_t r1 = s == 7 ? k.height : r0 + k.strip_rows;
            std::vector<uint32_t> expected = blank_picture(t.cam);
            for (size_t i = static_cast<size_t>(r0) * k.width; i < size_t{r1} * k.width; i++) {
                expected[i] = want[i];
            }
            std::vector<uint32_t> picture = blank_picture(t.cam);
            render_one_strip(t.s, &picture, s);
            EXPECT_EQ(picture_difference(picture, expected, k.width), "");
        }
    }
}

// Eight threads give the same picture as the strips rendered one after another here, and
// together they leave no row untouched, whatever the height.
TEST(RenderParallel, SameAsStripsOnTheCallerThread) {
    for (const auto &k : SIZE_CASES) {
        SCOPED_TRACE(k.name);
        test_scene t;
        test_scene_lit_wall(&t, k.width, k.height);
        std::vector<uint32_t> one_by_one = blank_picture(t.cam);
        for (int s = 0; s < 8; s++) {
            render_one_strip(t.s, &one_by_one, s);
        }
        EXPECT_EQ(picture_difference(one_by_one, reference_picture(t.s), k.width), "");
        for (int run = 0; run < 2; run++) {
            std::vector<uint32_t> threaded = blank_picture(t.cam);
            render_parallel(&t.s, threaded.data());
            EXPECT_EQ(picture_difference(threaded, one_by_one, k.width), "") << "run " << run;
        }
    }
}

// The render flow takes every row from one counter: with the rows on the caller alone (no
// worker can be started) or on the workers, it renders the whole picture, takes no row past
// the last and counts each row once, for every size.
TEST(RenderFlow, RendersEveryRowOnceAloneOrOnWorkers) {
    for (const auto &k : SIZE_CASES) {
        test_scene t;
        test_scene_lit_wall(&t, k.width, k.height);
        const std::vector<uint32_t> want = reference_picture(t.s);
        for (bool threads : FLOW_ON_WORKERS) {
            SCOPED_TRACE(std::string(k.name) + (threads ? "" : ", no worker"));
            [[maybe_unused]] const auto guard = no_threads_while(!threads);
            std::vector<uint32_t> picture = blank_picture(t.cam);
            render_flow flow = {};
            render_flow_start(&flow, picture.data(), picture.size() * sizeof(uint32_t));
            render_flow_run(&flow, &t.s, nullptr);
            EXPECT_EQ(picture_difference(picture, want, k.width), "");
            EXPECT_EQ(flow.steps_done.load(), k.height);
            EXPECT_EQ(flow.next_step.load(), k.height) << "a row taken past the last";
        }
    }
}

#ifndef _WIN32
void do_nothing(void *) {}
#endif

TEST(RenderParallel, CallerRendersStripsWhoseWorkerCannotStart) {
    test_scene t;
    test_scene_lit_wall(&t, 64, 61);
    std::vector<uint32_t> picture = blank_picture(t.cam);
#ifdef _WIN32
    GTEST_SKIP() << "no way to make CreateThread fail from a test";
#else
    {
        const no_threads guard;
        worker *probe = worker_create(do_nothing, nullptr);
        const bool refused = worker_start(probe) == nullptr;
        worker_free(probe);
        if (!refused) {
            GTEST_SKIP() << "this system starts threads even with an impossible stack size";
        }
        render_parallel(&t.s, picture.data());
    }
    EXPECT_EQ(picture_difference(picture, reference_picture(t.s), 64), "");
#endif
}

// The encode beside the render gives the bytes of the encode of the finished picture, and the
// picture itself, for heights that make pieces of every kind (none, one row past a piece, a
// last piece of 44 rows) and with the rows on the caller when no worker can be started.
TEST(RenderFlow, EncodesBesideTheRenderTheBytesOfTheFinishedPicture) {
    const struct {
        const char *name;
        uint32_t width, height;
    } cases[] = {
        {"one piece, encoded after the render", 20, PNG_PIECE_ROWS},
        {"one row past a piece", 33, PNG_PIECE_ROWS + 1},
        {"two pieces and a part", 64, 300},
        // Pieces filtered whole by their encoders beside those filtered row by row.
        {"three whole pieces", 16, 3 * PNG_PIECE_ROWS},
        {"four pieces and a part", 24, 4 * PNG_PIECE_ROWS + 5},
    };
    for (const auto &k : cases) {
        test_scene t;
        test_scene_lit_wall(&t, k.width, k.height);
        const std::vector<uint32_t> want = reference_picture(t.s);
        png_bytes whole = {};
        ASSERT_EQ(png_encode(want.data(), k.width, k.height, &whole), PNG_ENCODE_OK);
        const std::string expected(reinterpret_cast<const char *>(whole.data.get()), whole.size);
        for (bool threads : FLOW_ON_WORKERS) {
            SCOPED_TRACE(std::string(k.name) + (threads ? "" : ", no worker"));
            [[maybe_unused]] const auto guard = no_threads_while(!threads);
            std::vector<uint32_t> picture = blank_picture(t.cam);
            render_flow flow = {};
            render_flow_start(&flow, picture.data(), picture.size() * sizeof(uint32_t));
            png_pieces *pieces = png_pieces_begin(picture.data(), k.width, k.height, 8);
            EXPECT_EQ(
                png_pieces_count(pieces),
                k.height > PNG_PIECE_ROWS ? (k.height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS : 0u);
            render_flow_run(&flow, &t.s, pieces);
            for (const worker *w : flow.workers) {
                EXPECT_EQ(w, nullptr) << "a worker left behind";
            }
            EXPECT_EQ(flow.steps_done.load(), k.height);
            EXPECT_EQ(flow.pieces_encoded.load(), png_pieces_count(pieces))
                << "pieces left to the encode whole";
            EXPECT_EQ(picture_difference(picture, want, k.width), "");
            png_bytes png = {};
            EXPECT_EQ(png_pieces_finish(pieces, picture.data(), k.width, k.height, &png),
                      PNG_ENCODE_OK);
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(png.data.get()), png.size),
                      expected);
        }
    }
}

// Workers started for a scene that cannot be built end at the gate: nothing is rendered
// beyond the white fill, and every worker is joined.
TEST(RenderFlow, CancelledBeforeTheGateRendersNothing) {
    std::vector<uint32_t> picture(64 * 61, PICTURE_SENTINEL);
    render_flow flow = {};
    render_flow_start(&flow, picture.data(), picture.size() * sizeof(uint32_t));
    render_flow_cancel(&flow);
    for (const worker *w : flow.workers) {
        EXPECT_EQ(w, nullptr);
    }
    for (const uint32_t p : picture) {
        ASSERT_EQ(p, 0xffffffffu);
    }
}

}  // namespace
