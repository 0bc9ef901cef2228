// Loading a texture image: in a unit of its own, so that only the programs that read images
// link the decoder (and with it LodePNG and the shared C++ library it needs).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/png_decode.h"
#include "image/png_read.h"
#include "shading/texture.h"

// One whole line per write to the standard error stream: a formatted print may reach an
// unbuffered stream in pieces (the Windows runtime's writes it a character at a time).
static void texture_message(const std::string &line) { std::fputs(line.c_str(), stderr); }

texture texture_load(const char *path) {
    unsigned char *rgba = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    std::vector<unsigned char> file;
    unsigned error = png_read_file(path, &file);
    if (error == 0) {
        error = png_decode_rgba(file.data(), file.size(), &rgba, &width, &height);
    }
    // The decoder accepts sizes past 2^31 - 1 but the record holds ints: a wider or taller
    // image would turn negative and be sampled outside its pixels. Refused with the
    // decoder's own code for an image with too many pixels.
    if (error == 0 && (width > INT32_MAX || height > INT32_MAX)) {
        error = 92;
    }
    if (error != 0) {
        std::free(rgba);
        texture_message("FATAL: Error #" + std::to_string(error) + " loading texture \"" + path +
                        "\"\n");
        return {0, 0, nullptr};
    }
    texture_message("INFO: Loaded texture \"" + std::string(path) + "\" (" + std::to_string(width) +
                    "x" + std::to_string(height) + ")\n");
    // The decoder's RGBA bytes are the packed-pixel layout: red in the lowest byte.
    return {static_cast<int32_t>(width), static_cast<int32_t>(height),
            reinterpret_cast<uint32_t *>(rgba)};
}
