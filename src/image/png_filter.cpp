// The row filters of the PNG writer: packing a row's pixels to PNG's bytes, the five filters
// and the choice among them, compiled for the baseline instruction set and for AVX2.
#include "image/png_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

// The row filters are compiled for AVX2 too on x86-64 (png_filter_rows); everything they call
// is inlined into each version.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PNG_HAVE_AVX2 1
#endif
#define PNG_INLINE inline __attribute__((always_inline))

namespace {

// A row's bytes as PNG stores them: red, green, blue (and alpha) per pixel. Returns the AND of
// the row's pixels, whose top byte tells whether every alpha byte is 255.
PNG_INLINE uint32_t png_pack_row(const uint32_t *row, uint32_t width, unsigned channels,
                                 unsigned char *out) {
    uint32_t all = 0xffffffffu;
    if (channels == 4) {
        std::memcpy(out, row, size_t{width} * 4);
        return 0;  // not asked
    }
    size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Four pixels in two stores: the low three bytes of each word, end to end.
        for (; x + 4 <= width; x += 4) {
            const uint32_t p0 = row[x];
            const uint32_t p1 = row[x + 1];
            const uint32_t p2 = row[x + 2];
            const uint32_t p3 = row[x + 3];
            all &= p0 & p1 & p2 & p3;
            const uint64_t low = uint64_t{p0 & 0xffffffu} | uint64_t{p1 & 0xffffffu} << 24 |
                                 uint64_t{p2 & 0xffffu} << 48;
            const uint32_t high = (p2 >> 16 & 0xffu) | (p3 & 0xffffffu) << 8;
            std::memcpy(out, &low, 8);
            std::memcpy(out + 8, &high, 4);
            out += 12;
        }
    }
    for (; x < width; x++) {
        const uint32_t p = row[x];
        all &= p;
        out[0] = static_cast<unsigned char>(p);
        out[1] = static_cast<unsigned char>(p >> 8);
        out[2] = static_cast<unsigned char>(p >> 16);
        out += 3;
    }
    return all;
}

// A filtered byte's part of a row's cost: its magnitude read as signed, the smaller of v and
// 256 - v, in a form that vectorises.
PNG_INLINE unsigned char png_byte_cost(unsigned char v) {
    const auto negated = static_cast<unsigned char>(-v);
    return v < negated ? v : negated;
}

// Bytes per block of a row's cost: 256 costs of at most 128 fit a 16-bit sum, which packs eight
// to a 16-byte vector (more than twice as fast as 32-bit sums).
constexpr size_t PNG_COST_BLOCK = 256;

// out[i] = cur[i] - predict(i) for i in [begin, end), and the sum of their costs: each filter is
// one such loop (two where the first pixel has no left neighbour), which the compiler
// vectorises on the baseline instruction sets (SSE2, NEON).
template <typename Predict>
PNG_INLINE uint64_t png_filter_span(const unsigned char *__restrict cur, size_t begin, size_t end,
                                    unsigned char *__restrict out, Predict predict) {
    uint64_t total = 0;
    for (size_t start = begin; start < end; start += PNG_COST_BLOCK) {
        const size_t stop = std::min(end, start + PNG_COST_BLOCK);
        uint16_t sum = 0;
        for (size_t i = start; i < stop; i++) {
            const auto v = static_cast<unsigned char>(cur[i] - predict(i));
            out[i] = v;
            sum = static_cast<uint16_t>(sum + png_byte_cost(v));
        }
        total += sum;
    }
    return total;
}

// The cost of the unfiltered row.
PNG_INLINE uint64_t png_row_cost(const unsigned char *bytes, size_t n) {
    uint64_t total = 0;
    for (size_t start = 0; start < n; start += PNG_COST_BLOCK) {
        const size_t stop = std::min(n, start + PNG_COST_BLOCK);
        uint16_t sum = 0;
        for (size_t i = start; i < stop; i++) {
            sum = static_cast<uint16_t>(sum + png_byte_cost(bytes[i]));
        }
        total += sum;
    }
    return total;
}

