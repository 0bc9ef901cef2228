// Primary rays: exact directions of small grids, the frame, unit length, symmetry and the
// picture's orientation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <vector>

#include "math/maths.h"
#include "render/camera.h"
#include "render_fixtures.h"
#include "support/expect.h"

namespace {

// Height of the image plane at unit distance for fov 90: 2 tan(45 degrees) with pi taken to
// eight decimals, so just below 2.
const double S90 = 2 * math_tan(90 * 0.008726646250000001);

// Frame vectors recovered from rays are unit vectors rebuilt from differences of unit
// vectors: a few units in the last place each.
constexpr double FRAME_TOLERANCE = 1e-15;

camera camera_at(vec3 position, vec3 look_at, uint32_t width, uint32_t height) {
    return {position, look_at, 50, width, height};
}

struct frame {
    vec3 u, v, w;
};

// The frame as the rays show it: a 1 x 1 grid looks along -w, the two samples of a 2 x 1 grid
// differ along u, those of a 1 x 2 grid along v (top minus bottom).
frame frame_of(camera c) {
    c.width = 1;
    c.height = 1;
    const vec3 w = vec3_neg(camera_ray(&c, 0, 0).direction);
    c.width = 2;
    const vec3 u =
        vec3_normalize(vec3_sub(camera_ray(&c, 1, 0).direction, camera_ray(&c, 0, 0).direction));
    c.width = 1;
    c.height = 2;
    const vec3 v =
        vec3_normalize(vec3_sub(camera_ray(&c, 0, 0).direction, camera_ray(&c, 0, 1).direction));
    return {u, v, w};
}

const double MESH_LENGTH = std::sqrt(27.25);

const struct frame_case {
    const char *name;
    camera cam;
    frame expected;
} FRAME_CASES[] = {
    {"at the origin looking down -z",
     camera_at({0, 0, 0}, {0, 0, -1}, 16, 8),
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    {"away from the origin",
     camera_at({1, 2, 3}, {1, 2, -7}, 16, 8),
     {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
    {"looking along +x: right is +z",
     camera_at({0, 0, 0}, {5, 0, 0}, 16, 8),
     {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}},
    {"the mesh scene's camera",
     camera_at({0, -5, 2.5}, {0, 0, 1}, 64, 40),
     {{1, 0, 0},
      {0, 1.5 / MESH_LENGTH, 5 / MESH_LENGTH},
      {0, -5 / MESH_LENGTH, 1.5 / MESH_LENGTH}}},
};

TEST(CameraRay, TwoByTwoAtTheOriginIsExact) {
    const camera c = test_camera(2, 2, 90);
    const struct {
        const char *name;
        uint32_t x, y;
        vec3 towards;  // normalised to give the direction
    } cases[] = {
        {"top left", 0, 0, {-S90 / 4, S90 / 4, -1}},
        {"top right", 1, 0, {S90 / 4, S90 / 4, -1}},
        {"bottom left", 0, 1, {-S90 / 4, -S90 / 4, -1}},
        {"bottom right", 1, 1, {S90 / 4, -S90 / 4, -1}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const ray r = camera_ray(&c, k.x, k.y);
        expect_vec3_eq(r.origin, {0, 0, 0});
        expect_vec3_eq(r.direction, vec3_normalize(k.towards));
    }
}

// A camera turned about the vertical axis and tilted: the column's offset (along u) and the
// row's (along v) each have both horizontal components, so the order in which they join the
// plane's centre shows in the last bits of most directions. Pinned as the rays are formed: the
// two offsets summed, then added to the centre; samples in row order.
TEST(CameraRay, TurnedCameraDirectionsToTheBit) {
    const struct {
        const char *name;
        camera cam;
        vec3 directions[4];
    } cases[] = {
        {"turned right, looking down",
         camera_at({0, 1, 0}, {3, 0, -4}, 2, 2),
         {{0x1.a17479730e09fp-2, 0x1.f9dac9f897c68p-6, -0x1.d3413341498c3p-1},
          {0x1.861eed007cf5ep-1, 0x1.f9dac9f897c68p-6, -0x1.4b35af0c11178p-1},
          {0x1.6c17ffa26428cp-2, -0x1.9d0f9fd5fe2dcp-2, -0x1.afae3760d84b7p-1},
          {0x1.6b70b01828054p-1, -0x1.9d0f9fd5fe2dcp-2, -0x1.27a2b32b9fd6cp-1}}},
        {"turned left, looking up",
         camera_at({0, 0, 0}, {-2, 1, -3}, 2, 2),
         {{-0x1.516f1e181e9c3p-1, 0x1.de679dc220aefp-2, -0x1.2dc4d83394d77p-1},
          {-0x1.298c1587c0294p-2, 0x1.de679dc220aefp-2, -0x1.ab8ae5166931ep-1},
          {-0x1.730c6891da3aep-1, 0x1.4b56ac9ccd044p-5, -0x1.6030c7ea2e457p-1},
          {-0x1.6cc6aa7b37669p-2, 0x1.4b56ac9ccd044p-5, -0x1.ddf6d4cd029fdp-1}}},
    };
    for (const auto &k : cases) {
        for (uint32_t i = 0; i < 4; i++) {
            const vec3 got = camera_ray(&k.cam, i % 2, i / 2).direction;
            const vec3 &want = k.directions[i];
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << k.name << ", sample " << i << std::hexfloat << ": (" << got.x << ", " << got.y
                << ", " << got.z << "), pinned (" << want.x << ", " << want.y << ", " << want.z
                << ")";
        }
    }
}

// A 4 x 2 grid is twice as wide as high: the horizontal offsets take the aspect ratio.
TEST(CameraRay, WideGridScalesAcross) {
    const camera c = test_camera(4, 2, 90);
    expect_vec3_eq(camera_ray(&c, 3, 0).direction, vec3_normalize({0.75 * S90, 0.25 * S90, -1}));
    expect_vec3_eq(camera_ray(&c, 0, 1).direction, vec3_normalize({-0.75 * S90, -0.25 * S90, -1}));
}

TEST(CameraRay, FrameFromTheFixedUpVector) {
    for (const auto &k : FRAME_CASES) {
        SCOPED_TRACE(k.name);
        const frame f = frame_of(k.cam);
        expect_vec3_near(f.u, k.expected.u, FRAME_TOLERANCE);
        expect_vec3_near(f.v, k.expected.v, FRAME_TOLERANCE);
        expect_vec3_near(f.w, k.expected.w, FRAME_TOLERANCE);
    }
}

// In the z-up mesh scene the picture's up is close to +z.
TEST(CameraRay, MeshCameraUpIsNearlyZ) {
    const frame f = frame_of(camera_at({0, -5, 2.5}, {0, 0, 1}, 640, 400));
    expect_vec3_near(f.v, {0, 0.2873, 0.9578}, 5e-5);
}

TEST(CameraRay, EverySampleStartsAtTheEyeWithUnitDirection) {
    const struct {
        const char *name;
        camera cam;
    } cases[] = {
        {"mesh camera, 640 x 400", camera_at({0, -5, 2.5}, {0, 0, 1}, 640, 400)},
        {"odd grid away from the origin", camera_at({1.5, -2, 7}, {-3, 4, 0.25}, 33, 17)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        double worst = 0;
        uint32_t moved_origins = 0;
        for (uint32_t y = 0; y < k.cam.height; y++) {
            for (uint32_t x = 0; x < k.cam.width; x++) {
                const ray r = camera_ray(&k.cam, x, y);
                worst = std::fmax(worst, std::fabs(vec3_dot(r.direction, r.direction) - 1));
                const vec3 p = k.cam.position;
                if (r.origin.x != p.x || r.origin.y != p.y || r.origin.z != p.z) {
                    moved_origins++;
                }
            }
        }
        EXPECT_EQ(moved_origins, 0u);
        EXPECT_LE(worst, 4 * std::numeric_limits<double>::epsilon());
    }
}

// With even sizes no sample lies on the axis; the four nearest it mirror one another. Their
// offsets come from (x + 0.5) / W - 0.5, so they mirror to within the rounding of a number
// near 0.5 (1.1e-16), not to a few ulps of the small offsets themselves.
TEST(CameraRay, CentralSamplesAreSymmetric) {
    const double tolerance = 4 * (0.5 * std::numeric_limits<double>::epsilon());
    const struct {
        const char *name;
        uint32_t width, height;
    } cases[] = {
        {"2 x 2", 2, 2},
        {"16 x 8", 16, 8},
        {"640 x 400", 640, 400},
        {"2560 x 1600", 2560, 1600},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const camera c = test_camera(k.width, k.height, 50);
        const uint32_t x = k.width / 2 - 1;
        const uint32_t y = k.height / 2 - 1;
        const vec3 tl = camera_ray(&c, x, y).direction;
        const vec3 tr = camera_ray(&c, x + 1, y).direction;
        const vec3 bl = camera_ray(&c, x, y + 1).direction;
        const vec3 br = camera_ray(&c, x + 1, y + 1).direction;
        EXPECT_LT(tl.x, 0);
        EXPECT_GT(tl.y, 0);
        for (const vec3 &d : {tr, bl, br}) {
            EXPECT_NEAR(std::fabs(d.x), -tl.x, tolerance);
            EXPECT_NEAR(std::fabs(d.y), tl.y, tolerance);
            EXPECT_DOUBLE_EQ(d.z, tl.z);
        }
        EXPECT_GT(tr.x, 0);
        EXPECT_GT(tr.y, 0);
        EXPECT_LT(bl.x, 0);
        EXPECT_LT(bl.y, 0);
        EXPECT_GT(br.x, 0);
        EXPECT_LT(br.y, 0);
    }
}

// Row 0 is the top and column 0 the left edge: nothing is mirrored.
TEST(CameraRay, RightHalfIsPlusUAndUpperHalfPlusV) {
    for (const auto &k : FRAME_CASES) {
        SCOPED_TRACE(k.name);
        uint32_t wrong = 0;
        for (uint32_t y = 0; y < k.cam.height; y++) {
            for (uint32_t x = 0; x < k.cam.width; x++) {
                const vec3 d = camera_ray(&k.cam, x, y).direction;
                const bool right = vec3_dot(d, k.expected.u) > 0;
                const bool upper = vec3_dot(d, k.expected.v) > 0;
                if (right != (x >= k.cam.width / 2) || upper != (y < k.cam.height / 2)) {
                    wrong++;
                }
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

// A row's rays formed together are camera_ray's, bit for bit, whatever the batch: from the
// first column or inside the row, one sample, a short run, a whole row.
TEST(CameraRay, RowBatchesAreTheSingleRays) {
    const struct {
        const char *name;
        camera cam;
        uint32_t first, count;
    } cases[] = {
        {"mesh camera, a whole row", camera_at({0, -5, 2.5}, {0, 0, 1}, 640, 400), 0, 640},
        {"mesh camera, one sample", camera_at({0, -5, 2.5}, {0, 0, 1}, 640, 400), 639, 1},
        {"odd grid, a run inside the row", camera_at({1.5, -2, 7}, {-3, 4, 0.25}, 33, 17), 5, 19},
        {"final grid, the last batch", camera_at({0.5, 0.5, 2}, {0.5, 0.5, 0}, 2560, 1600), 2496,
         64},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const camera_frame f = camera_frame_make(&k.cam);
        std::vector<vec3> columns;
        for (uint32_t x = k.first; x < k.first + k.count; x++) {
            columns.push_back(camera_frame_column(f, x));
        }
        std::vector<ray> rays(k.count);
        uint32_t different = 0;
        for (const uint32_t y : {0u, k.cam.height / 2, k.cam.height - 1}) {
            camera_frame_rays(f, columns.data(), y, rays);
            for (uint32_t i = 0; i < k.count; i++) {
                const ray want = camera_ray(&k.cam, k.first + i, y);
                if (std::memcmp(&rays[i], &want, sizeof(ray)) != 0) {
                    different++;
                }
            }
        }
        EXPECT_EQ(different, 0u);
    }
}

}  // namespace
