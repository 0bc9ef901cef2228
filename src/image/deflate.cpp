// The strict inflate, table-driven: each code is a table on its next bits (11 for literals
// and lengths, 8 for distances, 7 for code lengths) with subtables for longer codewords, read
// through a 64-bit bit buffer. Every check that makes it strict sits where the tables are
// built or on a rare path:
// - incomplete and over-subscribed codes are refused when a table is built (so no spare
//   codeword has an entry, but for the lone distance codeword, whose spare half is marked);
// - the reserved symbols 286/287 and 30/31 (which only the fixed codes can hold) have entries
//   marked as faults, met on the branch that also takes the end of a block;
// - the fast loop runs only while 16 input bytes and FAST_OUT output bytes remain, so it never
//   reads past the input nor writes past the output, and checks distances against the start
//   of the output only while fewer than 32768 bytes (the greatest distance) are written;
// - the last bytes of the input and output go through the careful loop, which checks all.
#include "image/deflate.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace {

// A table entry: value << 16 | flags | codeword bits << 8 | the bits it consumes, its
// codeword's and its extra bits', alone in the low byte so that the bit buffer shifts by the
// byte as it is. The value is the literal, the base length or distance, the code-length
// symbol, or (with DEFLATE_SUB) where the subtable starts; such an entry consumes the table's
// bits and has the subtable's index bits in place of the codeword bits, and the subtable's
// entries hold their codewords' whole length.
constexpr uint32_t DEFLATE_LITERAL = 0x8000;
constexpr uint32_t DEFLATE_SUB = 0x4000;
constexpr uint32_t DEFLATE_END = 0x2000;
constexpr uint32_t DEFLATE_BAD = 0x1000;  // a reserved symbol, or the lone codeword's spare

constexpr unsigned LITLEN_BITS = 11;
constexpr unsigned DIST_BITS = 8;
constexpr unsigned PRE_BITS = 7;

// A table of root bits with its subtables for a complete code of n symbols. A subtable of k
// index bits holds k + 1 codewords or more (a full binary tree k deep has k + 1 leaves or
// more), and 2^k / (k + 1) grows with k: the most entries come from as many subtables of the
// deepest kind (15 - root bits) as the symbols allow, and one of the symbols left.
constexpr unsigned deflate_table_size(unsigned root, unsigned n) {
    const unsigned deep = 15 - root;
    const unsigned left = n % (deep + 1);
    return (1u << root) + n / (deep + 1) * (1u << deep) + (left >= 2 ? 1u << (left - 1) : 0);
}
constexpr unsigned LITLEN_SIZE = deflate_table_size(LITLEN_BITS, 288);
constexpr unsigned DIST_SIZE = deflate_table_size(DIST_BITS, 32);

// The output bytes one turn of the fast loop may write: three literals and a match of 258,
// whose copy runs up to 15 bytes past its end.
constexpr size_t FAST_OUT = 3 + 258 + 16;
// The input bytes it may load: two words, the second at most 7 bytes after the first.
constexpr size_t FAST_IN = 16;
// The greatest distance: at least this much output written, no distance reaches past its start.
constexpr size_t MAX_DISTANCE = DEFLATE_WINDOW;

struct deflate_tables {
    uint32_t litlen[LITLEN_SIZE];
    uint32_t dist[DIST_SIZE];
};

