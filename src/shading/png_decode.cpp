// The fast decode of the common PNG forms, and the decode that falls back to LodePNG.
//
// libdeflate inflates the image data into a buffer of exactly the scanlines' size. It is
// more lenient than LodePNG in a few forms of deflate stream that no encoder writes (it
// decodes the reserved length symbols 286 and 287 and distance symbols 30 and 31, and the
// unused codeword of an incomplete code, where LodePNG stops with an error). So before it
// runs, png_deflate_canonical walks the stream's blocks and symbols without producing output
// and accepts only streams whose every code is complete and every symbol defined; anything
// else goes to LodePNG.
#include <libdeflate.h>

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

// The next symbol, after a fill (a complete code's codewords are at most 15 bits).
inline unsigned png_code_decode(const png_code &c, png_bits *b) {
    const uint16_t entry = c.table[b->buf & ((1u << PNG_FAST_BITS) - 1)];
    if (entry != 0) {
        png_bits_take(b, entry & 15);
        return entry >> 4;
    }
    // A longer codeword: canonical decoding one bit at a time.
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (unsigned len = 1; len <= 15; len++) {
        code |= png_bits_take(b, 1);
        const uint32_t count = c.counts[len];
        if (code - first < count) {
            return c.symbols[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return 0xffff;  // not reached for a complete code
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

// Walks a raw deflate stream (the zlib data without its 2-byte header and 4-byte checksum)
// and tells whether it is in canonical form and inflates to exactly expected bytes: every
// code complete, the end-of-block symbol present, no reserved symbol used, code-length
// repeats within the block's lengths, every distance within the output so far, stored
// lengths matching their complements, and the final block ending in the last byte.
bool png_deflate_canonical(const unsigned char *data, size_t size, uint64_t expected) {
    png_bits b = {data, size, 0, 0, 0};
    uint64_t out = 0;
    auto litlen = std::make_unique<png_code>();
    auto dist = std::make_unique<png_code>();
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
            if (size - pos < len) {
                return false;
            }
            b = {data, size, pos + len, 0, 0};
            out += len;
            if (out > expected) {
                return false;
            }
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
                out++;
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
            if (distance > out) {
                return false;
            }
            out += length;
            if (out > expected) {
                return false;
            }
        }
        if (png_bits_overrun(b) || out > expected) {
            return false;
        }
    }
    // The final block ends in the last byte of the stream.
    const uint64_t used_bits = b.at * 8 - b.count;
    return out == expected && (used_bits + 7) / 8 == size;
}

// The Paeth filter's reconstruction of a row with a row above, bpp bytes a pixel. The left
// and upper-left neighbours stay in registers: each pixel's bytes depend on the previous
// pixel's, and a round trip through memory would lengthen that chain.
template <size_t BPP>
void png_paeth(unsigned char *__restrict recon, const unsigned char *__restrict scan,
               const unsigned char *__restrict prev, size_t n) {
    int left[BPP];
    int upper_left[BPP];
    for (size_t k = 0; k < BPP; k++) {
        left[k] = (scan[k] + prev[k]) & 255;
        upper_left[k] = prev[k];
        recon[k] = static_cast<unsigned char>(left[k]);
    }
    for (size_t i = BPP; i + BPP <= n; i += BPP) {
#pragma GCC unroll 4
        for (size_t k = 0; k < BPP; k++) {
            const int a = left[k];
            const int b = prev[i + k];
            const int c = upper_left[k];
            const int pa = std::abs(b - c);
            const int pb = std::abs(a - c);
            const int pc = std::abs(a + b - 2 * c);
            // Branch-free selection: noisy images defeat the branch predictor.
            const int b_or_c = pb <= pc ? b : c;
            const int pred = (pa <= pb) & (pa <= pc) ? a : b_or_c;
            left[k] = (scan[i + k] + pred) & 255;
            upper_left[k] = b;
            recon[i + k] = static_cast<unsigned char>(left[k]);
        }
    }
}

// Reconstructs one scanline of n bytes from its filtered bytes (bpp bytes a pixel) and the
// row above (null for the first row), as the format defines. The three rows never overlap.
void png_unfilter(unsigned char *__restrict recon, const unsigned char *__restrict scan,
                  const unsigned char *__restrict prev, size_t n, size_t bpp, unsigned type) {
    switch (type) {
        case 0:
            std::memcpy(recon, scan, n);
            break;
        case 1:
            std::memcpy(recon, scan, bpp);
            for (size_t i = bpp; i < n; i++) {
                recon[i] = static_cast<unsigned char>(scan[i] + recon[i - bpp]);
            }
            break;
        case 2:
            if (prev == nullptr) {
                std::memcpy(recon, scan, n);
            } else {
                for (size_t i = 0; i < n; i++) {
                    recon[i] = static_cast<unsigned char>(scan[i] + prev[i]);
                }
            }
            break;
        case 3:
            if (prev == nullptr) {
                std::memcpy(recon, scan, bpp);
                for (size_t i = bpp; i < n; i++) {
                    recon[i] = static_cast<unsigned char>(scan[i] + (recon[i - bpp] >> 1));
                }
            } else {
                for (size_t i = 0; i < bpp; i++) {
                    recon[i] = static_cast<unsigned char>(scan[i] + (prev[i] >> 1));
                }
                for (size_t i = bpp; i < n; i++) {
                    recon[i] =
                        static_cast<unsigned char>(scan[i] + ((recon[i - bpp] + prev[i]) >> 1));
                }
            }
            break;
        default:  // 4, Paeth
            if (prev == nullptr) {
                std::memcpy(recon, scan, bpp);
                for (size_t i = bpp; i < n; i++) {
                    recon[i] = static_cast<unsigned char>(scan[i] + recon[i - bpp]);
                }
            } else if (bpp == 4) {
                png_paeth<4>(recon, scan, prev, n);
            } else if (bpp == 3) {
                png_paeth<3>(recon, scan, prev, n);
            } else if (bpp == 2) {
                png_paeth<2>(recon, scan, prev, n);
            } else {
                png_paeth<1>(recon, scan, prev, n);
            }
            break;
    }
}

}  // namespace

bool png_decode_fast(const unsigned char *png, size_t size, unsigned char **rgba, unsigned *width,
                     unsigned *height) {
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
        !png_deflate_canonical(zlib + 2, idat_size - 6, raw)) {
        return false;
    }
    std::unique_ptr<unsigned char[]> scan(new (std::nothrow) unsigned char[raw]);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (scan == nullptr || d == nullptr) {
        libdeflate_free_decompressor(d);
        return false;
    }
    size_t used = 0;
    const libdeflate_result r =
        libdeflate_zlib_decompress_ex(d, zlib, idat_size, scan.get(), raw, &used, nullptr);
    libdeflate_free_decompressor(d);
    if (r != LIBDEFLATE_SUCCESS || used != idat_size) {
        return false;
    }
    auto *out = static_cast<unsigned char *>(std::malloc(uint64_t{w} * h * 4));
    if (out == nullptr) {
        return false;
    }
    // RGBA rows are reconstructed in place in the output; the other forms into one of two
    // row buffers (this row and the one above), then widened.
    std::vector<unsigned char> rows(colour == 6 ? 0 : 2 * row);
    const unsigned char *prev = nullptr;
    for (uint32_t y = 0; y < h; y++) {
        const unsigned char *line = scan.get() + y * (row + 1);
        if (line[0] > 4) {
            std::free(out);
            return false;
        }
        unsigned char *dst = out + uint64_t{y} * w * 4;
        unsigned char *recon = colour == 6 ? dst : rows.data() + (y & 1) * row;
        png_unfilter(recon, line + 1, prev, row, channels, line[0]);
        prev = recon;
        if (colour == 2) {
            for (uint32_t x = 0; x < w; x++) {
                dst[4 * x] = recon[3 * x];
                dst[4 * x + 1] = recon[3 * x + 1];
                dst[4 * x + 2] = recon[3 * x + 2];
                dst[4 * x + 3] = 255;
            }
        } else if (colour == 0) {
            for (uint32_t x = 0; x < w; x++) {
                dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = recon[x];
                dst[4 * x + 3] = 255;
            }
        } else if (colour == 4) {
            for (uint32_t x = 0; x < w; x++) {
                dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = recon[2 * x];
                dst[4 * x + 3] = recon[2 * x + 1];
            }
        }
    }
    *rgba = out;
    *width = w;
    *height = h;
    return true;
}

unsigned png_decode_rgba(const unsigned char *png, size_t size, unsigned char **rgba,
                         unsigned *width, unsigned *height) {
    if (png_decode_fast(png, size, rgba, width, height)) {
        return 0;
    }
    return lodepng_decode32(rgba, width, height, png, size);
}
