#include "render/camera.h"

#include <cmath>

// Degrees to half-angle radians: 3.14159265 / 360 in double precision.
static constexpr double CAMERA_HALF_DEGREE = 0.008726646250000001;

ray camera_ray(const camera *c, uint32_t x, uint32_t y) {
    const vec3 eye = c->position;
    // Frame: w points back at the eye, u to the right, v up (unit, as w and u are).
    const vec3 w = vec3_normalize(vec3_sub(eye, c->look_at));
    const vec3 u = vec3_normalize(vec3_cross(vec3_make(0, 1, 0), w));
    const vec3 v = vec3_cross(w, u);
    const vec3 centre = vec3_sub(eye, w);  // the image plane, one unit in front of the eye
    const double plane_height = 2 * std::tan(c->fov * CAMERA_HALF_DEGREE);
    const double aspect = static_cast<double>(c->width) / c->height;
    const double across = (x + 0.5) / c->width;
    const double h = ((across - 0.5) * aspect) * plane_height;
    // H - y in unsigned arithmetic, so row 0 is the top.
    const double t = ((static_cast<double>(c->height - y) - 0.5) / c->height - 0.5) * plane_height;
    const vec3 cell = vec3_add(centre, vec3_add(vec3_scale(u, h), vec3_scale(v, t)));
    return {eye, vec3_normalize(vec3_sub(cell, eye))};
}
