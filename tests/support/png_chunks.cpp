#include "support/png_chunks.h"

#include <cstdlib>

#include <lodepng.h>

void png_append_chunk(bytes *png, const char *type, const bytes &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_chunk_create(&out, &size, static_cast<unsigned>(data.size()), type, data.data());
    png->insert(png->end(), out, out + size);
    std::free(out);
}
