// Building PNG files by hand in the tests: a chunk with its length and checksum.
#pragma once

#include "support/files.h"

// Appends the chunk of the given four-letter type holding data to png: length, type, data and
// CRC-32, as the format lays them out.
void png_append_chunk(bytes *png, const char *type, const bytes &data);
