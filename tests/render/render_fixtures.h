// Small scenes and picture helpers shared by the renderer tests of both settings columns.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "render/camera.h"
#include "render/render.h"
#include "scene/scene.h"

// Never produced by colour_pack (its alpha is always 255): marks pixels nothing wrote.
constexpr uint32_t PICTURE_SENTINEL = 0x12345678u;

// A scene in caller storage: s points into the record, so the record stays where it is made.
struct test_scene {
    camera cam;
    plane wall;
    sphere balls[4];
    object objects[4];
    light lamp;
    scene s;
};

// A camera at the origin looking down -z.
inline camera test_camera(uint32_t width, uint32_t height, double fov) {
    return {{0, 0, 0}, {0, 0, -1}, fov, width, height};
}

// One wall facing the camera, lit from the upper right and in front. The highlight on the
// half vector changes with the ray direction along both axes, so a picture that is mirrored,
// upside down or has its strips out of order differs from the right one.
inline void test_scene_lit_wall(test_scene *t, uint32_t width, uint32_t height) {
    t->cam = test_camera(width, height, 60);
    t->wall = {{0, 0, -4}, {0, 0, 1}};
    const material m = {nullptr, {0.1, 0.2, 0.3}, {1, 0.8, 0.6}, 4, 0, 0, 0};
    t->objects[0] = {OBJECT_PLANE, &t->wall, m};
    t->lamp = {1, {0.48, 0.64, 0.6}};
    t->s = {&t->cam, t->objects, 1, &t->lamp, 1, 0.5, {0, 0, 0}, nullptr};
}

// The four samples of picture pixel (px, py) of the supersampled grid each see their own
// small unlit sphere at full ambient, so they trace to exactly the given colours (top left,
// top right, bottom left, bottom right); every other sample sees the black background.
inline void test_scene_block_colours(test_scene *t, uint32_t width, uint32_t height, uint32_t px,
                                     uint32_t py, const vec3 colours[4]) {
    t->cam = test_camera(width, height, 90);
    for (uint32_t i = 0; i < 4; i++) {
        const ray r = camera_ray(&t->cam, 2 * px + i % 2, 2 * py + i / 2);
        t->balls[i] = {ray_point_at(r, 4), 0.05};
        const material m = {nullptr, colours[i], {0, 0, 0}, 1, 0, 0, 0};
        t->objects[i] = {OBJECT_SPHERE, &t->balls[i], m};
    }
    t->s = {&t->cam, t->objects, 4, nullptr, 0, 1, {0, 0, 0}, nullptr};
}

// Strip strip of s's camera rendered into *picture on this thread.
inline void render_one_strip(const scene &s, std::vector<uint32_t> *picture, int strip) {
    render_job job = {&s, s.camera, picture->data(), strip};
    render_strip(&job);
}

// "" when the pictures are equal, else where they first differ.
inline std::string picture_difference(const std::vector<uint32_t> &got,
                                      const std::vector<uint32_t> &want, uint32_t width) {
    if (got.size() != want.size()) {
        return "sizes differ: " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    }
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] != want[i]) {
            char text[128];
            std::snprintf(text, sizeof(text), "element %zu (x %zu, y %zu): 0x%08x, want 0x%08x", i,
                          i % width, i / width, static_cast<unsigned>(got[i]),
                          static_cast<unsigned>(want[i]));
            return text;
        }
    }
    return "";
}

// While alive, no thread can be created: the default stack asked of the system is larger than
// the address space, so std::thread fails the way it does when the system has no threads left.
// Linux only: CreateThread has no default that a test could spoil.
#ifndef _WIN32
struct no_threads {
    pthread_attr_t saved;
    no_threads() {
        pthread_getattr_default_np(&saved);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t{1} << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~no_threads() {
        pthread_setattr_default_np(&saved);
        pthread_attr_destroy(&saved);
    }
};
#endif

// The ways of the render flow a test can bring about: on the workers, and on the caller alone
// while no thread can be created (Linux only, above). no_threads_while(refuse) keeps threads
// from starting for as long as its result lives, where refuse is true.
#ifdef _WIN32
constexpr bool FLOW_ON_WORKERS[] = {true};
static inline int no_threads_while(bool) { return 0; }
#else
constexpr bool FLOW_ON_WORKERS[] = {true, false};
static inline std::unique_ptr<no_threads> no_threads_while(bool refuse) {
    return std::unique_ptr<no_threads>(refuse ? new no_threads : nullptr);
}
#endif