// Writes filter type t applied to cur (prev is the row above, zeros for the top row) into out
// and returns the cost of what it wrote: the sum of its bytes' magnitudes read as signed.
PNG_INLINE uint64_t png_filter_row(unsigned t, const unsigned char *__restrict cur,
                                   const unsigned char *__restrict prev, size_t n, size_t bpp,
                                   unsigned char *__restrict out) {
    const size_t head = std::min(bpp, n);
    switch (t) {
        case PNG_FILTER_NONE:
            std::memcpy(out, cur, n);
            return png_row_cost(cur, n);
        case PNG_FILTER_SUB:
            return png_filter_span(cur, 0, head, out, [](size_t) { return 0; }) +
                   png_filter_span(cur, head, n, out, [&](size_t i) { return cur[i - bpp]; });
        case PNG_FILTER_UP:
            return png_filter_span(cur, 0, n, out, [&](size_t i) { return prev[i]; });
        case PNG_FILTER_AVERAGE:
            return png_filter_span(cur, 0, head, out, [&](size_t i) { return prev[i] >> 1; }) +
                   png_filter_span(cur, head, n, out,
                                   [&](size_t i) { return (cur[i - bpp] + prev[i]) >> 1; });
        default:  // PNG_FILTER_PAETH; with no left neighbour the predictor is the byte above
            return png_filter_span(cur, 0, head, out, [&](size_t i) { return prev[i]; }) +
                   png_filter_span(cur, head, n, out, [&](size_t i) {
                       // In 16-bit lanes: every value fits, and twice as many fit in a vector.
                       const int16_t a = cur[i - bpp];
                       const int16_t b = prev[i];
                       const int16_t c = prev[i - bpp];
                       const int16_t db = static_cast<int16_t>(b - c);
                       const int16_t da = static_cast<int16_t>(a - c);
                       const int16_t pa = static_cast<int16_t>(db < 0 ? -db : db);  // |p - a|
                       const int16_t pb = static_cast<int16_t>(da < 0 ? -da : da);  // |p - b|
                       const int16_t sum = static_cast<int16_t>(da + db);
                       const int16_t pc = static_cast<int16_t>(sum < 0 ? -sum : sum);  // |p - c|
                       return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                   });
    }
}

// Filters rows y0 to y1 - 1 of the image into out, 1 + n bytes a row (n = width * channels),
// by the rule; scratch holds 6 n bytes. Returns the AND of the rows' pixels (of interest with
// three channels, where it tells whether every alpha byte is 255).
PNG_INLINE uint32_t png_filter_rows_body(const uint32_t *pixels, uint32_t width, unsigned channels,
                                         png_filter_rule rule, uint32_t y0, uint32_t y1,
                                         unsigned char *scratch, unsigned char *out) {
    const size_t n = size_t{width} * channels;
    unsigned char *prev = scratch;
    unsigned char *cur = prev + n;
    unsigned char *trial = cur + n;  // the four filtered candidates other than "none"
    if (y0 == 0) {
        std::memset(prev, 0, n);
    } else {
        png_pack_row(pixels + size_t{y0 - 1} * width, width, channels, prev);
    }
    uint32_t all = 0xffffffffu;
    for (uint32_t y = y0; y < y1; y++, out += n + 1) {
        all &= png_pack_row(pixels + size_t{y} * width, width, channels, cur);
        if (rule != PNG_FILTER_MIN_SUM) {
            out[0] = rule;
            png_filter_row(rule, cur, prev, n, channels, out + 1);
        } else {
            unsigned best = PNG_FILTER_NONE;
            uint64_t best_cost = png_row_cost(cur, n);
            for (unsigned t = PNG_FILTER_SUB; t <= PNG_FILTER_PAETH; t++) {
                const uint64_t cost =
                    png_filter_row(t, cur, prev, n, channels, trial + (t - 1) * n);
                if (cost < best_cost) {
                    best = t;
                    best_cost = cost;
                }
            }
            out[0] = static_cast<unsigned char>(best);
            std::memcpy(out + 1, best == PNG_FILTER_NONE ? cur : trial + (best - 1) * n, n);
        }
        std::swap(prev, cur);
    }
    return all;
}

// png_filter_rows_body compiled twice, and the one to run: with the baseline instruction set,
// and, on x86-64, for AVX2 (twice the lanes for the 16-bit filters), run where the processor
// has it. Integer arithmetic only, so both give the same bytes.
uint32_t png_filter_rows_baseline(const uint32_t *pixels, uint32_t width, unsigned channels,
                                  png_filter_rule rule, uint32_t y0, uint32_t y1,
                                  unsigned char *scratch, unsigned char *out) {
    return png_filter_rows_body(pixels, width, channels, rule, y0, y1, scratch, out);
}

#if defined(PNG_HAVE_AVX2)
__attribute__((target("avx2"))) uint32_t png_filter_rows_avx2(const uint32_t *pixels,
                                                              uint32_t width, unsigned channels,
                                                              png_filter_rule rule, uint32_t y0,
                                                              uint32_t y1, unsigned char *scratch,
                                                              unsigned char *out) {
    return png_filter_rows_body(pixels, width, channels, rule, y0, y1, scratch, out);
}
#endif

}  // namespace

uint32_t png_filter_rows(const png_filter_image &image, uint32_t y0, uint32_t y1,
                         unsigned char *scratch, unsigned char *out) {
#if defined(PNG_HAVE_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2 && !image.baseline) {
        return png_filter_rows_avx2(image.pixels, image.width, image.channels, image.rule, y0, y1,
                                    scratch, out);
    }
#endif
    return png_filter_rows_baseline(image.pixels, image.width, image.channels, image.rule, y0, y1,
                                    scratch, out);
}
