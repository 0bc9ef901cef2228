/*
 * Checks rendered pixels against an expected PNG for exact equality, with no tolerance.
 * picture_check drives the rest: it loads the expected file, compares sizes, then pixels, and on a
 * mismatch builds the report and saves two PNGs. Loading goes from file bytes through the decoder
 * to packed pixels, and saving unpacks them again. Failures travel up as lodepng error codes, and
 * no state is kept between calls.
 */
#include "picture_compare.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <lodepng.h>

// The shift binds tighter than the mask, so p = 0xff102030 with c = 1 gives 0x20 = 32. The signed
// result lets callers subtract channels without wrapping.
static int picture_channel(uint32_t p, int c) { return static_cast<int>(p >> (8 * c) & 0xff); }

picture_difference picture_compare(std::span<const uint32_t> expected,
                                   std::span<const uint32_t> actual) {
    // first starts at the pixel count, which is no valid index and so marks equal pictures.
    picture_difference d = {0, expected.size(), 0, 0, 0};
    for (size_t i = 0; i < expected.size(); i++) {
        if (expected[i] == actual[i]) {
            continue;
        }
        // Must run before the increment below, while a count of zero still identifies the first
        // difference.
        if (d.differing == 0) {
            d.first = i;
            d.first_expected = expected[i];
            d.first_actual = actual[i];
        }
        d.differing++;
        for (int c = 0; c < 4; c++) {
            const int delta =
                std::abs(picture_channel(expected[i], c) - picture_channel(actual[i], c));
            d.largest_channel = std::max(d.largest_channel, delta);
        }
    }
    return d;
}

std::vector<uint32_t> picture_difference_image(std::span<const uint32_t> expected,
                                               std::span<const uint32_t> actual) {
    std::vector<uint32_t> out(expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        if (expected[i] != actual[i]) {
            // Alpha and red at 255 in the packed order.
            out[i] = 0xff0000ffu;
            continue;
        }
        const uint32_t p = expected[i];
        // Rec. 601 weights in integers; a quarter of the grey keeps red the brightest colour.
        const uint32_t grey =
            (299 * (p & 0xff) + 587 * (p >> 8 & 0xff) + 114 * (p >> 16 & 0xff)) / 4000;
        // White gives 255000 / 4000 = 63 in each channel, far below the marker's 255.
        out[i] = 0xff000000u | grey << 16 | grey << 8 | grey;
    }
    return out;
}

static void picture_put_pixel(std::ostringstream &out, uint32_t p) {
    out << "(r " << picture_channel(p, 0) << ", g " << picture_channel(p, 1) << ", b "
        << picture_channel(p, 2) << ", a " << picture_channel(p, 3) << ")";
}

// width must not be zero, as it turns the index into a position: 153617 at width 640 is x 17, y
// 240.
std::string picture_difference_report(const picture_difference &d, uint32_t width, size_t count) {
    std::ostringstream out;
    out << d.differing << " of " << count << " pixels differ, largest channel difference "
        << d.largest_channel << "; first at x " << d.first % width << ", y " << d.first / width
        << ": expected ";
    picture_put_pixel(out, d.first_expected);
    out << ", actual ";
    picture_put_pixel(out, d.first_actual);
    return out.str();
}

// The decoder allocates bytes, so both exits free it. *out is touched only once decoding has
// succeeded.
int picture_decode(std::span<const unsigned char> png, picture *out) {
    unsigned char *bytes = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    const unsigned error = lodepng_decode32(&bytes, &width, &height, png.data(), png.size());
    if (error != 0) {
        std::free(bytes);
        return static_cast<int>(error);
    }
    // Assembled byte by byte, so that the packing does not depend on the machine's byte order.
    const size_t count = static_cast<size_t>(width) * height;
    out->pixels.resize(count);
    for (size_t i = 0; i < count; i++) {
        const unsigned char *b = bytes + 4 * i;
        out->pixels[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    }
    out->width = width;
    out->height = height;
    std::free(bytes);
    return 0;
}

int picture_load(const char *path, picture *out) {
    unsigned char *file = nullptr;
    size_t size = 0;
    const unsigned error = lodepng_load_file(&file, &size, path);
    if (error != 0) {
        std::free(file);
        return static_cast<int>(error);
    }
    // The result is held so that the file buffer can be freed first; the pixels in *out are copies
    // and don't refer to it.
    const int decoded = picture_decode({file, size}, out);
    std::free(file);
    return decoded;
}

// Reverses the packing of picture_decode. pixels must hold width * height entries, because the
// encoder reads four bytes for each.
int picture_save(const char *path, std::span<const uint32_t> pixels, uint32_t width,
                 uint32_t height) {
    std::vector<unsigned char> bytes(4 * pixels.size());
    for (size_t i = 0; i < pixels.size(); i++) {
        for (int c = 0; c < 4; c++) {
            bytes[4 * i + c] = static_cast<unsigned char>(picture_channel(pixels[i], c));
        }
    }
    return static_cast<int>(lodepng_encode32_file(path, bytes.data(), width, height));
}

std::string picture_check(const char *expected_path, std::span<const uint32_t> rendered,
                          uint32_t width, uint32_t height, const std::string &output_prefix) {
    picture expected = {};
    const int error = picture_load(expected_path, &expected);
    std::ostringstream out;
    if (error != 0) {
        // Reading and decoding errors share lodepng's numbering, so one lookup serves both.
        out << "cannot read \"" << expected_path << "\": " << lodepng_error_text(error);
        return out.str();
    }
    // Comparing both sides, not just the pixel count, also catches a 2x8 picture against a 4x4
    // one. It must precede picture_compare, which indexes both spans by the expected count.
    if (expected.width != width || expected.height != height) {
        out << "\"" << expected_path << "\" is " << expected.width << "x" << expected.height
            << ", the rendered picture " << width << "x" << height;
        return out.str();
    }
    const picture_difference d = picture_compare(expected.pixels, rendered);
    if (d.differing == 0) {
        return "";
    }
    out << picture_difference_report(d, width, rendered.size()) << " (expected \"" << expected_path
        << "\")";
    const std::string rendered_path = output_prefix + "-rendered.png";
    const std::string difference_path = output_prefix + "-difference.png";
    // The difference picture is built and saved only after the rendered one was written.
    if (picture_save(rendered_path.c_str(), rendered, width, height) == 0 &&
        picture_save(difference_path.c_str(), picture_difference_image(expected.pixels, rendered),
                     width, height) == 0) {
        out << "; wrote \"" << rendered_path << "\" and \"" << difference_path << "\"";
    } else {
        out << "; could not write \"" << rendered_path << "\"";
    }
    return out.str();
}
