// Pixel-by-pixel comparison of two pictures, for the picture tests and compare_pictures.
// Pictures are packed pixels (red in bits 0 to 7, green 8 to 15, blue 16 to 23, alpha 24 to
// 31), row after row from the top-left pixel, as the renderer writes them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

struct picture {
    std::vector<uint32_t> pixels;
    uint32_t width;
    uint32_t height;
};

// How two pictures of the same size differ. first is the index of the first differing pixel
// in row order, or the pixel count when none differs; largest_channel is the largest absolute
// difference of one channel (0 to 255) over all pixels.
struct picture_difference {
    size_t differing;
    size_t first;
    uint32_t first_expected;
    uint32_t first_actual;
    int largest_channel;
};

// Compares expected and actual, which must hold the same number of pixels.
picture_difference picture_compare(std::span<const uint32_t> expected,
                                   std::span<const uint32_t> actual);

// One picture of the differences: every differing pixel opaque red, every other pixel the
// expected one's grey value at a quarter of its brightness, so that the red stands out.
std::vector<uint32_t> picture_difference_image(std::span<const uint32_t> expected,
                                               std::span<const uint32_t> actual);

// The report of a non-empty difference in one line: the count, the largest channel difference
// and the first differing pixel with both values, e.g. "2 of 256000 pixels differ, largest
// channel difference 3; first at x 17, y 240: expected (r 48, g 32, b 16, a 255), actual
// (r 51, g 32, b 16, a 255)".
std::string picture_difference_report(const picture_difference &d, uint32_t width, size_t count);

// Decodes PNG bytes into *out (8-bit RGBA). Returns 0 or the decoder's error code; *out is
// left unchanged on an error.
int picture_decode(std::span<const unsigned char> png, picture *out);

// Decodes the PNG file at path into *out, as picture_decode. Returns 0, the error code of the
// file's reading or the decoder's.
int picture_load(const char *path, picture *out);

// Encodes the pixels as a PNG file at path. Returns 0 or the encoder's error code.
int picture_save(const char *path, std::span<const uint32_t> pixels, uint32_t width,
                 uint32_t height);

// Compares rendered pixels with the PNG file at expected_path. Returns "" when every pixel
// is the same; otherwise a report, having written the rendered picture to
// <output_prefix>-rendered.png and the difference picture to <output_prefix>-difference.png
// (named in the report). An unreadable expected file or a size mismatch is reported too.
std::string picture_check(const char *expected_path, std::span<const uint32_t> rendered,
                          uint32_t width, uint32_t height, const std::string &output_prefix);
