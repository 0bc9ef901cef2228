// Decoding PNG files held in memory into 8-bit RGBA: a fast path for the common forms, with
// LodePNG, the decoder of record, for everything else.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes a PNG held in memory into 8-bit RGBA, four bytes a pixel in rows from the top, in
// an array from malloc (*rgba; release it with free). Returns the decoder's code, 0 on
// success. LodePNG is the decoder of record: the common forms (8-bit grey, grey with alpha,
// RGB and RGBA, not interlaced, with no chunks but the header, the image data and the end
// chunk) take png_decode_fast, everything else and every fault go to LodePNG, so the pixels
// and codes are always LodePNG's.
unsigned png_decode_rgba(const unsigned char *png, size_t size, unsigned char **rgba,
                         unsigned *width, unsigned *height);

// The fast path alone: true with the pixels when the input has one of the common forms and
// is valid in every respect LodePNG checks (checksums of the chunks, the zlib header and
// Adler-32, the exact data size, the filter types) with a deflate stream in canonical form
// (every code complete, no reserved symbol); false, with nothing allocated, otherwise.
bool png_decode_fast(const unsigned char *png, size_t size, unsigned char **rgba, unsigned *width,
                     unsigned *height);

// Widens pixels x0 to x1 - 1 of a row of 8-bit samples, channels a pixel (1 grey, 2 grey with
// alpha, 3 RGB, 4 RGBA), to 8-bit RGBA: pixel x is read at row + x * channels and written at
// rgba + x * 4, so that row and rgba are the starts of the rows.
void png_widen_rgba(const unsigned char *row, unsigned channels, uint64_t x0, uint64_t x1,
                    unsigned char *rgba);
