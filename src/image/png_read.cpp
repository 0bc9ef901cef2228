#include "image/png_read.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <lodepng.h>

namespace {

// The decoder's code for input that ends at the first chunk after a header it accepts.
constexpr unsigned PNG_CODE_CUT_AFTER_HEADER = 30;

uint64_t png_sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t png_sat_mul(uint64_t a, uint64_t b) {
    return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b;
}

// Appends up to n bytes from the source to *out; false when a read fails. Fewer than n are
// appended only at the end of the input.
bool png_take(const png_source &src, uint64_t n, std::vector<unsigned char> *out) {
    const size_t at = out->size();
    if (src.fd < 0) {
        const uint64_t left = src.size > at ? src.size - at : 0;
        const size_t count = static_cast<size_t>(n < left ? n : left);
        out->insert(out->end(), src.data + at, src.data + at + count);
        return true;
    }
    out->resize(at + static_cast<size_t>(n));
    size_t got = 0;
    const bool ok = png_file_take(src.fd, out->data() + at, static_cast<size_t>(n), &got);
    out->resize(at + got);
    return ok;
}

}  // namespace

uint64_t png_read_budget(uint32_t width, uint32_t height, unsigned colour_type, unsigned bit_depth,
                         unsigned interlace) {
    const uint64_t bits = uint64_t{png_channels(colour_type)} * (bit_depth <= 16 ? bit_depth : 16);
    // The scanlines of each interlace pass (one pass without interlacing): a filter byte and
    // the packed samples of the pass's width.
    struct pass {
        uint32_t x0, y0, dx, dy;
    };
    static constexpr pass ADAM7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                      {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    static constexpr pass WHOLE[1] = {{0, 0, 1, 1}};
    const pass *passes = interlace == 1 ? ADAM7 : WHOLE;
    const int count = interlace == 1 ? 7 : 1;
    uint64_t raw = 0;
    uint64_t rows = 0;
    for (int i = 0; i < count; i++) {
        const pass &p = passes[i];
        const uint64_t w = width > p.x0 ? (uint64_t{width} - p.x0 + p.dx - 1) / p.dx : 0;
        const uint64_t h = height > p.y0 ? (uint64_t{height} - p.y0 + p.dy - 1) / p.dy : 0;
        if (w == 0 || h == 0) {
            continue;
        }
        raw = png_sat_add(raw, png_sat_mul(h, 1 + (w * bits + 7) / 8));
        rows += h;
    }
    uint64_t budget = png_sat_add(raw, raw / 8 + 1);
    budget = png_sat_add(budget, png_sat_mul(32, rows + raw / 65536 + 1));
    return png_sat_add(budget, PNG_ANCILLARY_ALLOWANCE);
}

namespace {

// The critical chunk types the decoder knows: any other critical chunk ends its reading with
// its own code ("unknown critical chunk"), whatever follows.
bool png_known_critical(const unsigned char *type) {
    return std::memcmp(type, "IHDR", 4) == 0 || std::memcmp(type, "PLTE", 4) == 0 ||
           std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0;
}

unsigned png_read_chunks(const png_source &src, std::vector<unsigned char> *out) {
    if (!png_take(src, PNG_HEAD_SIZE, out)) {
        return PNG_ERROR_OPEN;
    }
    if (out->size() < PNG_HEAD_SIZE) {
        return 0;  // the whole input: too short for a header
    }
    // The decoder's checks before the first chunk (signature, header, the image's size) read
    // these bytes alone: any code but "cut after the header" is the whole file's code too.
    {
        unsigned char *rgba = nullptr;
        unsigned w = 0;
        unsigned h = 0;
        const unsigned code = lodepng_decode32(&rgba, &w, &h, out->data(), out->size());
        std::free(rgba);
        if (code != PNG_CODE_CUT_AFTER_HEADER) {
            return 0;
        }
    }
    const unsigned char *ihdr = out->data() + 16;
    const uint64_t limit = png_sat_add(
        PNG_HEAD_SIZE,
        png_read_budget(png_be32(ihdr), png_be32(ihdr + 4), ihdr[9], ihdr[8], ihdr[12]));
    // Room for the usual file at once; a larger one grows as its chunks come.
    constexpr uint64_t RESERVE_MAX = 64u << 20;
    const uint64_t expected = src.size < limit ? src.size : limit;
    out->reserve(static_cast<size_t>(expected < RESERVE_MAX ? expected : RESERVE_MAX));
    for (;;) {
        const uint64_t at = out->size();
        if (!png_take(src, 8, out)) {
            return PNG_ERROR_OPEN;
        }
        if (out->size() < at + 8) {
            return 0;  // the input ends inside a chunk's length or type
        }
        const uint32_t length = png_be32(out->data() + at);
        const uint64_t end = at + 12 + uint64_t{length};
        // A chunk longer than the format allows, or one the input ends within: the decoder
        // decides on the chunk's first 12 bytes (or what there is of them), and whatever
        // precedes them.
        if (length > PNG_MAX_CHUNK || end > src.size) {
            return png_take(src, 4, out) ? 0 : PNG_ERROR_OPEN;
        }
        if (end > limit) {
            return PNG_ERROR_TOO_LARGE;
        }
        if (!png_take(src, uint64_t{length} + 4, out)) {
            return PNG_ERROR_OPEN;
        }
        const unsigned char *type = out->data() + at + 4;
        const bool critical = (type[0] & 0x20) == 0;
        if (out->size() < end || std::memcmp(type, "IEND", 4) == 0 ||
            (critical && !png_known_critical(type))) {
            return 0;
        }
    }
}

}  // namespace

unsigned png_read_bounded(const png_source &src, std::vector<unsigned char> *out) {
    out->clear();
    // The buffer is the one allocation here: when it cannot grow, the decoder's code for
    // memory that cannot be had.
    try {
        return png_read_chunks(src, out);
    } catch (const std::bad_alloc &) {
        out->clear();
        out->shrink_to_fit();
        return PNG_ERROR_NO_MEMORY;
    }
}
