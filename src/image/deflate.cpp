#include "image/deflate.h"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Bits of a deflate stream, least significant first, through a 64-bit buffer. Past the end
// of the input the buffer fills with zeros; deflate_bits_overrun tells when any were used.
struct deflate_bits {
    const unsigned char *data;
    size_t size;
    size_t at;       // next byte to load
    uint64_t buf;    // loaded bits not yet used
    unsigned count;  // number of them
};

inline void deflate_bits_fill(deflate_bits *b) {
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
inline uint32_t deflate_bits_take(deflate_bits *b, unsigned n) {
    const uint32_t v = static_cast<uint32_t>(b->buf & ((uint64_t{1} << n) - 1));
    b->buf >>= n;
    b->count -= n;
    return v;
}

// Bits used so far beyond the input's end.
inline bool deflate_bits_overrun(const deflate_bits &b) { return b.at * 8 - b.count > b.size * 8; }

// A canonical Huffman code: a table on the next 12 bits for codewords up to 12 bits (entry:
// symbol << 4 | length, 0 where a longer codeword starts), and for longer ones the counts per
// length and the symbols in canonical order.
constexpr unsigned DEFLATE_FAST_BITS = 12;

struct deflate_code {
    uint16_t table[1 << DEFLATE_FAST_BITS];
    uint16_t counts[16];
    uint16_t symbols[320];
};

// Builds the code from its lengths; false unless the code is complete (every bit pattern
// starts exactly one codeword) or, where lone is set, has at most one codeword, of one bit.
// The patterns no codeword starts decode as a symbol beyond every alphabet.
bool deflate_code_build(deflate_code *c, const uint8_t *lengths, unsigned n, bool lone = false) {
    std::memset(c->counts, 0, sizeof c->counts);
    for (unsigned i = 0; i < n; i++) {
        c->counts[lengths[i]]++;
    }
    c->counts[0] = 0;
    uint32_t space = 0;
    for (unsigned len = 1; len <= 15; len++) {
        space += uint32_t{c->counts[len]} << (15 - len);
    }
    if (space != 1u << 15 &&
        !(lone && space == uint32_t{c->counts[1]} << 14 && c->counts[1] <= 1)) {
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
    for (unsigned len = 1; len <= DEFLATE_FAST_BITS; len++) {
        for (unsigned j = 0; j < c->counts[len]; j++, k++, code++) {
            uint32_t reversed = 0;
            for (unsigned bit = 0; bit < len; bit++) {
                reversed |= (code >> bit & 1) << (len - 1 - bit);
            }
            const uint16_t entry = static_cast<uint16_t>(c->symbols[k] << 4 | len);
            for (uint32_t i = reversed; i < (1u << DEFLATE_FAST_BITS); i += 1u << len) {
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
[[gnu::noinline]] uint32_t deflate_code_decode_long(const deflate_code &c, uint64_t bits) {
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
    return 0xffff0u | 15;  // a pattern no codeword starts
}

// The next symbol, after a fill (a complete code's codewords are at most 15 bits).
inline unsigned deflate_code_decode(const deflate_code &c, deflate_bits *b) {
    uint32_t entry = c.table[b->buf & ((1u << DEFLATE_FAST_BITS) - 1)];
    if (entry == 0) [[unlikely]] {
        entry = deflate_code_decode_long(c, b->buf);
    }
    b->buf >>= entry & 15;
    b->count -= entry & 15;
    return entry >> 4;
}

constexpr uint16_t DEFLATE_LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                              15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t DEFLATE_LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t DEFLATE_DIST_BASE[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DEFLATE_DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

}  // namespace

bool deflate_inflate_strict(const unsigned char *data, size_t size, unsigned char *dst,
                            uint64_t expected, deflate_final_block *final, bool lone_distance) {
    deflate_bits b = {data, size, 0, 0, 0};
    uint64_t out = 0;
    const std::unique_ptr<deflate_code> litlen(new (std::nothrow) deflate_code);
    const std::unique_ptr<deflate_code> dist(new (std::nothrow) deflate_code);
    if (litlen == nullptr || dist == nullptr) {
        return false;
    }
    bool final_block = false;
    while (!final_block) {
        if (final != nullptr) {
            final->header = b.at * 8 - b.count;
        }
        deflate_bits_fill(&b);
        final_block = deflate_bits_take(&b, 1) != 0;
        const uint32_t type = deflate_bits_take(&b, 2);
        if (type == 0) {
            deflate_bits_take(&b, b.count & 7);  // to the byte boundary
            const uint32_t len = deflate_bits_take(&b, 16);
            const uint32_t nlen = deflate_bits_take(&b, 16);
            if (deflate_bits_overrun(b) || (len ^ 0xffff) != nlen) {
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
            deflate_code_build(litlen.get(), lengths, 288);
            deflate_code_build(dist.get(), lengths + 288, 32);
        } else if (type == 2) {
            const unsigned hlit = deflate_bits_take(&b, 5) + 257;
            const unsigned hdist = deflate_bits_take(&b, 5) + 1;
            const unsigned hclen = deflate_bits_take(&b, 4) + 4;
            if (hlit > 286 || hdist > 30) {
                return false;
            }
            static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};
            uint8_t pre_lengths[19] = {};
            for (unsigned i = 0; i < hclen; i++) {
                deflate_bits_fill(&b);
                pre_lengths[ORDER[i]] = static_cast<uint8_t>(deflate_bits_take(&b, 3));
            }
            deflate_code pre;
            if (!deflate_code_build(&pre, pre_lengths, 19)) {
                return false;
            }
            uint8_t lengths[320] = {};
            unsigned i = 0;
            while (i < hlit + hdist) {
                deflate_bits_fill(&b);
                const unsigned sym = deflate_code_decode(pre, &b);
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
                    repeat = 3 + deflate_bits_take(&b, 2);
                } else if (sym == 17) {
                    repeat = 3 + deflate_bits_take(&b, 3);
                } else {
                    repeat = 11 + deflate_bits_take(&b, 7);
                }
                if (repeat > hlit + hdist - i) {
                    return false;
                }
                std::memset(lengths + i, value, repeat);
                i += repeat;
            }
            if (deflate_bits_overrun(b) || lengths[256] == 0 ||
                !deflate_code_build(litlen.get(), lengths, hlit) ||
                !deflate_code_build(dist.get(), lengths + hlit, hdist, lone_distance)) {
                return false;
            }
        } else {
            return false;
        }
        for (;;) {
            // 48 bits cover a length, its extra bits, a distance and its extra bits.
            if (b.count < 48) {
                deflate_bits_fill(&b);
            }
            const unsigned sym = deflate_code_decode(*litlen, &b);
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
            const unsigned length = DEFLATE_LENGTH_BASE[sym - 257] +
                                    deflate_bits_take(&b, DEFLATE_LENGTH_EXTRA[sym - 257]);
            const unsigned d = deflate_code_decode(*dist, &b);
            if (d >= 30) {
                return false;
            }
            const uint32_t distance =
                DEFLATE_DIST_BASE[d] + deflate_bits_take(&b, DEFLATE_DIST_EXTRA[d]);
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
        if (deflate_bits_overrun(b)) {
            return false;
        }
    }
    // The final block ends in the last byte of the stream.
    const uint64_t used_bits = b.at * 8 - b.count;
    if (final != nullptr) {
        final->end = used_bits;
    }
    return out == expected && (used_bits + 7) / 8 == size;
}
