// What the textured scene's builder produces, and its failure when an image is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scenes/scenes.h"
#include "settings.h"
#include "support/expect.h"
#include "support/files.h"

namespace {

// Builds the scene from the project root (where textures/ is) and releases it afterwards.
class DemoScene : public testing::Test {
   protected:
    void SetUp() override {
        // Standard error is captured during the build, so the log can be compared in a test and
        // shown if the build fails.
        log = stderr_of([&] { built = scene_build(&s); });
        ASSERT_EQ(built, 1) << log;
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so a scene that was not
        // built must be skipped here.
        if (built) {
            scene_free(&s);
        }
    }
    scene s = {};
    int built = 0;
    std::string log;
};

// The cast is unchecked, so the object must be a sphere: in this scene that holds for indices 0, 1
// and 4 to 28.
const sphere &sphere_of(const object &o) { return *static_cast<const sphere *>(o.shape); }

// The images' paths as the system writes them.
#ifdef _WIN32
const std::string GRASS = "textures\\grass.png";
const std::string MERCATOR = "textures\\mercator.png";
#else
const std::string GRASS = "textures/grass.png";
const std::string MERCATOR = "textures/mercator.png";
#endif

TEST_F(DemoScene, LoadsBothImagesInOrder) {
    // The whole log is compared, so an additional message or a swapped loading order fails too.
    EXPECT_EQ(log, "INFO: Loaded texture \"" + GRASS + "\" (512x512)\n" +
                       "INFO: Loaded texture \"" + MERCATOR + "\" (1024x512)\n");
}

TEST_F(DemoScene, ObjectsInTableOrder) {
    // Fatal, because the loops below index up to 28 in both the array and the table: four single
    // objects and 25 small spheres.
    ASSERT_EQ(s.object_count, 29u);
    ASSERT_EQ(scene_object_table.size(), 29u);
    EXPECT_EQ(s.objects[0].type, OBJECT_SPHERE);
    EXPECT_EQ(s.objects[1].type, OBJECT_SPHERE);
    EXPECT_EQ(s.objects[2].type, OBJECT_BOX);
    EXPECT_EQ(s.objects[3].type, OBJECT_PLANE);
    for (uint32_t i = 4; i < 29; i++) {
        EXPECT_EQ(s.objects[i].type, OBJECT_SPHERE) << i;
        EXPECT_EQ(sphere_of(s.objects[i]).radius, 0.05) << i;
    }
    // The array holds copies of the constructor-made records, sharing their shapes.
    for (uint32_t i = 0; i < 29; i++) {
        EXPECT_NE(&s.objects[i], scene_object_table[i]) << i;
        EXPECT_EQ(s.objects[i].shape, scene_object_table[i]->shape) << i;
    }
    const box &b = *static_cast<const box *>(s.objects[2].shape);
    EXPECT_EQ(b.centre.x, -0.2);
    EXPECT_EQ(b.half_size.z, 0.5);
    const plane &ground = *static_cast<const plane *>(s.objects[3].shape);
    EXPECT_EQ(ground.normal.y, 1.0);
}

TEST_F(DemoScene, LatticeCentresInDoubleArithmetic) {
    const struct {
        uint32_t index;
        vec3 centre;
    } cases[] = {
        {4, {-0.1, 0.4, 0}},
        {8, {1.0999999999999999, 0.72, 0}},
        {16, {0.5, 0.4, 0.4}},
        {14, {-0.1, 0.24000000000000002, 0.4}},
        {22, {0.7999999999999999, 0.4, 0.6000000000000001}},
        {24, {-0.1, 0.08000000000000002, 0.8}},
        {28, {1.0999999999999999, 0.4, 0.8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        expect_vec3_eq(sphere_of(s.objects[c.index]).centre, c.centre);
    }
}

TEST_F(DemoScene, TexturesOnlyOnTheMapBallAndTheGround) {
    for (uint32_t i = 0; i < s.object_count; i++) {
        // Addresses are compared, not contents: the objects must point at the module's own two
        // textures.
        const texture *expected = i == 1 ? &mercator_texture : (i == 3 ? &grass_texture : nullptr);
        EXPECT_EQ(s.objects[i].material.texture, expected) << i;
    }
    EXPECT_EQ(s.objects[0].material.transparency, 0.8);
    EXPECT_EQ(s.objects[0].material.refraction_index, 1.1);
    EXPECT_EQ(s.objects[4].material.reflectivity, 0.3);
}

TEST_F(DemoScene, LightsCameraAndSettings) {
    ASSERT_EQ(s.light_count, 2u);
    EXPECT_EQ(s.lights[0].intensity, 0.6);
    EXPECT_EQ(s.lights[1].intensity, 0.8);
    const vec3 d0 = s.lights[0].direction;
    // This is (2, 5, 3) divided by its length, the square root of 38. The tolerance allows a few
    // roundings in the last digits.
    expect_vec3_near(d0, {0.3244428422615251, 0.8111071056538127, 0.48666426339228763}, 1e-15);
    // The second light swaps x and y, (5, 2, 3). The length is the same, so the components equal
    // those of the first light exactly.
    expect_vec3_eq(s.lights[1].direction, {d0.y, d0.x, d0.z});
    EXPECT_EQ(s.camera->position.z, 2.0);
    EXPECT_EQ(s.camera->look_at.z, 0.0);
    EXPECT_EQ(s.camera->fov, 50.0);
    // The builder sets the picture size; only the program entry doubles it.
    EXPECT_EQ(s.camera->width, OUTPUT_WIDTH);
    EXPECT_EQ(s.camera->height, OUTPUT_HEIGHT);
    EXPECT_EQ(s.ambient, 0.1);
    EXPECT_EQ(s.background.z, 0.85);
}

// Runs the builder in an empty working directory, so that neither image exists.
TEST(DemoSceneBuild, MissingImagesEndTheBuildAfterOneLine) {
    // The working directory belongs to the whole process, and the other tests find textures/
    // through it. It is restored before any check can fail, and before the folder is removed,
    // since some systems refuse to delete a current directory.
    const std::filesystem::path root = std::filesystem::current_path();
    const std::filesystem::path folder = temp_folder_make();
    std::filesystem::current_path(folder);
    scene s = {};
    // Neither result of a build, so the check for 0 shows that the builder really returned it.
    int built = -1;
    const std::string log = stderr_of([&] { built = scene_build(&s); });
    std::filesystem::current_path(root);
    temp_folder_remove(folder);

    EXPECT_EQ(built, 0);
    // 78 is the decoder's "failed to open file" code.
    EXPECT_EQ(log, "FATAL: Error #78 loading texture \"" + GRASS + "\"\n");
    // The failed scene is not passed to scene_free, so the builder itself must leave the table
    // empty and the textures without pixels.
    EXPECT_TRUE(scene_object_table.empty());
    EXPECT_EQ(grass_texture.pixels, nullptr);
    EXPECT_EQ(mercator_texture.pixels, nullptr);
}

}  // namespace
