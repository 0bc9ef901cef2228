// Guards the program's picture: renders its built-in scene through the library as the program
// does (eight workers, search structure included) and compares the pixels with the committed
// picture in docs/images/, then a hash of them with the value committed here. On a difference
// the report gives the differing pixel count, the largest channel difference and the first
// differing pixel, and the rendered and difference pictures are written into the build folder.
// If the change is intended, look at the new picture, refresh docs/images with
// scripts/render-docs and update the hash.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "geometry/accel.h"
#include "picture_compare.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"
#include "support/expect.h"

namespace {

#if defined(RENDER_VARIANT_FINAL)
#define PICTURE_SUITE FinalPicture
constexpr const char *PICTURE_NAME = "final";
constexpr uint64_t EXPECTED_PICTURE_HASH = 0x9f03ab0eb401dee4;
#elif defined(RENDER_VARIANT_PREVIEW)
#define PICTURE_SUITE PreviewPicture
constexpr const char *PICTURE_NAME = "preview";
constexpr uint64_t EXPECTED_PICTURE_HASH = 0x89553d9eb31da3bd;
#else
#define PICTURE_SUITE MeshPicture
constexpr const char *PICTURE_NAME = "mesh";
constexpr uint64_t EXPECTED_PICTURE_HASH = 0xe1f975356a9e922c;
#endif

// 64-bit FNV-1a over the picture's bytes in memory order (red, green, blue, alpha).
uint64_t picture_hash(const std::vector<uint32_t> &pixels) {
    uint64_t h = 0xcbf29ce484222325u;
    for (uint32_t p : pixels) {
        for (int shift = 0; shift < 32; shift += 8) {
            h = (h ^ (p >> shift & 0xff)) * 0x100000001b3u;
        }
    }
    return h;
}

TEST(PICTURE_SUITE, MatchesCommittedPicture) {
    scene s = {};
    int built = 0;
    const std::string log = stderr_of([&] { built = scene_build(&s); });
    ASSERT_EQ(built, 1) << log;
    scene_accel_attach(&s);
    render_sample_grid(s.camera);
    std::vector<uint32_t> pixels(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT, 0xffffffffu);
    render_parallel(&s, pixels.data());
    scene_accel_detach(&s);
    scene_free(&s);

    const std::string committed = std::string("docs/images/") + PICTURE_NAME + ".png";
    const std::string report = picture_check(committed.c_str(), pixels, OUTPUT_WIDTH, OUTPUT_HEIGHT,
                                             std::string(PICTURE_OUTPUT_DIR "/") + PICTURE_NAME);
    EXPECT_TRUE(report.empty()) << report;
    EXPECT_EQ(picture_hash(pixels), EXPECTED_PICTURE_HASH)
        << std::hex << "picture hash 0x" << picture_hash(pixels);
}

}  // namespace
