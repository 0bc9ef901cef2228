// libFuzzer target: texture sampling is memory-safe for every image the decoder returns.
// The input is decoded as texture_load decodes a file (LodePNG, 8-bit RGBA); an image that
// decodes is sampled through object_colour on a textured plane and a textured sphere at
// points taken from the input and at extreme ones. The sanitizers catch bad accesses and
// undefined behaviour; a colour outside the texel range, or not a number where the mapping
// has finite coordinates, aborts.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <lodepng.h>

#include "scene/scene.h"
#include "shading/texture.h"

namespace {

// Headers asking for more pixels than this are not decoded: the decoder reserves room for
// the whole image up front, which libFuzzer's allocation limit would report as a crash. What
// the programs do with such files is covered by the reliability tests.
constexpr uint64_t FUZZ_MAX_PIXELS = 1u << 22;

// The largest colour a texel unpacks to (the byte 255 times the single-precision 1/255) with
// room for the rounding of the bilinear sum.
constexpr double FUZZ_MAX_CHANNEL = 255 * COLOUR_BYTE_SCALE * (1 + 1e-12);

// Reads doubles and small numbers off the input, cycling through it.
struct fuzz_reader {
    const uint8_t *data;
    size_t size;
    size_t at;
};

uint8_t fuzz_byte(fuzz_reader *r) {
    if (r->size == 0) {
        return 0;
    }
    const uint8_t b = r->data[r->at % r->size];
    r->at++;
    return b;
}

// Any bit pattern: NaN, infinities, subnormals and everything between.
double fuzz_raw_double(fuzz_reader *r) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) {
        bits = bits << 8 | fuzz_byte(r);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// A finite number of moderate size: -128 .. 127.99 in steps of 1/256, times 10^(-8 .. 7).
double fuzz_moderate(fuzz_reader *r) {
    const int whole = static_cast<int8_t>(fuzz_byte(r));
    const double frac = fuzz_byte(r) / 256.0;
    const int exponent = fuzz_byte(r) % 16 - 8;
    return (whole + frac) * std::pow(10.0, exponent);
}

void fuzz_check_colour(vec3 c, bool must_be_finite) {
    for (const double channel : {c.x, c.y, c.z}) {
        if (std::isnan(channel)) {
            if (must_be_finite) {
                std::abort();
            }
            continue;
        }
        if (!(channel >= 0 && channel <= FUZZ_MAX_CHANNEL)) {
            std::abort();
        }
    }
}

// Coordinates that stress floor, wrap and the arc cosines.
const double EXTREMES[] = {0.0,
                           -0.0,
                           1e300,
                           -1e300,
                           DBL_MAX,
                           -DBL_MAX,
                           1e-300,
                           -1e-300,
                           5e-324,
                           -5e-324,
                           0.5,
                           -0.1,
                           0.99,
                           1.0,
                           -1.0,
                           2147483648.0,
                           -2147483649.0,
                           9007199254740993.0,
                           1e19,
                           -1e19,
                           INFINITY,
                           -INFINITY,
                           NAN};

void fuzz_sample(const texture &t, const uint8_t *data, size_t size) {
    fuzz_reader r = {data, size, 0};
    const material m = {&t, {0.5, 0.5, 0.5}, {0, 0, 0}, 0, 0, 0, 0};

    // Planes: the axis-aligned frames and one normal from the input (normalised as the
    // constructor does, so possibly NaN for a zero vector).
    std::vector<plane> planes = {{{0, 0, 0}, {0, 1, 0}},
                                 {{0, 0, 0}, {0, -1, 0}},
                                 {{0, 0, 0}, {0, 0, 1}},
                                 {{0, 0, 0}, {1, 0, 0}}};
    planes.push_back(
        {{0, 0, 0}, vec3_normalize({fuzz_moderate(&r), fuzz_moderate(&r), fuzz_moderate(&r)})});
    const bool last_normal_finite = std::isfinite(planes.back().normal.x);
    for (size_t i = 0; i < planes.size(); i++) {
        const object o = {OBJECT_PLANE, &planes[i], m};
        const bool frame_finite = i + 1 < planes.size() || last_normal_finite;
        for (const double a : EXTREMES) {
            for (const vec3 p : {vec3{a, 0, 0}, vec3{0, a, 0}, vec3{0, 0, a}, vec3{a, -a, a}}) {
                fuzz_check_colour(object_colour(o, p), false);
            }
        }
        for (int k = 0; k < 8; k++) {
            const vec3 p = {fuzz_moderate(&r), fuzz_moderate(&r), fuzz_moderate(&r)};
            fuzz_check_colour(object_colour(o, p), frame_finite);
            const vec3 q = {fuzz_raw_double(&r), fuzz_raw_double(&r), fuzz_raw_double(&r)};
            fuzz_check_colour(object_colour(o, q), false);
        }
    }

    // Spheres: points on the surface from directions in the input, the exact poles and
    // points anywhere, including the centre itself.
    const sphere spheres[] = {{{0, 0, 0}, 1},
                              {{0.75, 0.2, 0.6}, 0.15},
                              {{fuzz_moderate(&r), fuzz_moderate(&r), fuzz_moderate(&r)},
                               std::fabs(fuzz_moderate(&r)) + 1e-3}};
    for (const sphere &s : spheres) {
        sphere shape = s;
        const object o = {OBJECT_SPHERE, &shape, m};
        const vec3 up = {0, s.radius, 0};
        if (s.centre.x == 0 && s.centre.y == 0 && s.centre.z == 0 && s.radius == 1) {
            // The exact top pole maps to u = 1, v = 0: the top-left texel alone.
            const vec3 texel0 = colour_unpack(t.pixels[0]);
            const vec3 at_top = object_colour(o, up);
            if (!(at_top.x == texel0.x && at_top.y == texel0.y && at_top.z == texel0.z)) {
                std::abort();
            }
        }
        fuzz_check_colour(object_colour(o, vec3_add(s.centre, up)), true);
        fuzz_check_colour(object_colour(o, vec3_sub(s.centre, up)), true);
        fuzz_check_colour(object_colour(o, s.centre), false);
        for (const double a : EXTREMES) {
            for (const vec3 d : {vec3{a, 0, 0}, vec3{0, a, 0}, vec3{0, 0, a}, vec3{a, a, -a}}) {
                fuzz_check_colour(object_colour(o, vec3_add(s.centre, d)), false);
            }
        }
        for (int k = 0; k < 8; k++) {
            const vec3 d =
                vec3_normalize({fuzz_moderate(&r), fuzz_moderate(&r), fuzz_moderate(&r)});
            const bool on_surface = std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.z);
            fuzz_check_colour(object_colour(o, vec3_add(s.centre, vec3_scale(d, s.radius))),
                              on_surface);
            const vec3 q = {fuzz_raw_double(&r), fuzz_raw_double(&r), fuzz_raw_double(&r)};
            fuzz_check_colour(object_colour(o, q), false);
        }
    }
}

