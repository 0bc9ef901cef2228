// Guards the program's picture: renders its built-in scene through the library as the program
// does (search structure included) and compares a hash of the pixels with the value committed
// here. A change of any pixel fails; if the change is intended, look at the new picture and
// update the value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "geometry/accel.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"
#include "support/expect.h"

namespace {

#if defined(RENDER_VARIANT_FINAL)
#define PICTURE_SUITE FinalPicture
constexpr uint64_t EXPECTED_PICTURE_HASH = 0x9f03ab0eb401dee4;
#elif defined(RENDER_VARIANT_PREVIEW)
#define PICTURE_SUITE PreviewPicture
constexpr uint64_t EXPECTED_PICTURE_HASH = 0x89553d9eb31da3bd;
#else
#define PICTURE_SUITE MeshPicture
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

TEST(PICTURE_SUITE, MatchesCommittedHash) {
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
    EXPECT_EQ(picture_hash(pixels), EXPECTED_PICTURE_HASH)
        << std::hex << "picture hash 0x" << picture_hash(pixels);
}

}  // namespace
