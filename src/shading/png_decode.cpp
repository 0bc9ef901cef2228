// The fast decode of the common PNG forms, and the decode that falls back to LodePNG.
//
// The image data are inflated by png_inflate_strict, which accepts only deflate streams in
// canonical form and refuses everything else, so that it never takes a stream LodePNG would
// refuse. (libdeflate's inflate cannot serve here: it decodes the reserved length symbols 286
// and 287 and distance symbols 30 and 31, and the unused codeword of an incomplete code,
// where LodePNG stops with an error; excluding those forms means decoding every symbol, and
// decoding them once, into the scanlines, costs less than a check followed by a second
// inflate.) libdeflate gives the CRC-32 of the chunks and the Adler-32 of the data.
#include <libdeflate.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <lodepng.h>

#include "shading/png_read.h"

namespace {

uint32_t png_be32(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Bits of a deflate stream, least significant first, through a 64-bit buffer. Past the end
// of the input the buffer fills with zeros; png_bits_overrun tells when any were used.
struct png_bits {
    const unsigned char *data;
    size_t size;
    size_t at;       // next byte to load
    uint64_t buf;    // loaded bits not yet used
    unsigned count;  // number of them
};

inline void png_bits_fill(png_bits *b) {
    if (b->at + 8 <= b->size) {
        uint64_t word;
        std::memcpy(&word, b->data + b->at, 8);
        if constexpr (std::endian::native == std::endian::big) {
            word = __builtin_bswap64(word);
        }
        b->buf |= word << b->count;
        b->at += (63 - b->count) >> 3;
        b->count |= 56;
        return;
    }
    while (b->count <= 56) {
        const uint64_t byte = b->at < b->size ? b->data[b->at] : 0;
        b->at++;
        b->buf |= byte << b->count;
        b->count += 8;
    }
}

// n <= 32 bits, after a fill.
inline uint32_t png_bits_take(png_bits *b, unsigned n) {
    const uint32_t v = static_cast<uint32_t>(b->buf & ((uint64_t{1} << n) - 1));
    b->buf >>= n;
    b->count -= n;
    return v;
}

// Bits used so far beyond the input's end.
inline bool png_bits_overrun(const png_bits &b) {
    return b.at * 8 - b.count > b.size * 8;
}

// A canonical Huffman code: a table on the next 12 bits for codewords up to 12 bits (entry:
// symbol << 4 | length, 0 where a longer codeword starts), and for longer ones the counts per
// length and the symbols in canonical order.
constexpr unsigned PNG_FAST_BITS = 12;

struct png_code {
    uint16_t table[1 << PNG_FAST_BITS];
    uint16_t counts[16];
    uint16_t symbols[320];
};

// Builds the code from its lengths; false unless the code is complete (every bit pattern
// starts exactly one codeword).
bool png_code_build(png_code *c, const uint8_t *lengths, unsigned n) {
    std::memset(c->counts, 0, sizeof c->counts);
    for (unsigned i = 0; i < n; i++) {
        c->counts[lengths[i]]++;
    }
    c->counts[0] = 0;
    uint32_t space = 0;
    for (unsigned len = 1; len <= 15; len++) {
        space += uint32_t{c->counts[len]} << (15 - len);
    }
    if (space != 1u << 15) {
        return false;
    }
    uint16_t offsets[16];
    offsets[1] = 0;
    for (unsigned len = 1; len < 15; len++) {
        offsets[len + 1] = static_cast<uint16_t>(offsets[len] + c->counts[len]);
    }
    for (unsigned i = 0; i < n; i++) {
        if (lengths[i] != 0) {
            c->symbols[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
        }
    }
    std::memset(c->table, 0, sizeof c->table);
    uint32_t code = 0;
    unsigned k = 0;
    for (unsigned len = 1; len <= PNG_FAST_BITS; len++) {
        for (unsigned j = 0; j < c->counts[len]; j++, k++, code++) {
            uint32_t reversed = 0;
            for (unsigned bit = 0; bit < len; bit++) {
                reversed |= (code >> bit & 1) << (len - 1 - bit);
            }
            const uint16_t entry = static_cast<uint16_t>(c->symbols[k] << 4 | len);
            for (uint32_t i = reversed; i < (1u << PNG_FAST_BITS); i += 1u << len) {
                c->table[i] = entry;
            }
        }
        code <<= 1;
    }
    return true;
}

// A codeword longer than the table's bits, read from the next bits of the stream by canonical
// decoding one bit at a time: its symbol << 4 | its length. A pure function of the bits, so
// that the decoder's bit buffer stays in registers.
[[gnu::noinline]] uint32_t png_code_decode_long(const png_code &c, uint64_t bits) {
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (unsigned len = 1; len <= 15; len++) {
        code |= static_cast<uint32_t>(bits >> (len - 1) & 1);
        const uint32_t count = c.counts[len];
        if (code - first < count) {
            return uint32_t{c.symbols[index + code - first]} << 4 | len;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return 0xffff0u | 15;  // not reached for a complete code
}

// The next symbol, after a fill (a complete code's codewords are at most 15 bits).
inline unsigned png_code_decode(const png_code &c, png_bits *b) {
    uint32_t entry = c.table[b->buf & ((1u << PNG_FAST_BITS) - 1)];
    if (entry == 0) [[unlikely]] {
        entry = png_code_decode_long(c, b->buf);
    }
    b->buf >>= entry & 15;
    b->count -= entry & 15;
    return entry >> 4;
}

constexpr uint16_t PNG_LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                          15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                          67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t PNG_LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t PNG_DIST_BASE[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t PNG_DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Inflates a raw deflate stream (the zlib data without its 2-byte header and 4-byte checksum)
// into exactly expected bytes at dst, which has 8 bytes of room beyond them, accepting only
// the canonical form: every code complete, the end-of-block symbol present, no reserved
// symbol used, code-length repeats within the block's lengths, every distance within the
// output so far, stored lengths matching their complements, and the final block ending in the
// last byte. False for anything else.
bool png_inflate_strict(const unsigned char *data, size_t size, unsigned char *dst,
                        uint64_t expected) {
    png_bits b = {data, size, 0, 0, 0};
    uint64_t out = 0;
    const std::unique_ptr<png_code> litlen(new (std::nothrow) png_code);
    const std::unique_ptr<png_code> dist(new (std::nothrow) png_code);
    if (litlen == nullptr || dist == nullptr) {
        return false;
    }
    bool final_block = false;
    while (!final_block) {
        png_bits_fill(&b);
        final_block = png_bits_take(&b, 1) != 0;
        const uint32_t type = png_bits_take(&b, 2);
        if (type == 0) {
            png_bits_take(&b, b.count & 7);  // to the byte boundary
            const uint32_t len = png_bits_take(&b, 16);
            const uint32_t nlen = png_bits_take(&b, 16);
            if (png_bits_overrun(b) || (len ^ 0xffff) != nlen) {
                return false;
            }
            // The buffer now holds only whole bytes: skip them and those in the input.
            const size_t pos = b.at - b.count / 8;
            if (size - pos < len || expected - out < len) {
                return false;
            }
            std::memcpy(dst + out, data + pos, len);
            b = {data, size, pos + len, 0, 0};
            out += len;
            continue;
        }
        if (type == 1) {
            uint8_t lengths[320];
            std::memset(lengths, 8, 144);
            std::memset(lengths + 144, 9, 112);
            std::memset(lengths + 256, 7, 24);
            std::memset(lengths + 280, 8, 8);
            std::memset(lengths + 288, 5, 32);
            png_code_build(litlen.get(), lengths, 288);
            png_code_build(dist.get(), lengths + 288, 32);
        } else if (type == 2) {
            const unsigned hlit = png_bits_take(&b, 5) + 257;
            const unsigned hdist = png_bits_take(&b, 5) + 1;
            const unsigned hclen = png_bits_take(&b, 4) + 4;
            if (hlit > 286 || hdist > 30) {
                return false;
            }
            static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
            uint8_t pre_lengths[19] = {};
            for (unsigned i = 0; i < hclen; i++) {
                png_bits_fill(&b);
                pre_lengths[ORDER[i]] = static_cast<uint8_t>(png_bits_take(&b, 3));
            }
            png_code pre;
            if (!png_code_build(&pre, pre_lengths, 19)) {
                return false;
            }
            uint8_t lengths[320] = {};
            unsigned i = 0;
            while (i < hlit + hdist) {
                png_bits_fill(&b);
                const unsigned sym = png_code_decode(pre, &b);
                unsigned repeat = 0;
                uint8_t value = 0;
                if (sym < 16) {
                    lengths[i++] = static_cast<uint8_t>(sym);
                    continue;
                }
                if (sym == 16) {
                    if (i == 0) {
                        return false;
                    }
                    value = lengths[i - 1];
                    repeat = 3 + png_bits_take(&b, 2);
                } else if (sym == 17) {
                    repeat = 3 + png_bits_take(&b, 3);
                } else {
                    repeat = 11 + png_bits_take(&b, 7);
                }
                if (repeat > hlit + hdist - i) {
                    return false;
                }
                std::memset(lengths + i, value, repeat);
                i += repeat;
            }
            if (png_bits_overrun(b) || lengths[256] == 0 ||
                !png_code_build(litlen.get(), lengths, hlit) ||
                !png_code_build(dist.get(), lengths + hlit, hdist)) {
                return false;
            }
        } else {
            return false;
        }
        for (;;) {
            // 48 bits cover a length, its extra bits, a distance and its extra bits.
            if (b.count < 48) {
                png_bits_fill(&b);
            }
            const unsigned sym = png_code_decode(*litlen, &b);
            if (sym < 256) {
                if (out == expected) {
                    return false;
                }
                dst[out++] = static_cast<unsigned char>(sym);
                continue;
            }
            if (sym == 256) {
                break;
            }
            if (sym > 285) {
                return false;
            }
            const unsigned length =
                PNG_LENGTH_BASE[sym - 257] + png_bits_take(&b, PNG_LENGTH_EXTRA[sym - 257]);
            const unsigned d = png_code_decode(*dist, &b);
            if (d >= 30) {
                return false;
            }
            const uint32_t distance = PNG_DIST_BASE[d] + png_bits_take(&b, PNG_DIST_EXTRA[d]);
            if (distance > out || length > expected - out) {
                return false;
            }
            unsigned char *to = dst + out;
            const unsigned char *from = to - distance;
            if (distance >= 8) {
                // Whole words, each read at least 8 bytes behind where it is written; the
                // last may run up to 7 bytes past the match, into the room beyond.
                for (unsigned k = 0; k < length; k += 8) {
                    std::memcpy(to + k, from + k, 8);
                }
            } else if (distance == 1) {
                std::memset(to, *from, length);
            } else {
                for (unsigned k = 0; k < length; k++) {
                    to[k] = from[k];
                }
            }
            out += length;
        }
        if (png_bits_overrun(b)) {
            return false;
        }
    }
    // The final block ends in the last byte of the stream.
    const uint64_t used_bits = b.at * 8 - b.count;
    return out == expected && (used_bits + 7) / 8 == size;
}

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
// in locals, so that the chain runs in registers rather than through memory.
template <size_t BPP>
void png_paeth(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n) {
    int a0 = 0, a1 = 0, a2 = 0, a3 = 0;  // left
    int c0 = 0, c1 = 0, c2 = 0, c3 = 0;  // upper left
    for (size_t i = 0; i + BPP <= n; i += BPP) {
        const int b0 = prev[i];
        a0 = (line[i] + png_paeth_predict(a0, b0, c0)) & 255;
        line[i] = static_cast<unsigned char>(a0);
        c0 = b0;
        if constexpr (BPP > 1) {
            const int b1 = prev[i + 1];
            a1 = (line[i + 1] + png_paeth_predict(a1, b1, c1)) & 255;
            line[i + 1] = static_cast<unsigned char>(a1);
            c1 = b1;
        }
        if constexpr (BPP > 2) {
            const int b2 = prev[i + 2];
            a2 = (line[i + 2] + png_paeth_predict(a2, b2, c2)) & 255;
            line[i + 2] = static_cast<unsigned char>(a2);
            c2 = b2;
        }
        if constexpr (BPP > 3) {
            const int b3 = prev[i + 3];
            a3 = (line[i + 3] + png_paeth_predict(a3, b3, c3)) & 255;
            line[i + 3] = static_cast<unsigned char>(a3);
            c3 = b3;
        }
    }
}

#if defined(__SSE2__)
// The Paeth reconstruction of an RGBA row with SSE2 (part of every x86-64 processor): one
// pixel at a time, its four bytes side by side in 16-bit lanes. Each pixel depends on the
// previous one, so the lanes are where the parallelism lies. The same integer arithmetic as
// png_paeth_predict, lane by lane: a where pa is the least, else b where pb is, else c.
void png_paeth4(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low_byte = _mm_set1_epi16(255);
    __m128i a = zero;
    __m128i c = zero;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        int32_t word;
        std::memcpy(&word, prev + i, 4);
        const __m128i b = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
        std::memcpy(&word, line + i, 4);
        const __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero);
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
        a = _mm_and_si128(_mm_add_epi16(x, pred), low_byte);
        c = b;
        word = _mm_cvtsi128_si32(_mm_packus_epi16(a, a));
        std::memcpy(line + i, &word, 4);
    }
}
#else
void png_paeth4(unsigned char *__restrict line, const unsigned char *__restrict prev, size_t n) {
    png_paeth<4>(line, prev, n);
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

// A buffer from the C allocator (free releases it). One of a megabyte or more is aligned to
// 2 MiB and marked for huge pages where the system offers them: a fresh image's pages are
// then faulted in a few at a time instead of 4 KiB at a time.
void *png_alloc_large(size_t size) {
    constexpr size_t HUGE_PAGE = size_t{2} << 20;
    if (size < (size_t{1} << 20)) {
        return std::malloc(size);
    }
    const size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *p = std::aligned_alloc(HUGE_PAGE, rounded);
    if (p != nullptr) {
        ::madvise(p, rounded, MADV_HUGEPAGE);
    }
    return p;
}

bool png_decode_fast_checked(const unsigned char *png, size_t size, unsigned char **rgba,
                             unsigned *width, unsigned *height) {
    static constexpr unsigned char SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (size < PNG_HEAD_SIZE || std::memcmp(png, SIGNATURE, 8) != 0 || png_be32(png + 8) != 13 ||
        std::memcmp(png + 12, "IHDR", 4) != 0 ||
        libdeflate_crc32(0, png + 12, 17) != png_be32(png + 29)) {
        return false;
    }
    const uint32_t w = png_be32(png + 16);
    const uint32_t h = png_be32(png + 20);
    const unsigned depth = png[24];
    const unsigned colour = png[25];
    const unsigned channels = colour == 0 ? 1 : colour == 2 ? 3 : colour == 4 ? 2 : 4;
    if (w == 0 || h == 0 || w > 0x7fffffffu || h > 0x7fffffffu || depth != 8 ||
        (colour != 0 && colour != 2 && colour != 4 && colour != 6) || png[26] != 0 ||
        png[27] != 0 || png[28] != 0) {
        return false;
    }
    // The image data chunks, each with its checksum, then the end chunk; nothing else.
    std::vector<std::pair<const unsigned char *, size_t>> parts;
    size_t idat_size = 0;
    size_t at = PNG_HEAD_SIZE;
    for (;;) {
        if (size - at < 12) {
            return false;
        }
        const uint32_t length = png_be32(png + at);
        if (length > 0x7fffffffu || size - at - 12 < length) {
            return false;
        }
        const unsigned char *type = png + at + 4;
        if (libdeflate_crc32(0, type, length + 4) != png_be32(type + 4 + length)) {
            return false;
        }
        if (std::memcmp(type, "IEND", 4) == 0) {
            if (length != 0) {
                return false;
            }
            break;
        }
        if (std::memcmp(type, "IDAT", 4) != 0) {
            return false;
        }
        parts.emplace_back(type + 4, length);
        idat_size += length;
        at += 12 + size_t{length};
    }
    // Scanlines: a filter byte and the row's samples. A deflate stream inflates at most
    // 1032-fold: more than that cannot be the image's data.
    const uint64_t row = uint64_t{w} * channels;
    const uint64_t raw = uint64_t{h} * (row + 1);
    if (idat_size < 6 || raw > uint64_t{idat_size} * 1032 + 1032 ||
        uint64_t{w} * h > (uint64_t{1} << 40)) {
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
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 15) != 8 || cmf >> 4 > 7 || (flg & 0x20) != 0 ||
        idat_size < 6) {
        return false;
    }
    // The scanlines, with the room the inflate's last word may use.
    auto *scan = static_cast<unsigned char *>(png_alloc_large(raw + 8));
    if (scan == nullptr) {
        return false;
    }
    if (!png_inflate_strict(zlib + 2, idat_size - 6, scan, raw) ||
        libdeflate_adler32(1, scan, raw) != png_be32(zlib + idat_size - 4)) {
        std::free(scan);
        return false;
    }
    const unsigned char *prev = nullptr;
    for (uint32_t y = 0; y < h; y++) {
        unsigned char *line = scan + y * (row + 1);
        if (line[0] > 4) {
            std::free(scan);
            return false;
        }
        png_unfilter(line + 1, prev, row, channels, line[0]);
        prev = line + 1;
    }
    unsigned char *out = nullptr;
    if (colour == 6) {
        // RGBA rows are already the pixels: closed up over the filter bytes in place, the
        // buffer becomes the image.
        for (uint32_t y = 0; y < h; y++) {
            std::memmove(scan + y * row, scan + y * (row + 1) + 1, row);
        }
        out = static_cast<unsigned char *>(std::realloc(scan, uint64_t{w} * h * 4));
        out = out != nullptr ? out : scan;
    } else {
        out = static_cast<unsigned char *>(std::malloc(uint64_t{w} * h * 4));
        if (out == nullptr) {
            std::free(scan);
            return false;
        }
        for (uint32_t y = 0; y < h; y++) {
            const unsigned char *src = scan + y * (row + 1) + 1;
            unsigned char *dst = out + uint64_t{y} * w * 4;
            for (uint32_t x = 0; x < w; x++) {
                const unsigned char *p = src + x * channels;
                dst[4 * x] = p[0];
                dst[4 * x + 1] = channels >= 3 ? p[1] : p[0];
                dst[4 * x + 2] = channels >= 3 ? p[2] : p[0];
                dst[4 * x + 3] = channels == 4 ? p[3] : channels == 2 ? p[1] : 255;
            }
        }
        std::free(scan);
    }
    *rgba = out;
    *width = w;
    *height = h;
    return true;
}

}  // namespace

bool png_decode_fast(const unsigned char *png, size_t size, unsigned char **rgba,
                     unsigned *width, unsigned *height) {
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
