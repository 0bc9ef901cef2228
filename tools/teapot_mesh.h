// The teapot's Bezier patches (tools/teapot/patches.txt) and their tessellation into the mesh
// scene's triangles: used by make_mesh_table for the shipped table and by the scaling
// benchmark for finer meshes. All arithmetic is in double precision.
#pragma once

#include <array>
#include <string>
#include <vector>

constexpr int TEAPOT_PATCH_COUNT = 32;
constexpr int TEAPOT_POINT_COUNT = 306;

struct teapot_point {
    double x, y, z;
};

struct teapot_patches {
    std::array<std::array<int, 16>, TEAPOT_PATCH_COUNT> nets;
    std::array<std::string, TEAPOT_PATCH_COUNT> labels;
    std::array<teapot_point, TEAPOT_POINT_COUNT> points;
};

// One group of the table: which patch, and whether both parameters run backwards.
struct teapot_group {
    int patch;
    bool turned;
    const char *label;
};

// The groups in table order.
extern const std::array<teapot_group, TEAPOT_PATCH_COUNT> TEAPOT_GROUPS;

// Prints "FATAL: what" on standard error.
void teapot_fatal(const std::string &what);

// Reads the patch file into *set. Returns false after printing a FATAL line.
bool teapot_load(const char *path, teapot_patches *set);

// The triangles in table order, three vertices each: every group's patch sampled on an
// (n + 1) x (n + 1) grid of (u, v) and split into n x n quads of two triangles, then placed
// in the mesh scene and, when rounded, rounded to 4 decimals (as the shipped table is, n = 4).
std::vector<teapot_point> teapot_tessellate(const teapot_patches &set, int n, bool rounded);
