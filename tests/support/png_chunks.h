// Building PNG files by hand in the tests: a chunk with its length and checksum.
#pragma once

#include <cstdint>

#include "support/files.h"

// Appends the chunk of the given four-letter type holding data to png: length, type, data and
// CRC-32, as the format lays them out.
void png_append_chunk(bytes *png, const char *type, const bytes &data);

// A one-row 8-bit grey PNG of width pixels (a form the fast decoder takes) around a raw
// deflate stream: a zlib header, the stream, the given Adler-32, and right chunk checksums.
bytes png_grey_row(uint32_t width, const bytes &deflate, uint32_t adler);
