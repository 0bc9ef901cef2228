// What the teapot scene's builder produces.
#include <gtest/gtest.h>

#include "scenes/mesh_triangles.h"
#include "scenes/scenes.h"
#include "support/expect.h"

namespace {

// Builds the scene afresh for each test and releases it afterwards. One test compares the objects
// with the source table, coordinate by coordinate, and the other checks materials, lights, camera
// and background.
class MeshScene : public testing::Test {
   protected:
    void SetUp() override { ASSERT_EQ(scene_build(&s), 1); }
    void TearDown() override { scene_free(&s); }
    scene s = {};
};

TEST_F(MeshScene, FloorThenTableTriangles) {
    // One floor plane and 1023 triangles. Fatal, because the loop below indexes up to 1023.
    ASSERT_EQ(s.object_count, 1024u);
    ASSERT_EQ(scene_object_table.size(), 1024u);
    ASSERT_EQ(s.objects[0].type, OBJECT_PLANE);
    const plane &floor = *static_cast<const plane *>(s.objects[0].shape);
    EXPECT_EQ(floor.point.y, 3.0);
    EXPECT_EQ(floor.normal.z, 1.0);
    EXPECT_EQ(s.objects[0].material.reflectivity, 0.4);
    // Object t + 1 is table triangle t, vertices in table order; table triangle 1023 is left
    // out, and the degenerate triangles 391 and 768 stay in.
    for (uint32_t i = 1; i < 1024; i++) {
        ASSERT_EQ(s.objects[i].type, OBJECT_TRIANGLE) << i;
        const triangle &tri = *static_cast<const triangle *>(s.objects[i].shape);
        // A triangle takes nine doubles, three per vertex. Object 392 is triangle 391, so its row
        // starts at 9 * 391 = 3519.
        const double *row = mesh_triangles + 9 * (i - 1);
        for (int k = 0; k < 3; k++) {
            EXPECT_EQ(tri.vertices[k].x, row[3 * k]) << i;
            EXPECT_EQ(tri.vertices[k].y, row[3 * k + 1]) << i;
            EXPECT_EQ(tri.vertices[k].z, row[3 * k + 2]) << i;
        }
    }
    // Objects 392 and 769 are the degenerate triangles 391 and 768, shifted by one for the floor.
    const triangle &pole = *static_cast<const triangle *>(s.objects[392].shape);
    EXPECT_EQ(pole.vertices[0].z, pole.vertices[1].z);
    const triangle &knob = *static_cast<const triangle *>(s.objects[769].shape);
    EXPECT_EQ(knob.vertices[0].z, 1.9038);
}

TEST_F(MeshScene, PlainMaterialsLightsAndCamera) {
    for (uint32_t i = 0; i < s.object_count; i++) {
        EXPECT_EQ(s.objects[i].material.texture, nullptr) << i;
    }
    EXPECT_EQ(s.objects[1].material.colour.y, 1.0);
    EXPECT_EQ(s.objects[1].material.shininess, 80.0);
    ASSERT_EQ(s.light_count, 2u);
    // The direction (2, -5, 8) divided by its length, the square root of 93, with room for
    // rounding in the last digits.
    expect_vec3_near(s.lights[1].direction,
                     {0.20739033894608505, -0.5184758473652127, 0.8295613557843402}, 1e-15);
    EXPECT_EQ(s.camera->position.y, -5.0);
    EXPECT_EQ(s.camera->look_at.z, 1.0);
    EXPECT_EQ(s.camera->width, 640u);
    EXPECT_EQ(s.camera->height, 400u);
    EXPECT_EQ(s.background.x, 0.4);
}

}  // namespace
