// Renders the program's built-in scene on the calling thread, every strip in turn, with the
// linear scan and with the search structure on each of its box-test paths, and compares the
// pictures pixel for pixel, then the one on the default path with the committed picture in
// docs/images/ (which the program draws with eight workers). A difference is reported with its
// pixel count, the largest channel difference and the first differing pixel; the pictures are
// written into the build folder.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "accel_tree_bytes.h"
#include "geometry/accel.h"
#include "geometry/accel/layout.h"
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

    ASSERT_EQ(s.accel, nullptr);
    render_all_strips(&s, linear.data());
    scene_accel_attach(&s);
    // The structure's default path first, then every other one this machine has.
    std::vector<scene_accel_path> paths = {scene_accel_get_path(s.accel)};
    for (const scene_accel_path path : {ACCEL_PATH_SCALAR, ACCEL_PATH_VECTOR, ACCEL_PATH_AVX2}) {
        if (path != paths[0] && scene_accel_path_available(path)) {
            paths.push_back(path);
        }
    }
    std::vector<std::vector<uint32_t>> fast;
    for (const scene_accel_path path : paths) {
        ASSERT_TRUE(scene_accel_set_path(s.accel, path));
        fast.emplace_back(count, 0xffffffffu);
        render_all_strips(&s, fast.back().data());
    }
    scene_accel_detach(&s);
    EXPECT_EQ(s.accel, nullptr);
    scene_free(&s);

    const std::string prefix = std::string(PICTURE_OUTPUT_DIR "/") + PICTURE_NAME;
    for (size_t p = 0; p < paths.size(); p++) {
        const std::string path_name = paths[p] == ACCEL_PATH_SCALAR   ? "scalar"
                                      : paths[p] == ACCEL_PATH_VECTOR ? "vector"
                                                                      : "avx2";
        const picture_difference d = picture_compare(linear, fast[p]);
        if (d.differing != 0) {
            const std::string linear_path = prefix + "-linear.png";
            const std::string fast_path = prefix + "-structure-" + path_name + ".png";
            const std::string difference_path =
                prefix + "-structure-" + path_name + "-difference.png";
            picture_save(linear_path.c_str(), linear, OUTPUT_WIDTH, OUTPUT_HEIGHT);
            picture_save(fast_path.c_str(), fast[p], OUTPUT_WIDTH, OUTPUT_HEIGHT);
            picture_save(difference_path.c_str(), picture_difference_image(linear, fast[p]),
                         OUTPUT_WIDTH, OUTPUT_HEIGHT);
            ADD_FAILURE() << "with the structure's " << path_name
                          << " boxes against the linear scan: "
                          << picture_difference_report(d, OUTPUT_WIDTH, count) << "; wrote \""
                          << linear_path << "\", \"" << fast_path << "\" and \"" << difference_path
                          << "\"";
        }
    }
    const std::string committed = std::string("docs/images/") + PICTURE_NAME + ".png";
    const std::string report = picture_check(committed.c_str(), fast[0], OUTPUT_WIDTH,
                                             OUTPUT_HEIGHT, prefix + "-one-thread");
    EXPECT_TRUE(report.empty()) << "on the calling thread: " << report;
}

// The structure built by eight threads joining one job, as the workers may build it: the same
// nodes and units as the one-thread build's, and with it attached the committed picture.
TEST(ACCEL_PICTURE_SUITE, BuiltOnThreadsSameTreeAndPicture) {
    scene s = {};
    int built = 0;
    const std::string log = stderr_of([&] { built = scene_build(&s); });
    ASSERT_EQ(built, 1) << log;
    render_sample_grid(s.camera);
    scene_accel *one = scene_accel_build(s.objects, s.object_count);
    scene_accel_build_job *job = scene_accel_build_start(s.objects, s.object_count);
    std::vector<std::thread> joiners;
    for (int i = 0; i < 8; i++) {
        joiners.emplace_back([job] { scene_accel_build_join(job); });
    }
    scene_accel *a = scene_accel_build_join(job);
    for (std::thread &t : joiners) {
        t.join();
    }
    scene_accel_build_end(job);
    ASSERT_EQ(a->node_count, one->node_count);
    ASSERT_EQ(a->unit_count, one->unit_count);
    EXPECT_TRUE(accel_tree_bytes(a) == accel_tree_bytes(one));
    scene_accel_free(one);

    scene_accel_attach_built(&s, a);
    std::vector<uint32_t> pixels(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT, 0xffffffffu);
    render_all_strips(&s, pixels.data());
    scene_accel_detach(&s);
    scene_free(&s);
    const std::string committed = std::string("docs/images/") + PICTURE_NAME + ".png";
    const std::string report =
        picture_check(committed.c_str(), pixels, OUTPUT_WIDTH, OUTPUT_HEIGHT,
                      std::string(PICTURE_OUTPUT_DIR "/") + PICTURE_NAME + "-built-on-threads");
    EXPECT_TRUE(report.empty()) << report;
}

}  // namespace
