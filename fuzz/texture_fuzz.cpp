// libFuzzer target: texture decoding agrees with LodePNG, and texture sampling is memory-safe
// for every image the decoder returns.
// Each input is decoded every way the loader can (the fast path, the decode of record, the
// bounded reader, LodePNG alone), and so are two images made from it: its bytes as the
// scanlines of an image in a fast-path form, and its bytes as a raw deflate stream wrapped
// with right checksums. Where the ways part (see fuzz_compare) the target aborts.
// An image that decodes is sampled through object_colour on a textured plane and a textured
// sphere at points taken from the input and at extreme ones. The sanitizers catch bad
// accesses and undefined behaviour; a colour outside the texel range, or not a number where
// the mapping has finite coordinates, aborts.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libdeflate.h>
#include <lodepng.h>

#include "image/png_decode.h"
#include "image/png_read.h"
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

// Whether the input's header asks for more pixels than are decoded here.
bool fuzz_too_many_pixels(const uint8_t *data, size_t size) {
    unsigned w = 0;
    unsigned h = 0;
    LodePNGState state;
    lodepng_state_init(&state);
    const unsigned header = lodepng_inspect(&w, &h, &state, data, size);
    lodepng_state_cleanup(&state);
    return header == 0 && static_cast<uint64_t>(w) * h > FUZZ_MAX_PIXELS;
}

// Decodes like the loader, samples what decodes, releases like the scene does.
void fuzz_decode_and_sample(const uint8_t *data, size_t size) {
    if (fuzz_too_many_pixels(data, size)) {
        return;
    }
    unsigned w = 0;
    unsigned h = 0;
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

uint32_t fuzz_be32(const uint8_t *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Decodes the input every way the loader can and aborts where they part:
// - the fast path succeeds only where LodePNG does, with the same size and pixels;
// - png_decode_rgba gives LodePNG's code (and pixels);
// - the bounded reader returns a prefix of the input that ends at or before the first end
//   chunk and within the header's budget, and that prefix decodes to LodePNG's verdict on
//   the whole input (code, and pixels on success); the one exception is PNG_ERROR_TOO_LARGE,
//   allowed only when the input's chunks, each complete within it, run past the budget
//   before an end chunk.
void fuzz_compare(const uint8_t *data, size_t size) {
    if (fuzz_too_many_pixels(data, size)) {
        return;
    }
    unsigned char *lode = nullptr;
    unsigned lw = 0;
    unsigned lh = 0;
    const unsigned lode_code = lodepng_decode32(&lode, &lw, &lh, data, size);
    const auto same_image = [&](const unsigned char *px, unsigned pw, unsigned ph) {
        return lode_code == 0 && pw == lw && ph == lh &&
               std::memcmp(px, lode, static_cast<size_t>(pw) * ph * 4) == 0;
    };

    unsigned char *fast = nullptr;
    unsigned fw = 0;
    unsigned fh = 0;
    if (png_decode_fast(data, size, &fast, &fw, &fh)) {
        if (!same_image(fast, fw, fh)) {
            std::abort();
        }
        std::free(fast);
    }

    std::vector<unsigned char> read;
    const unsigned read_code = png_read_bounded({-1, data, size}, &read);
    if (read.size() > size || (!read.empty() && std::memcmp(read.data(), data, read.size()) != 0)) {
        std::abort();
    }
    if (size >= PNG_HEAD_SIZE) {
        const uint8_t *ihdr = data + 16;
        const uint64_t budget =
            png_read_budget(fuzz_be32(ihdr), fuzz_be32(ihdr + 4), ihdr[9], ihdr[8], ihdr[12]);
        const uint64_t limit =
            budget > UINT64_MAX - PNG_HEAD_SIZE ? UINT64_MAX : PNG_HEAD_SIZE + budget;
        // Walk the input's chunks as far as they are complete, up to the first end chunk.
        bool past_budget = false;
        uint64_t end_of_iend = 0;
        for (uint64_t at = PNG_HEAD_SIZE; at + 12 <= size;) {
            const uint32_t length = fuzz_be32(data + at);
            if (length > 0x7fffffffu || at + 12 + length > size) {
                break;
            }
            if (at + 12 + length > limit) {
                past_budget = true;
                break;
            }
            if (std::memcmp(data + at + 4, "IEND", 4) == 0) {
                end_of_iend = at + 12 + length;
                break;
            }
            at += 12 + length;
        }
        if ((end_of_iend != 0 && read.size() > end_of_iend) ||
            (read.size() > PNG_HEAD_SIZE && read.size() > limit)) {
            std::abort();
        }
        if (read_code == PNG_ERROR_TOO_LARGE && !past_budget) {
            std::abort();
        }
    }
    if (read_code == 0) {
        unsigned char *ours = nullptr;
        unsigned ow = 0;
        unsigned oh = 0;
        const unsigned code = png_decode_rgba(read.data(), read.size(), &ours, &ow, &oh);
        if (code != lode_code || (code == 0 && !same_image(ours, ow, oh))) {
            std::abort();
        }
        std::free(ours);
    } else if (read_code != PNG_ERROR_TOO_LARGE) {
        std::abort();  // reading memory cannot fail
    }

    unsigned char *both = nullptr;
    unsigned bw = 0;
    unsigned bh = 0;
    const unsigned code = png_decode_rgba(data, size, &both, &bw, &bh);
    if (code != lode_code || (code == 0 && !same_image(both, bw, bh))) {
        std::abort();
    }
    std::free(both);
    std::free(lode);
}

void fuzz_compare_bytes(const std::vector<uint8_t> &png) {
    if (!png.empty()) {
        fuzz_compare(png.data(), png.size());
    }
}

void fuzz_append_chunk(std::vector<uint8_t> *png, const char *type,
                       const std::vector<uint8_t> &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_chunk_create(&out, &size, static_cast<unsigned>(data.size()), type, data.data());
    png->insert(png->end(), out, out + size);
    std::free(out);
}

std::vector<uint8_t> fuzz_png(uint32_t w, uint32_t h, unsigned colour,
                              const std::vector<uint8_t> &zlib) {
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    fuzz_append_chunk(
        &png, "IHDR",
        {static_cast<uint8_t>(w >> 24), static_cast<uint8_t>(w >> 16), static_cast<uint8_t>(w >> 8),
         static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16),
         static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), 8, static_cast<uint8_t>(colour), 0,
         0, 0});
    fuzz_append_chunk(&png, "IDAT", zlib);
    fuzz_append_chunk(&png, "IEND", {});
    return png;
}

