// Pinhole camera: the primary ray through the centre of a sample cell.
#pragma once

#include <span>

#include "scene/scene.h"

// What camera_ray derives from the record before it looks at the sample: the frame (u to the
// right, v up), the centre of the image plane one unit in front of the eye, the plane's height
// and the grid's aspect ratio. A renderer derives it once per strip; camera_frame_ray then gives
// camera_ray's rays to the bit.
struct camera_frame {
    vec3 eye;
    vec3 u;
    vec3 v;
    vec3 centre;
    double plane_height;
    double aspect;
    uint32_t width;
    uint32_t height;
};

camera_frame camera_frame_make(const camera *c);

// The ray from the eye through sample (x, y) of the frame's width x height grid.
ray camera_frame_ray(const camera_frame &f, uint32_t x, uint32_t y);

// The horizontal offset of the cells of column x: u scaled by the column's distance from the
// centre. Rows share it; a renderer forms it once per column.
vec3 camera_frame_column(const camera_frame &f, uint32_t x);

// camera_frame_ray for consecutive samples of row y, one per element of out, from the offsets
// of their columns (columns[i] = camera_frame_column of the column of out[i]), with the row's
// offset formed once. No sample waits for the one before it, so the processor forms several
// at a time.
void camera_frame_rays(const camera_frame &f, const vec3 *columns, uint32_t y, std::span<ray> out);

// The ray from the eye through sample (x, y) of the camera's width x height grid, x from the
// left edge and y from the top. The frame is derived from the record on every call, with the
// world's up fixed at (0, 1, 0). The direction has unit length.
ray camera_ray(const camera *c, uint32_t x, uint32_t y);
