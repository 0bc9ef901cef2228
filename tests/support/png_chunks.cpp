/*
 * Wraps a caller's deflate bytes in a one-row grey PNG. The stream and its Adler-32 go in
 * unchecked while lodepng frames each chunk, so either can be wrong inside an otherwise
 * well-formed file.
 */
#include "support/png_chunks.h"

#include <algorithm>
#include <cstdlib>

#include <lodepng.h>

void png_append_chunk(bytes *png, const char *type, const bytes &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_chunk_create(&out, &size, static_cast<unsigned>(data.size()), type, data.data());
    png->insert(png->end(), out, out + size);
    // lodepng allocates this buffer with the malloc family, hence free, and only after the copy
    // into png.
    std::free(out);
}

bytes png_grey_row(uint32_t width, const bytes &deflate, uint32_t adler) {
    // The zlib header, then the stream (built in one piece: GCC 12 misreads an insert after
    // a two-byte list as reaching past it).
    bytes zlib(2 + deflate.size());
    zlib[0] = 0x78;
    zlib[1] = 0x01;
    std::copy(deflate.begin(), deflate.end(), zlib.begin() + 2);
    // Most significant byte first: 0x11223344 is appended as 11 22 33 44.
    for (int s = 24; s >= 0; s -= 8) {
        zlib.push_back(static_cast<unsigned char>(adler >> s));
    }
    const uint32_t w = width;
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png_append_chunk(&png, "IHDR",
                     {static_cast<unsigned char>(w >> 24), static_cast<unsigned char>(w >> 16),
                      static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w), 0, 0, 0, 1,
                      8, 0, 0, 0, 0});
    png_append_chunk(&png, "IDAT", zlib);
    png_append_chunk(&png, "IEND", {});
    return png;
}
