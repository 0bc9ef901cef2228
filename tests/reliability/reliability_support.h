// Helpers of the reliability tests: PNG fixtures made with the codec's own encoder, and
// whether the build runs under a sanitizer.
#pragma once

#include <cstdint>
#include <vector>

#include <lodepng.h>

#include "support/files.h"

// How a fixture is stored: the PNG's colour type, bit depth, interlace method and, for
// palette images, the palette's RGBA entries.
struct png_format {
    LodePNGColorType colour_type;
    unsigned bit_depth;
    unsigned interlace;  // 0 none, 1 Adam7
    std::vector<uint32_t> palette;
};

// A fixture's pixels: 8-bit RGBA bytes, row after row.
struct rgba_image {
    unsigned width;
    unsigned height;
    bytes pixels;
};

// Encodes raw pixels that are already in fmt's own layout (samples of bit_depth, big-endian
// for 16 bits, packed rows for depths below 8) into a PNG of exactly that format.
bytes png_encode_as(const bytes &raw, unsigned w, unsigned h, const png_format &fmt);

// Plain 8-bit RGBA PNG of the given pixels.
bytes png_encode_rgba(const rgba_image &img);

// Offset of the first chunk of the given type (its length field), or 0 when there is none.
size_t png_chunk_offset(const bytes &png, const char *type);

// Recomputes the checksum of the chunk at offset after its data were changed.
void png_chunk_fix_crc(bytes *png, size_t offset);

// A PNG file from parts: signature, IHDR with the given fields, one IDAT holding zlib_data
// and IEND, each with a correct checksum.
bytes png_assemble(uint32_t width, uint32_t height, unsigned bit_depth, unsigned colour_type,
                   const bytes &zlib_data);

// data compressed as one zlib stream by the codec's compressor.
bytes zlib_compress(const bytes &data);

// A zlib stream of n zero bytes, written directly (one literal, then copies of 258 bytes):
// about 1/1300 of n, made in a fraction of the time the compressor would take.
bytes zlib_zeros(size_t n);

// True when this build (and so the programs beside it) runs under a sanitizer, whose
// runtime reserves far more address space than any RLIMIT_AS that tests could set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool BUILT_WITH_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool BUILT_WITH_SANITIZER = true;
#else
constexpr bool BUILT_WITH_SANITIZER = false;
#endif
#else
constexpr bool BUILT_WITH_SANITIZER = false;
#endif
