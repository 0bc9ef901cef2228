// The fast decode of the common PNG forms, and the decode that falls back to LodePNG.
//
// The image data are inflated by deflate_inflate_strict (image/deflate.h), which refuses
// every stream LodePNG would refuse. libdeflate gives the CRC-32 of the chunks and the
// Adler-32 of the data.
#include "image/png_decode.h"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <lodepng.h>

#include "image/deflate.h"
#include "image/pages.h"
#include "image/png_format.h"

// The offsets are 64-bit: a row of 2^31 - 1 pixels holds more than 2^32 bytes of RGBA.
void png_widen_rgba(const unsigned char *row, unsigned channels, uint64_t x0, uint64_t x1,
                    unsigned char *rgba) {
    for (uint64_t x = x0; x < x1; x++) {
        const unsigned char *p = row + x * channels;
        unsigned char *q = rgba + x * 4;
        q[0] = p[0];
        q[1] = channels >= 3 ? p[1] : p[0];
        q[2] = channels >= 3 ? p[2] : p[0];
        q[3] = channels == 4 ? p[3] : channels == 2 ? p[1] : 255;
    }
}

namespace {

// The Paeth predictor of a byte from its left, upper and upper-left neighbours, without
// branches: noisy images defeat the branch predictor.
inline int png_paeth_predict(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    const int b_or_c = pb <= pc ? b : c;
    return ((pa <= pb) & (pa <= pc)) ? a : b_or_c;
}

// The Paeth filter's reconstruction of a row with a row above, BPP bytes a pixel. Each
// pixel's bytes depend on the previous pixel's: the left and upper-left neighbours are carried
// in locals (the loop over a pixel's bytes unrolled), so that the chain runs in registers
// rather than through memory.
template <size_t BPP>
void png_paeth(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n) {
    int a[BPP] = {};  // left
    int c[BPP] = {};  // upper left
    for (size_t i = 0; i + BPP <= n; i += BPP) {
#pragma GCC unroll 4
        for (size_t k = 0; k < BPP; k++) {
            const int b = prev[i + k];
            a[k] = (line[i + k] + png_paeth_predict(a[k], b, c[k])) & 255;
            line[i + k] = static_cast<unsigned char>(a[k]);
            c[k] = b;
        }
    }
}

#if defined(__SSE2__)
// One RGBA pixel of the Paeth reconstruction with SSE2 (part of every x86-64 processor): its
// four bytes side by side in 16-bit lanes, from the reconstructed left (a), upper (b) and
// upper-left (c) pixels and the filtered one (x). The same integer arithmetic as
// png_paeth_predict, lane by lane: a where pa is the least, else b where pb is, else c.
inline __m128i png_paeth4_step(__m128i a, __m128i b, __m128i c, __m128i x) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i d_bc = _mm_sub_epi16(b, c);
    const __m128i d_ac = _mm_sub_epi16(a, c);
    const __m128i sum = _mm_add_epi16(d_bc, d_ac);
    const __m128i pa = _mm_max_epi16(d_bc, _mm_sub_epi16(zero, d_bc));
    const __m128i pb = _mm_max_epi16(d_ac, _mm_sub_epi16(zero, d_ac));
    const __m128i pc = _mm_max_epi16(sum, _mm_sub_epi16(zero, sum));
    const __m128i least = _mm_min_epi16(pa, _mm_min_epi16(pb, pc));
    const __m128i is_a = _mm_cmpeq_epi16(least, pa);
    const __m128i is_b = _mm_cmpeq_epi16(least, pb);
    const __m128i b_or_c = _mm_or_si128(_mm_and_si128(is_b, b), _mm_andnot_si128(is_b, c));
    const __m128i pred = _mm_or_si128(_mm_and_si128(is_a, a), _mm_andnot_si128(is_a, b_or_c));
    return _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(255));
}

inline __m128i png_load_pixel4(const unsigned char *p) {
    int32_t word;
    std::memcpy(&word, p, 4);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), _mm_setzero_si128());
}

inline void png_store_pixel4(unsigned char *p, __m128i v) {
    const int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
    std::memcpy(p, &word, 4);
}

// The Paeth reconstruction of an RGBA row: each pixel depends on the previous one, so the
// lanes are where the parallelism lies.
void png_paeth4(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n) {
    __m128i a = _mm_setzero_si128();
    __m128i c = a;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const __m128i b = png_load_pixel4(prev + i);
        a = png_paeth4_step(a, b, c, png_load_pixel4(line + i));
        c = b;
        png_store_pixel4(line + i, a);
    }
}