// A valid-looking image in a fast-path form made from the input: its bytes as scanlines
// (filter bytes included, so that bad ones occur too) of a small size and colour type taken
// from the first bytes, compressed by libdeflate at a level from the input.
std::vector<uint8_t> fuzz_scanline_png(const uint8_t *data, size_t size) {
    static constexpr unsigned COLOURS[4] = {0, 2, 4, 6};
    static constexpr unsigned CHANNELS[4] = {1, 3, 2, 4};
    const uint32_t w = 1 + data[0] % 40;
    const uint32_t h = 1 + data[1] % 40;
    const unsigned k = data[2] % 4;
    const uint64_t row = uint64_t{w} * CHANNELS[k] + 1;
    std::vector<uint8_t> raw(row * h);
    for (size_t i = 0; i < raw.size(); i++) {
        const uint8_t v = data[4 + i % (size - 4)];
        raw[i] = i % row == 0 ? v % 6 : static_cast<uint8_t>(v * (1 + i / 7));
    }
    libdeflate_compressor *c = libdeflate_alloc_compressor(data[3] % 13);
    std::vector<uint8_t> zlib(libdeflate_zlib_compress_bound(c, raw.size()));
    zlib.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), zlib.data(), zlib.size()));
    libdeflate_free_compressor(c);
    return fuzz_png(w, h, COLOURS[k], zlib);
}

// The input (after its first byte) as a raw deflate stream in a one-row grey image of the
// width that libdeflate's lenient inflate gives it, with the Adler-32 of that output: streams
// that libdeflate accepts but LodePNG may not, with every checksum right.
std::vector<uint8_t> fuzz_stream_png(const uint8_t *data, size_t size) {
    std::vector<uint8_t> inflated(1 << 16);
    size_t got = 0;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    const libdeflate_result r = libdeflate_deflate_decompress(
        d, data + 1, size - 1, inflated.data(), inflated.size(), &got);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS || got < 2) {
        return {};
    }
    std::vector<uint8_t> zlib = {0x78, 0x01};
    zlib.insert(zlib.end(), data + 1, data + size);
    const uint32_t adler = libdeflate_adler32(1, inflated.data(), got);
    for (int shift = 24; shift >= 0; shift -= 8) {
        zlib.push_back(static_cast<uint8_t>(adler >> shift));
    }
    return fuzz_png(static_cast<uint32_t>(got - 1), 1, 0, zlib);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_decode_and_sample(data, size);
    fuzz_compare(data, size);
    if (size >= 5) {
        fuzz_compare_bytes(fuzz_scanline_png(data, size));
        fuzz_compare_bytes(fuzz_stream_png(data, size));
    }
    if (size < 8 + 12) {
        return 0;  // not even one chunk after the signature
    }
    const std::vector<uint8_t> fixed = fuzz_fix_checksums(data, size);
    if (std::memcmp(fixed.data(), data, size) != 0) {
        fuzz_decode_and_sample(fixed.data(), fixed.size());
        fuzz_compare(fixed.data(), fixed.size());
    }
    return 0;
}
