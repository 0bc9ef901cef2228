// Sampling a texture and the colour of a surface; the loading is in texture_load.cpp, so
// that a program without textures links no decoder.
#include "shading/texture.h"

#include <cmath>

#include "math/maths.h"
#include "settings.h"

// floor(x) wrapped into 0..n-1: ((floor(x) mod n) + n) mod n. Within the int range the
// integer remainder gives it (fmod's result exactly, at a fraction of the cost); farther
// coordinates are reduced in double, so that they cannot overflow an int.
static int32_t texture_wrap(double floored, int32_t n) {
    if (floored > -2147483648.0 && floored < 2147483648.0 && n > 0) {
        const int32_t i = static_cast<int32_t>(floored);
        if ((n & (n - 1)) == 0) {
            // A power of two: the low bits of the two's complement are the wrapped value.
            return static_cast<int32_t>(static_cast<uint32_t>(i) & static_cast<uint32_t>(n - 1));
        }
        const int32_t r = i % n;
        return r < 0 ? r + n : r;
    }
    double m = std::fmod(floored, static_cast<double>(n));  // exact, with the sign of floored
    if (m < 0) {
        m += n;
    }
    // A coordinate that is not finite (a degenerate hit) has no texel: take the first.
    return m >= 0 && m < n ? static_cast<int32_t>(m) : 0;
}

static vec3 texture_texel(const texture &t, int32_t x, int32_t y) {
    return colour_unpack(
        t.pixels[static_cast<size_t>(y) * static_cast<size_t>(t.width) + static_cast<size_t>(x)]);
}

vec3 texture_sample(const object &o, double u, double v) {
    const texture &t = *o.material.texture;
    const double px = t.width * u;
    const double py = t.height * v;
    const double fx0 = std::floor(px);
    const double fy0 = std::floor(py);
    const int32_t x0 = texture_wrap(fx0, t.width);
    const int32_t y0 = texture_wrap(fy0, t.height);
    if constexpr (!TEXTURE_MAPPING) {
        return texture_texel(t, x0, y0);
    }
    // The right-hand and lower neighbours, (x0 + 1) mod w and (y0 + 1) mod h.
    const int32_t x1 = x0 + 1 == t.width ? 0 : x0 + 1;
    const int32_t y1 = y0 + 1 == t.height ? 0 : y0 + 1;
    const double fx = px - fx0;
    const double fy = py - fy0;
    const vec3 c00 = texture_texel(t, x0, y0);
    const vec3 c10 = texture_texel(t, x1, y0);
    const vec3 c01 = texture_texel(t, x0, y1);
    const vec3 c11 = texture_texel(t, x1, y1);
    // Summed in this order: top pair, then the lower left, then the lower right.
    vec3 c = vec3_add(vec3_scale(c00, (1 - fx) * (1 - fy)), vec3_scale(c10, fx * (1 - fy)));
    c = vec3_add(c, vec3_scale(c01, (1 - fx) * fy));
    return vec3_add(c, vec3_scale(c11, fx * fy));
}

// arccos as atan2(sqrt(1 - x^2), x), with x clamped so rounding past +-1 gives no NaN.
static double texture_acos(double x) {
    x = x < -1 ? -1 : (x > 1 ? 1 : x);
    return math_atan2(std::sqrt(1 - x * x), x);
}

// Planar mapping: the image is anchored at the world origin and repeats once per unit along
// U = (ny, nz, -nx) and V = U x n, neither normalised nor made perpendicular to n.
// (Both mappings go unused in the build without texture mapping.)
[[maybe_unused]] static vec3 texture_planar(const object &o, vec3 point) {
    const vec3 n = static_cast<const plane *>(o.shape)->normal;
    const vec3 axis_u = vec3_make(n.y, n.z, -n.x);
    const vec3 axis_v = vec3_cross(axis_u, n);
    return texture_sample(o, vec3_dot(point, axis_u), vec3_dot(point, axis_v));
}

// Spherical mapping: v runs from 0 at the top (+y) to 1 at the bottom; u is 0 towards +x,
// 0.25 towards +z, 0.5 towards -x, 0.75 towards -z.
[[maybe_unused]] static vec3 texture_spherical(const object &o, vec3 point) {
    const vec3 pole = vec3_make(0, -1, 0);
    const vec3 equator = vec3_make(1, 0, 0);
    const vec3 vp = vec3_normalize(vec3_sub(point, static_cast<const sphere *>(o.shape)->centre));
    const double cos_phi = -vec3_dot(pole, vp);
    const double phi = texture_acos(cos_phi);
    const double v = phi * 0.31830988654751274;  // 1 / 3.14159265
    // At a pole (cos phi = +-1, sin phi = 0) the meridian is undefined: take theta = 0. The
    // test is on the cosine because at the lower pole phi is the double nearest pi, whose
    // sine is 1.2e-16 rather than 0.
    const double y = std::fabs(cos_phi) >= 1 ? 1.0 : vec3_dot(vp, equator) / math_sin(phi);
    const double theta = texture_acos(y) * 0.15915494327375637;  // 1 / 6.2831853
    const double u = vec3_dot(vec3_cross(pole, equator), vp) > 0 ? theta : 1 - theta;
    return texture_sample(o, u, v);
}

vec3 object_colour(const object &o, vec3 point) {
    if constexpr (TEXTURE_MAPPING) {
        if (o.material.texture != nullptr) {
            if (o.type == OBJECT_PLANE) {
                return texture_planar(o, point);
            }
            if (o.type == OBJECT_SPHERE) {
                return texture_spherical(o, point);
            }
        }
    }
    return o.material.colour;
}
