// The strip renderer with 2 x 2 supersampling: each picture pixel is the mean of its four
// samples, packed after averaging; strips write only their picture rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "render/camera.h"
#include "render/render.h"
#include "render_fixtures.h"
#include "settings.h"
#include "shading/trace.h"

static_assert(SUPERSAMPLING, "this test needs the supersampling settings");

namespace {

vec3 sample_colour(const scene &s, uint32_t x, uint32_t y) {
    return trace_ray(&s, camera_ray(s.camera, x, y), TRACE_DEPTH);
}

// Picture pixel (x, y) is the mean of samples (2x, 2y), (2x + 1, 2y), (2x, 2y + 1) and
// (2x + 1, 2y + 1) in that order, packed: computed one at a time on this thread.
std::vector<uint32_t> reference_picture(const scene &s) {
    const uint32_t w = s.camera->width / 2;
    const uint32_t h = s.camera->height / 2;
    std::vector<uint32_t> out(size_t{w} * h);
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            out[size_t{y} * w + x] = colour_pack(colour_average4(
                sample_colour(s, 2 * x, 2 * y), sample_colour(s, 2 * x + 1, 2 * y),
                sample_colour(s, 2 * x, 2 * y + 1), sample_colour(s, 2 * x + 1, 2 * y + 1)));
        }
    }
    return out;
}

std::vector<uint32_t> blank_picture(const camera &c) {
    return std::vector<uint32_t>(size_t{c.width / 2} * (c.height / 2), PICTURE_SENTINEL);
}

TEST(RenderStripSupersampled, EachStripWritesItsPictureRows) {
    const struct {
        const char *name;
        uint32_t width, height;  // samples
        uint32_t picture_rows;   // picture rows per strip
    } cases[] = {
        {"64 x 32 samples", 64, 32, 2},
        {"the final program's 2560 x 1600 samples", 2560, 1600, 100},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        test_scene t;
        test_scene_lit_wall(&t, k.width, k.height);
        const uint32_t w = k.width / 2;
        const std::vector<uint32_t> want = reference_picture(t.s);
        std::vector<uint32_t> one_by_one = blank_picture(t.cam);
        for (int s = 0; s < 8; s++) {
            SCOPED_TRACE(s);
            const size_t first = size_t{k.picture_rows} * static_cast<uint32_t>(s) * w;
            const size_t end = first + size_t{k.picture_rows} * w;
            std::vector<uint32_t> expected = blank_picture(t.cam);
            std::copy(want.begin() + first, want.begin() + end, expected.begin() + first);
            std::vector<uint32_t> picture = blank_picture(t.cam);
            render_one_strip(t.s, &picture, s);
            EXPECT_EQ(picture_difference(picture, expected, w), "");
            render_one_strip(t.s, &one_by_one, s);
        }
        std::vector<uint32_t> threaded = blank_picture(t.cam);
        render_parallel(&t.s, threaded.data());
        EXPECT_EQ(picture_difference(threaded, one_by_one, w), "");
#ifndef _WIN32
        // The caller alone, no worker started: every picture row from the one counter.
        std::vector<uint32_t> alone = blank_picture(t.cam);
        {
            const no_threads guard;
            render_parallel(&t.s, alone.data());
        }
        EXPECT_EQ(picture_difference(alone, one_by_one, w), "");
#endif
    }
}

// Crafted scenes whose four samples of one pixel trace to exactly the colours given (the
// filter is seen through render_parallel, not called directly). Three black samples and one
// (2, 2, 2) give the packed mean 127, not the mean of packed or clamped samples (63). With
// 1e16 the order of the sum shows: top left + top right rounds back to 1e16, so the order
// top left, top right, bottom left, bottom right gives 1 / 4, other orders 0 or 2 / 4.
TEST(RenderStripSupersampled, MeanOfFourSamplesPackedAfterAveraging) {
    const vec3 black = {0, 0, 0};
    const vec3 bright = {2, 2, 2};
    const vec3 big = {1e16, 1e16, 1e16};
    const vec3 one = {1, 1, 1};
    const vec3 minus_big = {-1e16, -1e16, -1e16};
    const struct {
        const char *name;
        uint32_t px, py;
        vec3 samples[4];  // top left, top right, bottom left, bottom right
        uint32_t pixel;
    } cases[] = {
        {"bright bottom right, pixel (0, 0)", 0, 0, {black, black, black, bright}, 0xff7f7f7fu},
        {"bright top left, pixel (7, 7)", 7, 7, {bright, black, black, black}, 0xff7f7f7fu},
        {"bright top right, pixel (3, 4)", 3, 4, {black, bright, black, black}, 0xff7f7f7fu},
        {"bright bottom left, pixel (5, 2)", 5, 2, {black, black, bright, black}, 0xff7f7f7fu},
        {"summed in reading order", 2, 6, {big, one, minus_big, one}, 0xff3f3f3fu},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        test_scene t;
        test_scene_block_colours(&t, 16, 16, k.px, k.py, k.samples);
        for (uint32_t i = 0; i < 4; i++) {
            const vec3 c = sample_colour(t.s, 2 * k.px + i % 2, 2 * k.py + i / 2);
            ASSERT_EQ(c.x, k.samples[i].x) << "sample " << i;
            ASSERT_EQ(c.y, k.samples[i].y) << "sample " << i;
            ASSERT_EQ(c.z, k.samples[i].z) << "sample " << i;
        }
        std::vector<uint32_t> expected(64, 0xff000000u);
        expected[k.py * 8 + k.px] = k.pixel;
        std::vector<uint32_t> picture = blank_picture(t.cam);
        render_parallel(&t.s, picture.data());
        EXPECT_EQ(picture_difference(picture, expected, 8), "");
    }
}

}  // namespace
