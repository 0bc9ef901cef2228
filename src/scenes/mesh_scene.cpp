// The mesh scene: a teapot of 1023 triangles on a white floor. z is up; the camera looks from
// the front (negative y), slightly from above.
#include "scenes/mesh_triangles.h"
#include "scenes/scenes.h"
#include "settings.h"

// Texture, colour, specular, shininess, reflectivity, refraction index, transparency.
static const material floor_material = {nullptr, {1, 1, 1}, {0.4, 0.5, 0.4}, 100, 0.4, 0, 0};
static const material mesh_material = {nullptr, {0.5, 1, 0.5}, {0.8, 0.8, 0.8}, 80, 0, 0, 0};

// The table's last triangle, the second half of the lid's last quad, is left out.
static constexpr uint32_t MESH_SCENE_TRIANGLES = MESH_TRIANGLE_COUNT - 1;

int scene_build(scene *out) {
    camera *cam = new camera;

    scene_object_table.clear();
    scene_object_table.reserve(MESH_SCENE_TRIANGLES + 1);
    scene_object_table.push_back(object_new_plane(floor_material, {0, 3, 0}, {0, 0, 1}));
    for (uint32_t t = 0; t < MESH_SCENE_TRIANGLES; t++) {
        const double *v = mesh_triangles + 9 * t;
        scene_object_table.push_back(object_new_triangle(mesh_material, {v[0], v[1], v[2]},
                                                         {v[3], v[4], v[5]}, {v[6], v[7], v[8]}));
    }

    light *lights = new light[2]{
        {0.6, vec3_normalize({2, 5, 3})},
        {0.8, vec3_normalize({2, -5, 8})},
    };
    const vec3 background = {0.4, 0.4, 0.4};
    *cam = {{0, -5, 2.5}, {0, 0, 1}, 50, OUTPUT_WIDTH, OUTPUT_HEIGHT};

    // Camera, objects and their count, lights and their count, ambient, background; no
    // search structure yet.
    *out = {cam,
            scene_copy_objects(),
            static_cast<uint32_t>(scene_object_table.size()),
            lights,
            2,
            0.1,
            background,
            nullptr};
    return 1;
}
