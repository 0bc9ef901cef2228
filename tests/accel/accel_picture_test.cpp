// Renders the program's built-in scene twice on the calling thread, every strip in turn, with
// the linear scan and with the search structure, and compares the pictures byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "geometry/accel.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"
#include "support/expect.h"

namespace {

// One suite name per program, so that the three executables' tests are told apart.
#if defined(RENDER_VARIANT_FINAL)
#define ACCEL_PICTURE_SUITE AccelPictureFinal
#elif defined(RENDER_VARIANT_PREVIEW)
#define ACCEL_PICTURE_SUITE AccelPicturePreview
#else
#define ACCEL_PICTURE_SUITE AccelPictureMesh
#endif

void render_all_strips(const scene *s, uint32_t *pixels) {
    for (uint32_t strip = 0; strip < RENDER_STRIPS; strip++) {
        render_job job = {s, s->camera, pixels, static_cast<int>(strip)};
        render_strip(&job);
    }
}

TEST(ACCEL_PICTURE_SUITE, SameAsLinearScan) {
    scene s = {};
    int built = 0;
    const std::string log = stderr_of([&] { built = scene_build(&s); });
    ASSERT_EQ(built, 1) << log;
    render_sample_grid(s.camera);
    const size_t count = static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT;
    std::vector<uint32_t> linear(count, 0xffffffffu);
    std::vector<uint32_t> fast(count, 0xffffffffu);

    ASSERT_EQ(s.accel, nullptr);
    render_all_strips(&s, linear.data());
    scene_accel_attach(&s);
    render_all_strips(&s, fast.data());
    scene_accel_detach(&s);
    EXPECT_EQ(s.accel, nullptr);
    scene_free(&s);

    size_t first = count;
    size_t differing = 0;
    for (size_t i = 0; i < count; i++) {
        if (linear[i] != fast[i]) {
            if (differing == 0) {
                first = i;
            }
            differing++;
        }
    }
    EXPECT_EQ(differing, 0u) << "first at x " << first % OUTPUT_WIDTH << ", y "
                             << first / OUTPUT_WIDTH << ": 0x" << std::hex << linear[first]
                             << " linear, 0x" << fast[first] << " with the structure";
}

}  // namespace