// Two RGBA rows in a row filtered with Paeth, the second a pixel behind the first: its upper
// and upper-left pixels are the first row's last two results, still in registers, and the two
// chains of dependent pixels run side by side.
void png_paeth4_pair(unsigned char *__restrict line, unsigned char *__restrict next,
                     const unsigned char *__restrict prev, size_t n) {
    __m128i a0 = _mm_setzero_si128();
    __m128i c0 = a0;
    __m128i a1 = a0;
    __m128i c1 = a0;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        const __m128i b0 = png_load_pixel4(prev + i);
        a0 = png_paeth4_step(a0, b0, c0, png_load_pixel4(line + i));
        c0 = b0;
        png_store_pixel4(line + i, a0);
        a1 = png_paeth4_step(a1, a0, c1, png_load_pixel4(next + i));
        c1 = a0;
        png_store_pixel4(next + i, a1);
    }
}
#else
void png_paeth4(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n) {
    png_paeth<4>(line, prev, n);
}

void png_paeth4_pair(unsigned char *__restrict line, unsigned char *__restrict next,
                     const unsigned char *__restrict prev, size_t n) {
    png_paeth<4>(line, prev, n);
    png_paeth<4>(next, line, n);
}
#endif

// Reconstructs one scanline of n bytes in place from its filtered bytes (bpp bytes a pixel)
// and the reconstructed row above (null for the first row), as the format defines. The two
// rows never overlap.
void png_unfilter(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n,
                  size_t bpp, unsigned type) {
    if (type == 0 || (type == 2 && prev == nullptr)) {
        return;
    }
    if (type == 2) {
        for (size_t i = 0; i < n; i++) {
            line[i] = static_cast<unsigned char>(line[i] + prev[i]);
        }
    } else if (type == 1 || (type == 4 && prev == nullptr)) {
        // Sub; Paeth without a row above predicts from the left alone.
        for (size_t i = bpp; i < n; i++) {
            line[i] = static_cast<unsigned char>(line[i] + line[i - bpp]);
        }
    } else if (type == 3 && prev == nullptr) {
        for (size_t i = bpp; i < n; i++) {
            line[i] = static_cast<unsigned char>(line[i] + (line[i - bpp] >> 1));
        }
    } else if (type == 3) {
        for (size_t i = 0; i < bpp; i++) {
            line[i] = static_cast<unsigned char>(line[i] + (prev[i] >> 1));
        }
        for (size_t i = bpp; i < n; i++) {
            line[i] = static_cast<unsigned char>(line[i] + ((line[i - bpp] + prev[i]) >> 1));
        }
    } else if (bpp == 4) {
        png_paeth4(line, prev, n);
    } else if (bpp == 3) {
        png_paeth<3>(line, prev, n);
    } else if (bpp == 2) {
        png_paeth<2>(line, prev, n);
    } else {
        png_paeth<1>(line, prev, n);
    }
}

// A buffer from the C allocator (free releases it). One of a megabyte or more comes from
// pages_alloc: a fresh image's pages are then faulted in a few at a time instead of 4 KiB at
// a time.
void *png_alloc_large(size_t size) {
    return size < (size_t{1} << 20) ? std::malloc(size) : pages_alloc(size);
}

// What the fast path takes from the header chunk.
struct png_fast_header {
    uint32_t width;
    uint32_t height;
    unsigned colour;    // 0 grey, 2 RGB, 4 grey with alpha, 6 RGBA
    unsigned channels;  // bytes a pixel, at 8 bits a sample
};

// The signature and the header chunk: true when they are intact and describe a form the fast
// path decodes (8 bits a sample, not interlaced, no palette).
bool png_fast_parse_header(const unsigned char *png, size_t size, png_fast_header *head) {
    if (size < PNG_HEAD_SIZE || std::memcmp(png, PNG_SIGNATURE, 8) != 0 ||
        png_be32(png + 8) != 13 || std::memcmp(png + 12, "IHDR", 4) != 0 ||
        libdeflate_crc32(0, png + 12, 17) != png_be32(png + 29)) {
        return false;
    }
    const uint32_t w = png_be32(png + 16);
    const uint32_t h = png_be32(png + 20);
    const unsigned depth = png[24];
    const unsigned colour = png[25];
    if (w == 0 || h == 0 || w > PNG_MAX_DIMENSION || h > PNG_MAX_DIMENSION || depth != 8 ||
        (colour != 0 && colour != 2 && colour != 4 && colour != 6) || png[26] != 0 ||
        png[27] != 0 || png[28] != 0) {
        return false;
    }
    *head = {w, h, colour, png_channels(colour)};
    return true;
}

