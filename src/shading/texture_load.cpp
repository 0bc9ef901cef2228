// Loading a texture image: in a unit of its own, so that only the programs that read images
// link the decoder (and with it LodePNG and the shared C++ library it needs).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "image/png_decode.h"
#include "image/png_read.h"
#include "shading/texture.h"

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
        std::fprintf(stderr, "FATAL: Error #%u loading texture \"%s\"\n", error, path);
        return {0, 0, nullptr};
    }
    std::fprintf(stderr, "INFO: Loaded texture \"%s\" (%ux%u)\n", path, width, height);
    // The decoder's RGBA bytes are the packed-pixel layout: red in the lowest byte.
    return {static_cast<int32_t>(width), static_cast<int32_t>(height),
            reinterpret_cast<uint32_t *>(rgba)};
}
