// What the PNG format fixes, shared by the reader, the fast decoder and the writer.
#pragma once

#include <cstddef>
#include <cstdint>

// The eight bytes every PNG file starts with.
inline constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Bytes of the signature and the header chunk (length, type, 13 bytes of fields, CRC).
inline constexpr size_t PNG_HEAD_SIZE = 33;

// The largest chunk length, and the largest width or height, that the format allows.
inline constexpr uint32_t PNG_MAX_CHUNK = 0x7fffffffu;
inline constexpr uint32_t PNG_MAX_DIMENSION = 0x7fffffffu;

// A 4-byte big-endian field (chunk lengths, CRCs, the header's dimensions).
inline uint32_t png_be32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Samples per pixel of a colour type: grey 1, RGB 3, palette 1, grey with alpha 2, RGBA 4. A
// type the format does not define counts 1, which keeps the reader's budget finite; the
// decoders refuse such a header.
inline unsigned png_channels(unsigned colour_type) {
    static constexpr unsigned char CHANNELS[7] = {1, 1, 3, 1, 2, 1, 4};
    return colour_type < 7 ? CHANNELS[colour_type] : 1;
}
