// The row filters of the PNG writer, for its threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/png_write.h"

// What the filters read: the width x height image (n = width * channels bytes a filtered
// row: 3 packs each pixel's red, green and blue, 4 adds alpha), the rule, and whether to keep
// to the baseline instruction set.
struct png_filter_image {
    const uint32_t *pixels;
    uint32_t width;
    uint32_t height;
    unsigned channels;
    png_filter_rule rule;
    bool baseline;
};

// Filters rows y0 to y1 - 1 of the image into out, 1 + n bytes a row, by its rule; scratch
// holds 6 n bytes. Returns the AND of the rows' pixels (of interest with three channels, where
// its top byte tells whether every alpha byte is 255). Runs the AVX2 form where the processor
// has it and baseline is false; both give the same bytes.
uint32_t png_filter_rows(const png_filter_image &image, uint32_t y0, uint32_t y1,
                         unsigned char *scratch, unsigned char *out);