// The chunks after the header: true when they are image data chunks, each with its checksum,
// then the end chunk, and nothing else; their data in order in *parts, *idat_size in all.
bool png_fast_gather_data(const unsigned char *png, size_t size,
                          std::vector<std::pair<const unsigned char *, size_t>> *parts,
                          size_t *idat_size) {
    size_t at = PNG_HEAD_SIZE;
    for (;;) {
        if (size - at < 12) {
            return false;
        }
        const uint32_t length = png_be32(png + at);
        if (length > PNG_MAX_CHUNK || size - at - 12 < length) {
            return false;
        }
        const unsigned char *type = png + at + 4;
        if (libdeflate_crc32(0, type, length + 4) != png_be32(type + 4 + length)) {
            return false;
        }
        if (std::memcmp(type, "IEND", 4) == 0) {
            return length == 0;
        }
        if (std::memcmp(type, "IDAT", 4) != 0) {
            return false;
        }
        parts->emplace_back(type + 4, length);
        *idat_size += length;
        at += 12 + size_t{length};
    }
}

// The reconstruction of the rows as their scanlines arrive: the checksum over the filtered
// bytes, each row unfiltered in place from the row above, and each row no longer needed as a
// row above put where the image wants it (RGBA rows closed up over the filter bytes, others
// widened to RGBA into out).
struct png_rows {
    const png_fast_header *head;
    unsigned char *scan;  // the scanlines, a filter byte and the row's samples each
    unsigned char *out;   // the image, for colour types other than RGBA (null for RGBA)
    uint64_t row;         // samples a row, in bytes
    uint32_t adler;       // of the bytes summed so far
    uint64_t summed;
    uint32_t y;  // rows reconstructed
    bool bad;    // a filter type past 4 was met
};

// Row y, reconstructed, where the image has it.
void png_rows_place(const png_rows &r, uint32_t y) {
    const unsigned char *src = r.scan + uint64_t{y} * (r.row + 1) + 1;
    if (r.out == nullptr) {
        // Behind the rows still to be reconstructed, and before its own samples.
        std::memmove(r.scan + uint64_t{y} * r.row, src, r.row);
        return;
    }
    const uint64_t width = r.head->width;
    png_widen_rgba(src, r.head->channels, 0, width, r.out + uint64_t{y} * width * 4);
}

// Takes the scanline bytes before ready into the checksum, then reconstructs the rows that end
// at or before it.
void png_rows_advance(png_rows *r, uint64_t ready) {
    if (ready > r->summed) {
        r->adler = libdeflate_adler32(r->adler, r->scan + r->summed, ready - r->summed);
        r->summed = ready;
    }
    const uint32_t h = r->head->height;
    const unsigned channels = r->head->channels;
    const uint64_t stride = r->row + 1;
    while (r->y < h && (uint64_t{r->y} + 1) * stride <= ready) {
        const uint32_t y = r->y;
        unsigned char *line = r->scan + uint64_t{y} * stride;
        if (line[0] > 4) {
            r->bad = true;
            return;
        }
        const unsigned char *prev = y > 0 ? line - r->row : nullptr;
        unsigned char *next = line + stride;
        if (line[0] == 4 && channels == 4 && prev != nullptr && uint64_t{y} + 2 <= h &&
            (uint64_t{y} + 2) * stride <= ready && next[0] == 4) {
            png_paeth4_pair(line + 1, next + 1, prev, r->row);
            png_rows_place(*r, y - 1);
            png_rows_place(*r, y);
            r->y = y + 2;
            continue;
        }
        png_unfilter(line + 1, prev, r->row, channels, line[0]);
        if (y > 0) {
            png_rows_place(*r, y - 1);
        }
        r->y = y + 1;
    }
}

// The reconstruction run beside the inflate, following its progress a window behind: it
// neither changes the bytes the inflate may still read nor takes from its cache the lines it
// is writing. It polls, yielding the processor while nothing new has come, so that the
// inflate never waits on it.
void png_rows_follow(png_rows *r, deflate_progress *progress) {
    uint64_t seen = 0;
    for (;;) {
        const uint64_t state = progress->state.load(std::memory_order_acquire);
        const uint64_t count = state & DEFLATE_PROGRESS_COUNT;
        if ((state & DEFLATE_PROGRESS_FAULT) != 0) {
            return;
        }
        if ((state & DEFLATE_PROGRESS_END) != 0) {
            png_rows_advance(r, count);
            return;
        }
        if (count == seen) {
            std::this_thread::yield();
            continue;
        }
        seen = count;
        png_rows_advance(r, count > DEFLATE_WINDOW ? count - DEFLATE_WINDOW : 0);
        if (r->bad) {
            return;
        }
    }
}

// Images with at least this many scanline bytes are reconstructed on a second thread while
// they are inflated: below it, starting the thread costs more than it saves.
constexpr uint64_t PNG_FOLLOW_MIN = uint64_t{1} << 18;

