// Writing the finished picture.
#pragma once

#include <cstdint>

// Encodes width x height packed pixels (8-bit RGBA in memory) as a PNG file at path, with
// png_encode's default settings (render/png_write.h). The file appears whole or not at all: the
// bytes go to a temporary file in the target's folder, which then replaces the target. Returns 0
// on success, else the encoder's code (png_encode_error, 200 and up) or the system's errno;
// nothing is left behind on failure.
int output_write_png(const char *path, const uint32_t *pixels, uint32_t width, uint32_t height);
