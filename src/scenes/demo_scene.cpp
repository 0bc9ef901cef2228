// The textured scene: a glass ball, a ball wrapped in a map, a low box and a slanted 5 x 5
// lattice of small mirror balls on a grass plane. y is up; the camera looks along -z.
#include "scenes/scenes.h"
#include "settings.h"
#include "shading/texture.h"

// Texture, colour, specular, shininess, reflectivity, refraction index, transparency.
static const material grass_material = {&grass_texture, {0, 0.4, 0}, {0, 0, 0}, 0, 0, 0, 0};
static const material glass_material = {nullptr, {1, 1, 1}, {0.3, 0.3, 0.3}, 200, 0, 1.1, 0.8};
static const material mercator_material = {
    &mercator_texture, {0, 0, 1}, {0.5, 0.5, 0.5}, 100, 0, 0, 0};
static const material box_material = {nullptr, {0.7, 0.3, 0.2}, {0.4, 0.4, 0.4}, 100, 0, 0, 0};
static const material small_sphere_material = {
    nullptr, {0.2, 0.3, 0.7}, {0.8, 0.8, 0.8}, 200, 0.3, 0, 0};

// The texture files, relative to the working folder, named as the system writes paths.
#ifdef _WIN32
static const char GRASS_PATH[] = "textures\\grass.png";
static const char MERCATOR_PATH[] = "textures\\mercator.png";
#else
static const char GRASS_PATH[] = "textures/grass.png";
static const char MERCATOR_PATH[] = "textures/mercator.png";
#endif

int scene_build(scene *out) {
    camera *cam = new camera;

    grass_texture = texture_load(GRASS_PATH);
    if (grass_texture.pixels == nullptr) {
        delete cam;
        return 0;
    }
    mercator_texture = texture_load(MERCATOR_PATH);
    if (mercator_texture.pixels == nullptr) {
        texture_free(&grass_texture);
        delete cam;
        return 0;
    }

    scene_object_table = {
        object_new_sphere(glass_material, {0.35, 0.6, 0.5}, 0.25),
        object_new_sphere(mercator_material, {0.75, 0.2, 0.6}, 0.15),
        object_new_box(box_material, {-0.2, 0.15, 0}, {0.3, 0.1, 0.5}),
        object_new_plane(grass_material, {0, 0, 0}, {0, 1, 0}),
    };
    // Row j of the lattice holds its five balls together, column i by column.
    for (int j = 0; j < 5; j++) {
        for (int i = 0; i < 5; i++) {
            const vec3 centre = {0.3 * i - 0.1, 0.08 * (i - j) + 0.4, 0.2 * j};
            scene_object_table.push_back(object_new_sphere(small_sphere_material, centre, 0.05));
        }
    }

    light *lights = new light[2]{
        {0.6, vec3_normalize({2, 5, 3})},
        {0.8, vec3_normalize({5, 2, 3})},
    };
    const vec3 background = {0.7, 0.7, 0.85};
    *cam = {{0.5, 0.5, 2}, {0.5, 0.5, 0}, 50, OUTPUT_WIDTH, OUTPUT_HEIGHT};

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
