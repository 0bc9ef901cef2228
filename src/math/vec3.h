// Vector and colour arithmetic shared by every part of the renderer.
// All operations are pure and reentrant: any number of workers may call them at once.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

// A point, a direction or a colour (red, green, blue in x, y, z; nominally 0..1, not clamped).
struct vec3 {
    double x;
    double y;
    double z;
};

// A ray: origin followed by direction. Every ray the renderer builds has a unit direction.
struct ray {
    vec3 origin;
    vec3 direction;
};

// The step that moves a secondary ray's origin off the surface it leaves.
constexpr double VEC3_NUDGE_STEP = 0.00001;

inline vec3 vec3_make(double x, double y, double z) { return {x, y, z}; }
inline vec3 vec3_add(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline vec3 vec3_sub(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline vec3 vec3_neg(vec3 a) { return {-a.x, -a.y, -a.z}; }
inline vec3 vec3_scale(vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double vec3_dot(vec3 a, vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline vec3 vec3_cross(vec3 a, vec3 b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// a times the reciprocal of its length, taken once. The zero vector gives NaNs.
inline vec3 vec3_normalize(vec3 a) {
    const double inv = 1.0 / std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    return vec3_scale(a, inv);
}

// origin + t * direction. A negative t is a caller's mistake: it is reported, and the point
// is returned all the same.
inline vec3 ray_point_at(ray r, double t) {
    if (t < 0) {
        std::fputs("WARNING: attempt to solve ray position for -ve t\n", stderr);
    }
    return vec3_add(r.origin, vec3_scale(r.direction, t));
}

// The mirror direction of d about the normal n: d - 2 (n.d) n.
inline vec3 vec3_reflect(vec3 n, vec3 d) {
    const double s = -2 * vec3_dot(n, d);
    return vec3_add(d, vec3_scale(n, s));
}

// Refraction of d at a surface of normal n facing the incoming ray, from a medium of index
// index_from into one of index index_to. Sets *total_internal to 1 and returns (0, 0, 0)
// when no light passes, else sets it to 0.
inline vec3 vec3_refract_between(vec3 n, vec3 d, double index_from, double index_to,
                                 int *total_internal) {
    const double eta = index_from / index_to;
    const double c = vec3_dot(n, d);
    // k: the squared sine of the refracted ray's angle; above 1 no light passes.
    const double k = eta * eta * (1 - c * c);
    if (k > 1) {
        *total_internal = 1;
        return vec3_make(0, 0, 0);
    }
    *total_internal = 0;
    return vec3_sub(vec3_scale(d, eta), vec3_scale(n, eta * c + std::sqrt(1 - k)));
}

// vec3_refract_between from a medium of index 1 into one of the given index.
inline vec3 vec3_refract(vec3 n, vec3 d, double index, int *total_internal) {
    return vec3_refract_between(n, d, 1.0, index, total_internal);
}

// p moved 0.00001 along d (a multiple of d, so unit d moves it 0.00001 world units).
inline vec3 vec3_nudge(vec3 p, vec3 d) { return vec3_add(p, vec3_scale(d, VEC3_NUDGE_STEP)); }

// One channel to a byte: clamp above at 1, scale by 255 and truncate toward zero.
// Negative values and NaN give 0, so nothing undefined reaches the integer conversion.
inline uint32_t colour_channel_byte(double c) {
    if (!(c > 0)) {
        return 0;
    }
    if (c > 1) {
        c = 1;
    }
    return static_cast<uint32_t>(c * 255.0);
}

// Packed pixel: red in bits 0-7, green 8-15, blue 16-23, alpha 255 in 24-31, so the bytes lie
// in memory as red, green, blue, alpha (8-bit RGBA).
inline uint32_t colour_pack(vec3 colour) {
    return colour_channel_byte(colour.x) | colour_channel_byte(colour.y) << 8 |
           colour_channel_byte(colour.z) << 16 | 0xff000000u;
}

// 1/255 held in single precision: a byte of 255 unpacks to a hair above 1.
constexpr double COLOUR_BYTE_SCALE = 0.003921568859368563;

// Red, green and blue bytes scaled to 0..1; alpha is ignored.
inline vec3 colour_unpack(uint32_t pixel) {
    return {static_cast<double>(pixel & 0xff) * COLOUR_BYTE_SCALE,
            static_cast<double>(pixel >> 8 & 0xff) * COLOUR_BYTE_SCALE,
            static_cast<double>(pixel >> 16 & 0xff) * COLOUR_BYTE_SCALE};
}

// ((a + b) + c + d) * 0.25 per channel: the 2 x 2 box filter of the supersampling build.
inline vec3 colour_average4(vec3 a, vec3 b, vec3 c, vec3 d) {
    return vec3_scale(vec3_add(vec3_add(vec3_add(a, b), c), d), 0.25);
}

// a (1 - x) + b x; the weight is not clamped.
inline vec3 colour_mix(vec3 a, vec3 b, double x) {
    return vec3_add(vec3_scale(a, 1 - x), vec3_scale(b, x));
}