constexpr uint16_t DEFLATE_LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                              15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                              67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t DEFLATE_LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t DEFLATE_DIST_BASE[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t DEFLATE_DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The entries of the literal/length, distance and code-length symbols, without their
// codeword bits (the low byte holds the extra bits); the reserved ones are faults.
struct deflate_symbol_entries {
    uint32_t litlen[288];
    uint32_t dist[32];
    uint32_t pre[19];
};

constexpr deflate_symbol_entries deflate_make_symbol_entries() {
    deflate_symbol_entries s = {};
    for (uint32_t i = 0; i < 256; i++) {
        s.litlen[i] = i << 16 | DEFLATE_LITERAL;
    }
    s.litlen[256] = DEFLATE_END;
    for (uint32_t i = 0; i < 29; i++) {
        s.litlen[257 + i] = uint32_t{DEFLATE_LENGTH_BASE[i]} << 16 | DEFLATE_LENGTH_EXTRA[i];
    }
    s.litlen[286] = DEFLATE_BAD;
    s.litlen[287] = DEFLATE_BAD;
    for (uint32_t i = 0; i < 30; i++) {
        s.dist[i] = uint32_t{DEFLATE_DIST_BASE[i]} << 16 | DEFLATE_DIST_EXTRA[i];
    }
    s.dist[30] = DEFLATE_BAD;
    s.dist[31] = DEFLATE_BAD;
    for (uint32_t i = 0; i < 19; i++) {
        s.pre[i] = i << 16;
    }
    return s;
}

constexpr deflate_symbol_entries DEFLATE_SYMBOLS = deflate_make_symbol_entries();

// The low len bits of code, reversed: the stream sends a codeword's first bit first, so it
// lands in the bit buffer's lowest bit.
inline uint32_t deflate_reverse(uint32_t code, unsigned len) {
    uint32_t r = 0;
    for (unsigned i = 0; i < len; i++) {
        r = r << 1 | (code >> i & 1);
    }
    return r;
}

// Builds the table of root bits (with its subtables after it) for the code of the given
// lengths of n symbols, whose entries come from symbols. False unless the code is complete
// (every bit pattern starts exactly one codeword) or, where lone is set, has at most one
// codeword, of one bit; then the patterns no codeword starts decode as faults.
bool deflate_table_build(uint32_t *table, unsigned root, const uint8_t *lengths, unsigned n,
                         const uint32_t *symbols, bool lone) {
    unsigned counts[16] = {};
    for (unsigned i = 0; i < n; i++) {
        counts[lengths[i]]++;
    }
    counts[0] = 0;
    uint32_t space = 0;
    for (unsigned len = 1; len <= 15; len++) {
        space += counts[len] << (15 - len);
    }
    if (space != 1u << 15) {
        if (!(lone && space == counts[1] << 14 && counts[1] <= 1)) {
            return false;
        }
        for (uint32_t i = 0; i < (1u << root); i++) {
            table[i] = DEFLATE_BAD;
        }
    }
    // The symbols in canonical order: by codeword length, then by symbol.
    uint16_t offsets[17];
    offsets[1] = 0;
    for (unsigned len = 1; len <= 15; len++) {
        offsets[len + 1] = static_cast<uint16_t>(offsets[len] + counts[len]);
    }
    uint16_t sorted[288];
    for (unsigned i = 0; i < n; i++) {
        if (lengths[i] != 0) {
            sorted[offsets[lengths[i]]++] = static_cast<uint16_t>(i);
        }
    }
    // Codewords up to root bits fill every entry whose low bits they are.
    uint32_t code = 0;
    unsigned k = 0;
    unsigned len = 1;
    for (; len <= root; len++, code <<= 1) {
        for (unsigned j = 0; j < counts[len]; j++, k++, code++) {
            const uint32_t entry = (symbols[sorted[k]] + len) | len << 8;
            for (uint32_t i = deflate_reverse(code, len); i < (1u << root); i += 1u << len) {
                table[i] = entry;
            }
        }
    }
    if (k == offsets[16]) {
        return true;  // no longer codewords
    }
    // Longer codewords: one subtable per root-bit prefix, as deep as its longest codeword.
    uint8_t deepest[1u << LITLEN_BITS] = {};
    const uint32_t first_code = code;
    const unsigned first_k = k;
    for (unsigned l = len; l <= 15; l++, code <<= 1) {
        for (unsigned j = 0; j < counts[l]; j++, code++) {
            const uint32_t prefix = deflate_reverse(code >> (l - root), root);
            deepest[prefix] = static_cast<uint8_t>(l);
        }
    }
    uint32_t next = 1u << root;
    for (uint32_t p = 0; p < (1u << root); p++) {
        if (deepest[p] != 0) {
            const unsigned bits = deepest[p] - root;
            table[p] = next << 16 | bits << 8 | DEFLATE_SUB | root;
            next += 1u << bits;
        }
    }
    code = first_code;
    k = first_k;
    for (unsigned l = len; l <= 15; l++, code <<= 1) {
        for (unsigned j = 0; j < counts[l]; j++, k++, code++) {
            const uint32_t reversed = deflate_reverse(code, l);
            const uint32_t sub = table[reversed & ((1u << root) - 1)];
            const uint32_t start = sub >> 16;
            const unsigned bits = sub >> 8 & 15;
            const uint32_t entry = (symbols[sorted[k]] + l) | l << 8;
            for (uint32_t i = reversed >> root; i < (1u << bits); i += 1u << (l - root)) {
                table[start + i] = entry;
            }
        }
    }
    return true;
}

// The fixed codes' tables, built once.
const deflate_tables &deflate_fixed_tables() {
    static const deflate_tables *const fixed = [] {
        static deflate_tables t;
        uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        deflate_table_build(t.litlen, LITLEN_BITS, lengths, 288, DEFLATE_SYMBOLS.litlen, false);
        std::memset(lengths, 5, 32);
        deflate_table_build(t.dist, DIST_BITS, lengths, 32, DEFLATE_SYMBOLS.dist, false);
        return &t;
    }();
    return *fixed;
}

// The decoder's state between blocks: the input with its bit buffer, and the output.
struct deflate_state {
    const unsigned char *data;
    size_t size;
    size_t at;           // next input byte to load (past size once zeros were loaded)
    uint64_t buf;        // loaded bits not yet used, least significant first
    unsigned count;      // number of them
    unsigned char *dst;  // null when the stream is only checked
    size_t out;          // bytes written (or counted) so far
    size_t expected;
    deflate_progress *progress;  // null when none is published
    size_t publish_at;           // the output count at which the fast loop stops to publish
};

// Publishes the output written so far, when a reader watches and a step has been written
// since it last was.
inline void deflate_publish(deflate_state *s) {
    if (s->progress != nullptr && s->out >= s->publish_at) {
        s->progress->state.store(s->out, std::memory_order_release);
        s->publish_at = s->out + DEFLATE_PROGRESS_STEP;
    }
}

inline uint64_t deflate_load64(const unsigned char *p) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        word = __builtin_bswap64(word);
    }
    return word;
}

