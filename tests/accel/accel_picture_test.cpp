// Renders the program's built-in scene twice on the calling thread, every strip in turn, with
// the linear scan and with the search structure, and compares the pictures pixel for pixel,
// then the one with the structure with the committed picture in docs/images/ (which the
// program draws with eight workers). A difference is reported with its pixel count, the largest
// channel difference and the first differing pixel; the pictures are written into the build
// folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geometry/accel.h"
#include "picture_compare.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"
#include "support/expect.h"

namespace {

// One suite name per program, so that the three executables' tests are told apart.
#if defined(RENDER_VARIANT_FINAL)
#define ACCEL_PICTURE_SUITE AccelPictureFinal
constexpr const char *PICTURE_NAME = "final";
#elif defined(RENDER_VARIANT_PREVIEW)
#define ACCEL_PICTURE_SUITE AccelPicturePreview
constexpr const char *PICTURE_NAME = "preview";
#else
#define ACCEL_PICTURE_SUITE AccelPictureMesh
constexpr const char *PICTURE_NAME = "mesh";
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

    const std::string prefix = std::string(PICTURE_OUTPUT_DIR "/") + PICTURE_NAME;
    const picture_difference d = picture_compare(linear, fast);
    if (d.differing != 0) {
        const std::string linear_path = prefix + "-linear.png";
        const std::string fast_path = prefix + "-structure.png";
        const std::string difference_path = prefix + "-structure-difference.png";
        picture_save(linear_path.c_str(), linear, OUTPUT_WIDTH, OUTPUT_HEIGHT);
        picture_save(fast_path.c_str(), fast, OUTPUT_WIDTH, OUTPUT_HEIGHT);
        picture_save(difference_path.c_str(), picture_difference_image(linear, fast), OUTPUT_WIDTH,
                     OUTPUT_HEIGHT);
        ADD_FAILURE() << "with the structure against the linear scan: "
                      << picture_difference_report(d, OUTPUT_WIDTH, count) << "; wrote \""
                      << linear_path << "\", \"" << fast_path << "\" and \"" << difference_path
                      << "\"";
    }
    const std::string committed = std::string("docs/images/") + PICTURE_NAME + ".png";
    const std::string report =
        picture_check(committed.c_str(), fast, OUTPUT_WIDTH, OUTPUT_HEIGHT, prefix + "-one-thread");
    EXPECT_TRUE(report.empty()) << "on the calling thread: " << report;
}

}  // namespace
