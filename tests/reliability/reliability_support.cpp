/*
 * Builds PNG and zlib byte streams in memory by two routes. One hands pixels or data to lodepng,
 * copies the buffer it allocates into a vector and frees it; the other writes chunks or deflate
 * bits by hand, which allows headers and sizes no encoder checked. A chunk located by type can be
 * altered in place, and its checksum must be recomputed afterwards for the file to stay
 * consistent.
 */
#include "reliability/reliability_support.h"

#include <cstdio>
#include <cstdlib>

#include "support/png_chunks.h"

bytes png_encode_as(const bytes &raw, unsigned w, unsigned h, const png_format &fmt) {
    LodePNGState state;
    lodepng_state_init(&state);
    // The raw pixels are already in the file's layout: no conversion, no automatic choice.
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = fmt.colour_type;
    state.info_raw.bitdepth = fmt.bit_depth;
    state.info_png.color.colortype = fmt.colour_type;
    state.info_png.color.bitdepth = fmt.bit_depth;
    state.info_png.interlace_method = fmt.interlace;
    // Both colour modes need the same palette, since lodepng converts the pixels when the modes
    // differ. Red is the lowest byte: 0x80ff0000 gives red 0, green 0, blue 255, alpha 128.
    for (uint32_t p : fmt.palette) {
        lodepng_palette_add(&state.info_raw, p & 0xff, p >> 8 & 0xff, p >> 16 & 0xff, p >> 24);
        lodepng_palette_add(&state.info_png.color, p & 0xff, p >> 8 & 0xff, p >> 16 & 0xff,
                            p >> 24);
    }
    unsigned char *png = nullptr;
    size_t size = 0;
    const unsigned error = lodepng_encode(&png, &size, raw.data(), w, h, &state);
    lodepng_state_cleanup(&state);
    bytes result;
    // On an encoder error the result stays empty, which is how the caller can tell.
    if (error == 0) {
        result.assign(png, png + size);
    } else {
        std::fprintf(stderr, "png_encode_as: encoder error %u\n", error);
    }
    std::free(png);
    return result;
}

bytes png_encode_rgba(const rgba_image &img) {
    return png_encode_as(img.pixels, img.width, img.height, {LCT_RGBA, 8, 0, {}});
}

size_t png_chunk_offset(const bytes &png, const char *type) {
    if (png.size() < 8) {
        return 0;
    }
    const unsigned char *begin = png.data();
    const unsigned char *end = begin + png.size();
    const unsigned char *chunk = lodepng_chunk_find_const(begin + 8, end, type);
    // A chunk takes at least 12 bytes: length, type and checksum of 4 each. Returning 0 is
    // unambiguous because the signature fills offsets 0 to 7.
    if (chunk == nullptr || chunk >= end || end - chunk < 12) {
        return 0;
    }
    return static_cast<size_t>(chunk - begin);
}

// The chunk's length field must already be right, as it decides which bytes are summed and where
// the checksum goes.
void png_chunk_fix_crc(bytes *png, size_t offset) {
    lodepng_chunk_generate_crc(png->data() + offset);
}

bytes png_assemble(uint32_t width, uint32_t height, unsigned bit_depth, unsigned colour_type,
                   const bytes &zlib_data) {
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Width and height are big-endian, so 4096 becomes 00 00 10 00. The closing zeros are
    // compression, filter and interlace methods.
    const bytes ihdr = {static_cast<unsigned char>(width >> 24),
                        static_cast<unsigned char>(width >> 16),
                        static_cast<unsigned char>(width >> 8),
                        static_cast<unsigned char>(width),
                        static_cast<unsigned char>(height >> 24),
                        static_cast<unsigned char>(height >> 16),
                        static_cast<unsigned char>(height >> 8),
                        static_cast<unsigned char>(height),
                        static_cast<unsigned char>(bit_depth),
                        static_cast<unsigned char>(colour_type),
                        0,
                        0,
                        0};
    png_append_chunk(&png, "IHDR", ihdr);
    png_append_chunk(&png, "IDAT", zlib_data);
    png_append_chunk(&png, "IEND", {});
    return png;
}

bytes zlib_compress(const bytes &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_zlib_compress(&out, &size, data.data(), data.size(),
                          &lodepng_default_compress_settings);
    bytes result(out, out + size);
    std::free(out);
    return result;
}

// Bits go out least significant first; Huffman codes most significant bit first.
struct bit_writer {
    bytes *out;
    unsigned used;  // bits used in out->back()
};

static void bits_put(bit_writer *w, uint32_t value, unsigned count, bool code) {
    for (unsigned i = 0; i < count; i++) {
        // With value 1 and count 2, a plain number emits 1 then 0, a code 0 then 1.
        const unsigned bit = code ? value >> (count - 1 - i) & 1 : value >> i & 1;
        if (w->used == 0) {
            w->out->push_back(0);
        }
        w->out->back() |= static_cast<unsigned char>(bit << w->used);
        w->used = (w->used + 1) % 8;
    }
}

bytes zlib_zeros(size_t n) {
    bytes z = {0x78, 0x01};  // deflate, 32K window, no dictionary; a multiple of 31
    bit_writer w = {&z, 0};
    bits_put(&w, 1, 1, false);  // last block
    bits_put(&w, 1, 2, false);  // fixed Huffman codes
    // Literals 0..143 have the 8-bit codes 0x30 + value; length 258 is code 285 (8 bits,
    // 0xc5) and distance 1 is code 0 (5 bits); the end of the block is 256 (7 zero bits).
    size_t left = n;
    // A copy at distance 1 repeats the previous byte, so one literal must come first. For n = 600
    // that leaves 599: two copies cover 516 and 83 literals finish.
    if (left > 0) {
        bits_put(&w, 0x30, 8, true);
        left--;
    }
    for (; left >= 258; left -= 258) {
        bits_put(&w, 0xc5, 8, true);
        bits_put(&w, 0, 5, true);
    }
    for (; left > 0; left--) {
        bits_put(&w, 0x30, 8, true);
    }
    bits_put(&w, 0, 7, true);
    // Adler-32 of n zeros: a stays 1, b gains 1 per byte.
    const uint32_t adler = static_cast<uint32_t>(n % 65521) << 16 | 1;
    // Appending whole bytes leaves the unused bits of the last deflate byte zero, and the checksum
    // follows byte-aligned, high byte first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        z.push_back(static_cast<unsigned char>(adler >> shift));
    }
    return z;
}
