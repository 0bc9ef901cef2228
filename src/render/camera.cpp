#include "render/camera.h"

#include <cmath>

#include "math/maths.h"

// Degrees to half-angle radians: 3.14159265 / 360 in double precision.
static constexpr double CAMERA_HALF_DEGREE = 0.008726646250000001;

camera_frame camera_frame_make(const camera *c) {
    const vec3 eye = c->position;
    // w points back at the eye, u to the right, v up (unit, as w and u are).
    const vec3 w = vec3_normalize(vec3_sub(eye, c->look_at));
    const vec3 u = vec3_normalize(vec3_cross(vec3_make(0, 1, 0), w));
    const vec3 v = vec3_cross(w, u);
    return {eye,
            u,
            v,
            vec3_sub(eye, w),  // the image plane, one unit in front of the eye
            2 * math_tan(c->fov * CAMERA_HALF_DEGREE),
            static_cast<double>(c->width) / c->height,
            c->width,
            c->height};
}

// The vertical offset of row y, v scaled: H - y in unsigned arithmetic, so row 0 is the top.
static vec3 camera_frame_row(const camera_frame &f, uint32_t y) {
    const double t = ((static_cast<double>(f.height - y) - 0.5) / f.height - 0.5) * f.plane_height;
    return vec3_scale(f.v, t);
}

vec3 camera_frame_column(const camera_frame &f, uint32_t x) {
    const double across = (x + 0.5) / f.width;
    const double h = ((across - 0.5) * f.aspect) * f.plane_height;
    return vec3_scale(f.u, h);
}

// The ray through the cell whose column and row offsets are given.
static ray camera_frame_cell_ray(const camera_frame &f, vec3 column, vec3 row) {
    // The two offsets are summed before they move the plane's centre.
    const vec3 cell = vec3_add(f.centre, vec3_add(column, row));
    return {f.eye, vec3_normalize(vec3_sub(cell, f.eye))};
}

ray camera_frame_ray(const camera_frame &f, uint32_t x, uint32_t y) {
    return camera_frame_cell_ray(f, camera_frame_column(f, x), camera_frame_row(f, y));
}

void camera_frame_rays(const camera_frame &f, const vec3 *columns, uint32_t y, std::span<ray> out) {
    const vec3 row = camera_frame_row(f, y);
    for (size_t i = 0; i < out.size(); i++) {
        out[i] = camera_frame_cell_ray(f, columns[i], row);
    }
}

ray camera_ray(const camera *c, uint32_t x, uint32_t y) {
    return camera_frame_ray(camera_frame_make(c), x, y);
}
