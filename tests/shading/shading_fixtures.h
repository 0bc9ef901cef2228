// Small hand-made shading fixtures shared by the tests of both settings columns: a material of
// one colour, a scene over caller-owned arrays and a texture whose texels tell their place.
#pragma once

#include <cstdint>
#include <vector>

#include "scene/scene.h"

// A material of one colour that neither shines, reflects nor transmits.
inline material plain(vec3 colour) { return {nullptr, colour, {0, 0, 0}, 0, 0, 0, 0}; }

// A scene over caller-owned object and light arrays; the tracer needs no camera.
inline scene make_scene(std::vector<object> &objects, std::vector<light> &lights, double ambient,
                        vec3 background) {
    scene s = {};
    s.objects = objects.data();
    s.object_count = static_cast<uint32_t>(objects.size());
    s.lights = lights.data();
    s.light_count = static_cast<uint32_t>(lights.size());
    s.ambient = ambient;
    s.background = background;
    return s;
}

// A 4-column image whose red byte tells the column and green byte the row, so that a
// sample's red is the blend of columns and its green the blend of rows. With 2 rows the
// sampling cases are easy to follow; the mapping cases take all 4, whose greens are not
// symmetric, so that a mirrored v shows.
inline constexpr double COLUMN_RED[4] = {10, 20, 40, 80};
inline constexpr double ROW_GREEN[4] = {100, 200, 150, 250};

inline texture grid_texture(int32_t rows = 2) {
    static uint32_t pixels[16];
    for (uint32_t y = 0; y < 4; y++) {
        for (uint32_t x = 0; x < 4; x++) {
            const uint32_t red = static_cast<uint32_t>(COLUMN_RED[x]);
            const uint32_t green = static_cast<uint32_t>(ROW_GREEN[y]);
            pixels[y * 4 + x] = red | green << 8 | 0x80000000u;  // alpha is never read
        }
    }
    return {4, rows, pixels};
}