// Fills the bit buffer to 56 bits or more: a word where 8 input bytes remain, else byte by
// byte, with zeros past the end of the input.
inline void deflate_fill(deflate_state *s) {
    if (s->at + 8 <= s->size) {
        s->buf |= deflate_load64(s->data + s->at) << s->count;
        s->at += (63 - s->count) >> 3;
        s->count |= 56;
        return;
    }
    while (s->count <= 56) {
        const uint64_t byte = s->at < s->size ? s->data[s->at] : 0;
        s->at++;
        s->buf |= byte << s->count;
        s->count += 8;
    }
}

// n <= 32 bits, after a fill.
inline uint32_t deflate_take(deflate_state *s, unsigned n) {
    const uint32_t v = static_cast<uint32_t>(s->buf & ((uint64_t{1} << n) - 1));
    s->buf >>= n;
    s->count -= n;
    return v;
}

inline uint64_t deflate_bits_used(const deflate_state &s) { return uint64_t{s.at} * 8 - s.count; }

// The entry of the codeword at the bottom of bits (a subtable's, where the table points to
// one). Not yet consumed.
inline uint32_t deflate_lookup(const uint32_t *table, unsigned root, uint64_t bits) {
    uint32_t e = table[bits & ((1u << root) - 1)];
    if (e & DEFLATE_SUB) [[unlikely]] {
        e = table[(e >> 16) + ((bits >> root) & ((1u << (e >> 8 & 15)) - 1))];
    }
    return e;
}

// The value of an entry consumed from bits: its base and its extra bits. The consumed bits are
// those that consuming them shifts out (the compiler shares the shift); the codeword length is
// read with the flag bits above it, clear in every entry whose value is used (neither
// DEFLATE_END nor DEFLATE_BAD), so that the shift needs no mask of its own.
inline uint32_t deflate_value(uint32_t e, uint64_t bits) {
    const unsigned total = static_cast<uint8_t>(e);
    const uint64_t consumed = bits ^ (bits >> total << total);
    return (e >> 16) + static_cast<uint32_t>(consumed >> (e >> 8 & 63));
}

// Copies a match of length bytes from distance back, in whole words: it may write up to 15
// bytes past the match's end. The distance is within the output written so far.
inline void deflate_copy_fast(unsigned char *to, size_t distance, unsigned length) {
    const unsigned char *from = to - distance;
    unsigned char *const end = to + length;
    if (distance >= 8) [[likely]] {
        // Each word read lies 8 bytes or more behind where it is written. Two words whatever
        // the length, since most matches are 16 bytes or shorter; then chunks of 16 bytes
        // where the distance allows.
        std::memcpy(to, from, 8);
        std::memcpy(to + 8, from + 8, 8);
        if (length > 16) [[unlikely]] {
            to += 16;
            from += 16;
            if (distance >= 16) {
                do {
                    std::memcpy(to, from, 16);
                    to += 16;
                    from += 16;
                } while (to < end);
            } else {
                do {
                    std::memcpy(to, from, 8);
                    to += 8;
                    from += 8;
                } while (to < end);
            }
        }
    } else if (distance == 1) {
        const uint64_t v = uint64_t{*from} * 0x0101010101010101u;
        do {
            std::memcpy(to, &v, 8);
            to += 8;
        } while (to < end);
    } else {
        // The match repeats with the period distance, and so with a multiple of it of 8 or
        // more (8 rounded up to a multiple of it): its first such bytes one by one, then words
        // from that far back.
        static constexpr unsigned char PERIOD[8] = {0, 8, 8, 9, 8, 10, 12, 14};
        const unsigned period = PERIOD[distance];
        unsigned i = 0;
        for (; i < period && i < length; i++) {
            to[i] = from[i];
        }
        for (; i < length; i += 8) {
            std::memcpy(to + i, to + i - period, 8);
        }
    }
}