// Inflates the scanlines while r takes them in: beside the inflate on a second thread when
// the image is large and a thread can be had, else afterwards. True when the stream is whole.
bool png_inflate_rows(const unsigned char *deflated, size_t size, uint64_t raw, png_rows *r) {
    if (raw >= PNG_FOLLOW_MIN) {
        deflate_progress progress;
        std::thread follower;
        try {
            follower = std::thread(png_rows_follow, r, &progress);
        } catch (const std::system_error &) {
            // No second thread: the rows are taken in afterwards.
        }
        if (follower.joinable()) {
            const bool whole =
                deflate_inflate_strict(deflated, size, r->scan, raw, nullptr, false, &progress);
            follower.join();
            return whole;
        }
    }
    if (!deflate_inflate_strict(deflated, size, r->scan, raw)) {
        return false;
    }
    png_rows_advance(r, raw);
    return true;
}

// The image from its zlib stream (zlib_size bytes, checked to be at least 6): inflated into
// scanlines, unfiltered, and widened to RGBA in an array from malloc. Null when the stream or a
// filter type is not what the fast path accepts, or memory is short (or its size has no
// size_t).
unsigned char *png_fast_decode_rows(const png_fast_header &head, const unsigned char *zlib,
                                    size_t zlib_size, uint64_t raw) {
    const uint64_t pixels = uint64_t{head.width} * head.height;
    if (static_cast<uint64_t>(static_cast<size_t>(raw)) != raw || pixels > SIZE_MAX / 4) {
        return nullptr;
    }
    // The scanlines (the inflate writes nothing beyond them); for RGBA, the image in the end.
    auto *scan = static_cast<unsigned char *>(png_alloc_large(raw));
    if (scan == nullptr) {
        return nullptr;
    }
    unsigned char *out = nullptr;
    if (head.colour != 6 &&
        (out = static_cast<unsigned char *>(std::malloc(pixels * 4))) == nullptr) {
        std::free(scan);
        return nullptr;
    }
    png_rows r = {
        .head = &head,
        .scan = scan,
        .out = out,
        .row = uint64_t{head.width} * head.channels,
        .adler = 1,
        .summed = 0,
        .y = 0,
        .bad = false,
    };
    if (!png_inflate_rows(zlib + 2, zlib_size - 6, raw, &r) || r.bad || r.y != head.height ||
        r.adler != png_be32(zlib + zlib_size - 4)) {
        std::free(out);
        std::free(scan);
        return nullptr;
    }
    png_rows_place(r, head.height - 1);
    if (out != nullptr) {
        std::free(scan);
        return out;
    }
    out = static_cast<unsigned char *>(std::realloc(scan, pixels * 4));
    return out != nullptr ? out : scan;
}

bool png_decode_fast_checked(const unsigned char *png, size_t size, unsigned char **rgba,
                             unsigned *width, unsigned *height) {
    png_fast_header head;
    if (!png_fast_parse_header(png, size, &head)) {
        return false;
    }
    std::vector<std::pair<const unsigned char *, size_t>> parts;
    size_t idat_size = 0;
    if (!png_fast_gather_data(png, size, &parts, &idat_size)) {
        return false;
    }
    // Scanlines: a filter byte and the row's samples. A deflate stream inflates at most
    // 1032-fold: more than that (raw > 1032 (idat_size + 1), asked without a product that
    // could wrap) cannot be the image's data.
    const uint64_t raw = uint64_t{head.height} * (uint64_t{head.width} * head.channels + 1);
    if (idat_size < 6 || (raw - 1) / 1032 > idat_size ||
        uint64_t{head.width} * head.height > (uint64_t{1} << 40)) {
        return false;
    }
    std::vector<unsigned char> joined;
    const unsigned char *zlib = parts[0].first;
    if (parts.size() > 1) {
        joined.reserve(idat_size);
        for (const auto &p : parts) {
            joined.insert(joined.end(), p.first, p.first + p.second);
        }
        zlib = joined.data();
    }
    const unsigned cmf = zlib[0];
    const unsigned flg = zlib[1];
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 15) != 8 || cmf >> 4 > 7 || (flg & 0x20) != 0) {
        return false;
    }
    unsigned char *out = png_fast_decode_rows(head, zlib, idat_size, raw);
    if (out == nullptr) {
        return false;
    }
    *rgba = out;
    *width = head.width;
    *height = head.height;
    return true;
}

}  // namespace

bool png_decode_fast(const unsigned char *png, size_t size, unsigned char **rgba, unsigned *width,
                     unsigned *height) {
    // The list of image data chunks and their joined copy are the allocations that can throw
    // (where no out-of-memory handler ends the program first); everything allocated after
    // them is released on every path.
    try {
        return png_decode_fast_checked(png, size, rgba, width, height);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

unsigned png_decode_rgba(const unsigned char *png, size_t size, unsigned char **rgba,
                         unsigned *width, unsigned *height) {
    if (png_decode_fast(png, size, rgba, width, height)) {
        return 0;
    }
    return lodepng_decode32(rgba, width, height, png, size);
}
