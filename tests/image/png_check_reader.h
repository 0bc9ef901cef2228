// A strict PNG reader for the tests, independent of LodePNG and of libdeflate: zlib's inflate
// and CRC-32. It reads what the picture writer produces (8-bit RGB or RGBA, not interlaced)
// and refuses anything it does not check: every chunk's CRC, the zlib header and Adler-32,
// the filter type of every row, the exact size of the inflated data, and the chunk order
// (IHDR first, the IDATs together, IEND last with nothing after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct png_check_image {
    std::string error;  // empty on success, else what was wrong
    uint32_t width;
    uint32_t height;
    int colour_type;            // 2 (RGB) or 6 (RGBA)
    std::vector<uint8_t> rgba;  // width x height x 4; alpha 255 for RGB
    size_t filter_rows[5];      // rows stored with each filter type
    std::string filters;        // each row's filter type as a digit, the top row first
};

png_check_image png_check_read(const uint8_t *bytes, size_t size);
