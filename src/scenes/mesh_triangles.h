#pragma once
#include <cstdint>

// Teapot table: 1024 triangles, 3 vertices each, x y z per vertex (9 doubles a triangle),
// already placed in the mesh scene and rounded to 4 decimals. Triangles 32g .. 32g + 31 are
// one Bezier patch on a 5 x 5 grid; quad q of a group is triangles 2q = (p0, p1, p2) and
// 2q + 1 = (p2, p3, p0). Generated into mesh_triangles.cpp by tools/make_mesh_table.
// The scene uses triangles 0..1022; 1023 is the second half of the lid's last quad.
constexpr uint32_t MESH_TRIANGLE_COUNT = 1024;
extern const double mesh_triangles[MESH_TRIANGLE_COUNT * 9];