// Decodes like the loader, samples what decodes, releases like the scene does.
void fuzz_decode_and_sample(const uint8_t *data, size_t size) {
    unsigned w = 0;
    unsigned h = 0;
    LodePNGState state;
    lodepng_state_init(&state);
    const unsigned header = lodepng_inspect(&w, &h, &state, data, size);
    lodepng_state_cleanup(&state);
    if (header == 0 && static_cast<uint64_t>(w) * h > FUZZ_MAX_PIXELS) {
        return;
    }
    unsigned char *rgba = nullptr;
    const unsigned error = lodepng_decode32(&rgba, &w, &h, data, size);
    if (error != 0) {
        std::free(rgba);
        return;
    }
    texture t = {static_cast<int32_t>(w), static_cast<int32_t>(h),
                 reinterpret_cast<uint32_t *>(rgba)};
    fuzz_sample(t, data, size);
    // The same block read as two other shapes that fit in it, so that sizes the decoded
    // images lack (they are mostly small and alike) are sampled too.
    const uint32_t count = w * h;
    fuzz_reader r = {data, size, size / 2};
    for (int k = 0; k < 2; k++) {
        const uint32_t across = 1 + (uint32_t{fuzz_byte(&r)} << 8 | fuzz_byte(&r)) % count;
        const texture view = {static_cast<int32_t>(across), static_cast<int32_t>(count / across),
                              t.pixels};
        fuzz_sample(view, data, size);
    }
    texture_free(&t);
}

// The input with every whole chunk's checksum made right, so that mutations of chunk
// contents reach the decoder instead of all stopping at the checksum test.
std::vector<uint8_t> fuzz_fix_checksums(const uint8_t *data, size_t size) {
    std::vector<uint8_t> fixed(data, data + size);
    size_t at = 8;
    while (at + 12 <= fixed.size()) {
        const size_t length = lodepng_chunk_length(fixed.data() + at);
        if (length > fixed.size() - at - 12) {
            break;
        }
        lodepng_chunk_generate_crc(fixed.data() + at);
        at += length + 12;
    }
    return fixed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_decode_and_sample(data, size);
    if (size < 8 + 12) {
        return 0;  // not even one chunk after the signature
    }
    const std::vector<uint8_t> fixed = fuzz_fix_checksums(data, size);
    if (std::memcmp(fixed.data(), data, size) != 0) {
        fuzz_decode_and_sample(fixed.data(), fixed.size());
    }
    return 0;
}
