// The row filters of the PNG writer, for its threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/png_write.h"

// Filters rows y0 to y1 - 1 of the width-pixel image into out, 1 + n bytes a row (n = width *
// channels: 3 packs each pixel's red, green and blue, 4 adds alpha), by the rule; scratch
// holds 6 n bytes. Returns the AND of the rows' pixels (of interest with three channels, where
// its top byte tells whether every alpha byte is 255). Runs the AVX2 form where the processor
// has it and baseline is false; both give the same bytes.
uint32_t png_filter_rows(const uint32_t *pixels, uint32_t width, unsigned channels,
                         png_filter_rule rule, bool baseline, uint32_t y0, uint32_t y1,
                         unsigned char *scratch, unsigned char *out);