enum deflate_outcome { DEFLATE_MORE, DEFLATE_BLOCK_END, DEFLATE_FAULT };

// The fast loop over one block's symbols: while FAST_IN input bytes and FAST_OUT output bytes
// remain (and, with near, while fewer than MAX_DISTANCE bytes are written: only then can a
// distance reach past the start). DEFLATE_MORE when a margin runs out. Each turn starts with
// 56 bits or more in the buffer and the table entry of the next codeword loaded: the next
// lookup never waits for a refill. Without write, the output is only counted. Kept out of line,
// so that its state stays in registers rather than sharing them with the block loop's.
template <bool near, bool write>
[[gnu::noinline]] deflate_outcome deflate_block_fast(deflate_state *s, const uint32_t *litlen,
                                                     const uint32_t *dist) {
    const unsigned char *const data = s->data;
    const unsigned char *in = data + s->at;
    const unsigned char *const in_last = data + s->size - FAST_IN;
    uint64_t buf = s->buf;
    unsigned count = s->count;
    using cursor = std::conditional_t<write, unsigned char *, size_t>;
    cursor begin = {};
    if constexpr (write) {
        begin = s->dst;
    }
    cursor out = begin + s->out;
    const cursor out_last = begin + std::min(s->expected - FAST_OUT, s->publish_at);
    const auto put = [&](unsigned char lit) {
        if constexpr (write) {
            *out = lit;
        }
        out++;
    };
    constexpr uint64_t LITLEN_MASK = (1u << LITLEN_BITS) - 1;
    constexpr uint64_t DIST_MASK = (1u << DIST_BITS) - 1;
    // Fills to 56 bits or more; the bits already loaded stay as they are.
    const auto refill = [&] {
        buf |= deflate_load64(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    const auto consume = [&](uint32_t e) {
        buf >>= static_cast<uint8_t>(e);
        count -= static_cast<uint8_t>(e);
    };
    const auto room = [&] {
        return in <= in_last && out <= out_last &&
               (!near || static_cast<size_t>(out - begin) < MAX_DISTANCE);
    };
    if (!room()) {
        return DEFLATE_MORE;
    }
    deflate_outcome outcome = DEFLATE_MORE;
    refill();
    uint32_t e = litlen[buf & LITLEN_MASK];
    do {
        if (e & DEFLATE_SUB) [[unlikely]] {
            e = litlen[(e >> 16) + ((buf >> LITLEN_BITS) & ((1u << (e >> 8 & 15)) - 1))];
        }
        if (e & DEFLATE_LITERAL) {
            // Up to three literals on one fill, each at most 15 bits, the next entry loaded
            // before the literal is stored.
            consume(e);
            unsigned char lit = static_cast<unsigned char>(e >> 16);
            e = litlen[buf & LITLEN_MASK];
            put(lit);
            if (e & DEFLATE_LITERAL) {
                consume(e);
                lit = static_cast<unsigned char>(e >> 16);
                e = litlen[buf & LITLEN_MASK];
                put(lit);
                if (e & DEFLATE_LITERAL) {
                    // 11 bits or more left: enough for the next table entry.
                    consume(e);
                    lit = static_cast<unsigned char>(e >> 16);
                    e = litlen[buf & LITLEN_MASK];
                    put(lit);
                }
            }
            refill();
            continue;
        }
        if (e & (DEFLATE_END | DEFLATE_BAD)) [[unlikely]] {
            consume(e);
            outcome = e & DEFLATE_BAD ? DEFLATE_FAULT : DEFLATE_BLOCK_END;
            break;
        }
        // A length and a distance, each with its extra bits: at most 48 bits.
        uint64_t saved = buf;
        consume(e);
        const unsigned length = deflate_value(e, saved);
        uint32_t d = dist[buf & DIST_MASK];
        if (d & (DEFLATE_SUB | DEFLATE_BAD)) [[unlikely]] {
            if (d & DEFLATE_BAD) {
                outcome = DEFLATE_FAULT;
                break;
            }
            d = dist[(d >> 16) + ((buf >> DIST_BITS) & ((1u << (d >> 8 & 15)) - 1))];
        }
        saved = buf;
        consume(d);
        const size_t distance = deflate_value(d, saved);
        if constexpr (near) {
            if (distance > static_cast<size_t>(out - begin)) {
                outcome = DEFLATE_FAULT;
                break;
            }
        }
        refill();
        e = litlen[buf & LITLEN_MASK];
        if constexpr (write) {
            deflate_copy_fast(out, distance, length);
        }
        out += length;
    } while (room());
    // The entry loaded last is not consumed: the state is that of the bits before it.
    s->at = static_cast<size_t>(in - data);
    s->buf = buf;
    s->count = count;
    s->out = static_cast<size_t>(out - begin);
    return outcome;
}

// One block's symbols, up to and with its end code. False on any fault.
template <bool write>
bool deflate_block(deflate_state *s, const uint32_t *litlen, const uint32_t *dist) {
    if (s->size >= FAST_IN && s->expected - s->out >= FAST_OUT) {
        deflate_outcome o = DEFLATE_MORE;
        if (s->out < MAX_DISTANCE) {
            o = deflate_block_fast<true, write>(s, litlen, dist);
        }
        // Stopped to publish (or, near the start, at the greatest distance): on again.
        for (;;) {
            if (o == DEFLATE_MORE) {
                deflate_publish(s);
            }
            if (o != DEFLATE_MORE || s->out + FAST_OUT > s->expected) {
                break;
            }
            const size_t out = s->out;
            o = deflate_block_fast<false, write>(s, litlen, dist);
            if (o == DEFLATE_MORE && s->out == out) {
                break;  // the input's margin ran out
            }
        }
        if (o != DEFLATE_MORE) {
            return o == DEFLATE_BLOCK_END;
        }
    }
    // The careful loop, for the last bytes of the input or of the output.
    for (;;) {
        deflate_fill(s);
        const uint32_t e = deflate_lookup(litlen, LITLEN_BITS, s->buf);
        if (e & DEFLATE_LITERAL) {
            if (s->out == s->expected) {
                return false;
            }
            if constexpr (write) {
                s->dst[s->out] = static_cast<unsigned char>(e >> 16);
            }
            s->out++;
            deflate_take(s, static_cast<uint8_t>(e));
            continue;
        }
        if (e & DEFLATE_BAD) {
            return false;
        }
        const unsigned length = deflate_value(e, s->buf);
        deflate_take(s, static_cast<uint8_t>(e));
        if (e & DEFLATE_END) {
            return true;
        }
        const uint32_t d = deflate_lookup(dist, DIST_BITS, s->buf);
        if (d & DEFLATE_BAD) {
            return false;
        }
        const size_t distance = deflate_value(d, s->buf);
        deflate_take(s, static_cast<uint8_t>(d));
        if (distance > s->out || length > s->expected - s->out) {
            return false;
        }
        if constexpr (write) {
            unsigned char *to = s->dst + s->out;
            const unsigned char *from = to - distance;
            for (unsigned i = 0; i < length; i++) {
                to[i] = from[i];
            }
        }
        s->out += length;
    }
}

// A dynamic block's header: its two codes' tables. False unless the header is canonical.
bool deflate_dynamic_header(deflate_state *s, deflate_tables *t, bool lone_distance) {
    deflate_fill(s);
    const unsigned hlit = deflate_take(s, 5) + 257;
    const unsigned hdist = deflate_take(s, 5) + 1;
    const unsigned hclen = deflate_take(s, 4) + 4;
    if (hlit > 286 || hdist > 30) {
        return false;
    }
    static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint8_t pre_lengths[19] = {};
    for (unsigned i = 0; i < hclen; i++) {
        deflate_fill(s);
        pre_lengths[ORDER[i]] = static_cast<uint8_t>(deflate_take(s, 3));
    }
    uint32_t pre[1u << PRE_BITS];
    if (!deflate_table_build(pre, PRE_BITS, pre_lengths, 19, DEFLATE_SYMBOLS.pre, false)) {
        return false;
    }
    // Past the end of the input the lengths read as zeros; the final check on the bits used
    // refuses the stream then.
    uint8_t lengths[286 + 30] = {};
    unsigned i = 0;
    while (i < hlit + hdist) {
        deflate_fill(s);
        const uint32_t e = pre[s->buf & ((1u << PRE_BITS) - 1)];
        deflate_take(s, static_cast<uint8_t>(e));
        const unsigned sym = e >> 16;
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned repeat = 0;
        uint8_t value = 0;
        if (sym == 16) {
            if (i == 0) {
                return false;
            }
            value = lengths[i - 1];
            repeat = 3 + deflate_take(s, 2);
        } else if (sym == 17) {
            repeat = 3 + deflate_take(s, 3);
        } else {
            repeat = 11 + deflate_take(s, 7);
        }
        if (repeat > hlit + hdist - i) {
            return false;
        }
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    return deflate_table_build(t->litlen, LITLEN_BITS, lengths, hlit, DEFLATE_SYMBOLS.litlen,
                               false) &&
           deflate_table_build(t->dist, DIST_BITS, lengths + hlit, hdist, DEFLATE_SYMBOLS.dist,
                               lone_distance);
}

static_assert(DEFLATE_PROGRESS_STEP >= MAX_DISTANCE,
              "a stop to publish past the start lies where no distance reaches past the start");

bool deflate_inflate_checked(deflate_state &s, deflate_final_block *final, bool lone_distance) {
    const unsigned char *const data = s.data;
    const size_t size = s.size;
    unsigned char *const dst = s.dst;
    deflate_tables dynamic;
    bool final_block = false;
    while (!final_block) {
        if (final != nullptr) {
            final->header = deflate_bits_used(s);
        }
        deflate_fill(&s);
        final_block = deflate_take(&s, 1) != 0;
        const uint32_t type = deflate_take(&s, 2);
        if (type == 0) {
            deflate_take(&s, s.count & 7);  // to the byte boundary
            const uint32_t len = deflate_take(&s, 16);
            const uint32_t nlen = deflate_take(&s, 16);
            if (deflate_bits_used(s) > uint64_t{size} * 8 || (len ^ 0xffff) != nlen) {
                return false;
            }
            // The buffer now holds only whole bytes: skip them and those in the input.
            const size_t pos = s.at - s.count / 8;
            if (size - pos < len || s.expected - s.out < len) {
                return false;
            }
            if (dst != nullptr) {
                std::memcpy(dst + s.out, data + pos, len);
            }
            s.out += len;
            s.at = pos + len;
            s.buf = 0;
            s.count = 0;
            deflate_publish(&s);
            continue;
        }
        const deflate_tables *t = &deflate_fixed_tables();
        if (type == 2) {
            if (!deflate_dynamic_header(&s, &dynamic, lone_distance)) {
                return false;
            }
            t = &dynamic;
        } else if (type != 1) {
            return false;
        }
        if (!(dst != nullptr ? deflate_block<true>(&s, t->litlen, t->dist)
                             : deflate_block<false>(&s, t->litlen, t->dist))) {
            return false;
        }
        deflate_publish(&s);
    }
    // The final block ends in the last byte of the stream (so no bit past it was used), and
    // the output is whole.
    const uint64_t used_bits = deflate_bits_used(s);
    if (final != nullptr) {
        final->end = used_bits;
    }
    return s.out == s.expected && (used_bits + 7) / 8 == size;
}

}  // namespace

bool deflate_inflate_strict(const unsigned char *data, size_t size, unsigned char *dst,
                            uint64_t expected, deflate_final_block *final, bool lone_distance,
                            deflate_progress *progress) {
    if (dst == nullptr) {
        progress = nullptr;
    }
    // An output size that size_t cannot hold cannot be written (nor counted).
    const bool fits = static_cast<uint64_t>(static_cast<size_t>(expected)) == expected;
    deflate_state s = {
        .data = data,
        .size = size,
        .at = 0,
        .buf = 0,
        .count = 0,
        .dst = dst,
        .out = 0,
        .expected = static_cast<size_t>(expected),
        .progress = progress,
        .publish_at = progress != nullptr ? DEFLATE_PROGRESS_STEP : SIZE_MAX,
    };
    const bool ok = fits && deflate_inflate_checked(s, final, lone_distance);
    if (progress != nullptr) {
        progress->state.store(s.out | DEFLATE_PROGRESS_END | (ok ? 0 : DEFLATE_PROGRESS_FAULT),
                              std::memory_order_release);
    }
    return ok;
}
