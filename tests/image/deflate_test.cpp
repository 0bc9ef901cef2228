// The strict inflate's refusals: small crafted deflate streams, each fed to the inflate alone
// and, wrapped in a one-row grey PNG, to the texture loader, with LodePNG's verdict on the same
// bytes as the expectation.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <lodepng.h>

#include "image/deflate.h"
#include "shading/texture.h"
#include "support/expect.h"
#include "support/files.h"
#include "support/png_chunks.h"

namespace {

// A canonical Huffman code from its lengths, each codeword as the format assigns it. Also
// for lengths that do not make a complete code (the codewords are assigned all the same).
struct huffman {
    std::vector<uint8_t> len;
    std::vector<uint32_t> code;
};

huffman huffman_of(std::vector<uint8_t> len) {
    unsigned count[16] = {};
    for (const uint8_t l : len) {
        count[l]++;
    }
    count[0] = 0;
    uint32_t next[16] = {};
    uint32_t c = 0;
    for (unsigned bits = 1; bits < 16; bits++) {
        c = (c + count[bits - 1]) << 1;
        next[bits] = c;
    }
    huffman h = {std::move(len), {}};
    for (const uint8_t l : h.len) {
        h.code.push_back(l != 0 ? next[l]++ : 0);
    }
    return h;
}

std::vector<uint8_t> fixed_litlen_lengths() {
    std::vector<uint8_t> len(288, 8);
    std::fill(len.begin() + 144, len.begin() + 256, 9);
    std::fill(len.begin() + 256, len.begin() + 280, 7);
    return len;
}

const huffman FIXED_LITLEN = huffman_of(fixed_litlen_lengths());
const huffman FIXED_DIST = huffman_of(std::vector<uint8_t>(32, 5));

constexpr unsigned LENGTH_BASE[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned DIST_BASE[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// A deflate stream being written: bits least significant first, codewords most significant
// bit first.
struct deflate_writer {
    bytes out;
    unsigned used = 0;

    deflate_writer &bits(uint32_t v, unsigned n) {
        for (unsigned i = 0; i < n; i++) {
            if (used == 0) {
                out.push_back(0);
            }
            out.back() |= static_cast<unsigned char>((v >> i & 1) << used);
            used = (used + 1) % 8;
        }
        return *this;
    }
    deflate_writer &sym(const huffman &h, unsigned s) {
        for (unsigned i = h.len[s]; i-- > 0;) {
            bits(h.code[s] >> i & 1, 1);
        }
        return *this;
    }
    deflate_writer &header(bool final, unsigned type) { return bits(final, 1).bits(type, 2); }
    // A match of length and distance in the block's codes.
    deflate_writer &match(const huffman &litlen, const huffman &dist, unsigned length,
                          unsigned distance) {
        unsigned l = 28;
        while (LENGTH_BASE[l] > length) {
            l--;
        }
        sym(litlen, 257 + l).bits(length - LENGTH_BASE[l], LENGTH_EXTRA[l]);
        unsigned d = 29;
        while (DIST_BASE[d] > distance) {
            d--;
        }
        return sym(dist, d).bits(distance - DIST_BASE[d], DIST_EXTRA[d]);
    }
    deflate_writer &literals(const huffman &litlen, const bytes &values) {
        for (const unsigned char v : values) {
            sym(litlen, v);
        }
        return *this;
    }
    // A stored block of the given bytes, its length and complement as given.
    deflate_writer &stored(bool final, const bytes &data, uint32_t len, uint32_t nlen) {
        header(final, 0);
        used = 0;
        bits(len, 16).bits(nlen, 16);
        out.insert(out.end(), data.begin(), data.end());
        return *this;
    }
    deflate_writer &stored(bool final, const bytes &data) {
        const uint32_t n = static_cast<uint32_t>(data.size());
        return stored(final, data, n, ~n & 0xffff);
    }
};

// A dynamic block's header: the counts of the two codes' lengths, the code-length code's
// lengths (pre, by symbol) and the code-length symbols with their extra bits.
void dynamic_header(deflate_writer &w, bool final, unsigned hlit, unsigned hdist,
                    const std::array<uint8_t, 19> &pre,
                    const std::vector<std::pair<unsigned, unsigned>> &items) {
    static constexpr uint8_t ORDER[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
    unsigned hclen = 4;
    for (unsigned i = 0; i < 19; i++) {
        if (pre[ORDER[i]] != 0) {
            hclen = std::max(hclen, i + 1);
        }
    }
    w.header(final, 2).bits(hlit - 257, 5).bits(hdist - 1, 5).bits(hclen - 4, 4);
    for (unsigned i = 0; i < hclen; i++) {
        w.bits(pre[ORDER[i]], 3);
    }
    const huffman pre_code = huffman_of(std::vector<uint8_t>(pre.begin(), pre.end()));
    for (const auto &[s, extra] : items) {
        w.sym(pre_code, s).bits(extra, s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
    }
}

// The lengths, each written as itself in a code-length code of sixteen 4-bit codewords.
constexpr std::array<uint8_t, 19> PRE_FLAT = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

std::vector<std::pair<unsigned, unsigned>> items_of(const std::vector<uint8_t> &litlen,
                                                    const std::vector<uint8_t> &dist) {
    std::vector<std::pair<unsigned, unsigned>> items;
    for (const uint8_t l : litlen) {
        items.emplace_back(l, 0);
    }
    for (const uint8_t l : dist) {
        items.emplace_back(l, 0);
    }
    return items;
}

// n zero lengths, in repeats of 11 to 138 where they fit.
void zeros(std::vector<std::pair<unsigned, unsigned>> *items, unsigned n) {
    while (n >= 11) {
        const unsigned k = std::min(n, 138u);
        items->emplace_back(18, k - 11);
        n -= k;
    }
    for (; n > 0; n--) {
        items->emplace_back(0, 0);
    }
}

// A dynamic block's header for the two codes' lengths; their codes for its symbols.
std::pair<huffman, huffman> dynamic_block(deflate_writer &w, bool final,
                                          const std::vector<uint8_t> &litlen,
                                          const std::vector<uint8_t> &dist) {
    dynamic_header(w, final, static_cast<unsigned>(litlen.size()),
                   static_cast<unsigned>(dist.size()), PRE_FLAT, items_of(litlen, dist));
    return {huffman_of(litlen), huffman_of(dist)};
}

// Lengths of n symbols, all 0 but the given ones.
std::vector<uint8_t> lengths(unsigned n, const std::vector<std::pair<unsigned, uint8_t>> &set) {
    std::vector<uint8_t> len(n, 0);
    for (const auto &[s, l] : set) {
        len[s] = l;
    }
    return len;
}

// A complete code of the literals 0..3 (0 and 1 in 3 bits), the end of block and the length
// symbols 257..265 (lengths 3..12), in 4 bits.
std::vector<uint8_t> small_litlen(unsigned n = 286) {
    std::vector<uint8_t> len = lengths(n, {{0, 3}, {1, 3}, {2, 4}, {3, 4}});
    std::fill(len.begin() + 256, len.begin() + 266, 4);
    return len;
}
// Distances 1..4, complete.
std::vector<uint8_t> small_dist(unsigned n = 30) {
    return lengths(n, {{0, 2}, {1, 2}, {2, 2}, {3, 2}});
}

// The first bytes of every stream here: the filter byte 0 and the samples 1, 2, 3.
const bytes START = {0, 1, 2, 3};

// A stored block of n bytes, not final, as a prefix that puts the greatest distances within
// the output: the filter byte 0, then samples.
deflate_writer long_prefix(uint32_t n) {
    bytes data(n);
    for (uint32_t i = 1; i < n; i++) {
        data[i] = static_cast<unsigned char>(i * 7 + i / 251);
    }
    deflate_writer w;
    w.stored(false, data);
    return w;
}

constexpr uint32_t LONG = 32768 + 5;  // beyond every distance, even 32768 + the reserved ones

uint32_t adler32_of(const bytes &data) {
    return static_cast<uint32_t>(libdeflate_adler32(1, data.data(), data.size()));
}

// What a lenient inflate makes of the stream, for the checksum: libdeflate's output of exactly
// raw bytes (it takes the reserved symbols), else LodePNG's, else raw zero bytes.
bytes lenient_inflate(const bytes &stream, size_t raw) {
    bytes out(raw);
    size_t got = 0;
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    const libdeflate_result r =
        libdeflate_deflate_decompress(d, stream.data(), stream.size(), out.data(), raw, &got);
    libdeflate_free_decompressor(d);
    if (r == LIBDEFLATE_SUCCESS && got == raw) {
        return out;
    }
    unsigned char *lode = nullptr;
    size_t size = 0;
    const unsigned code = lodepng_inflate(&lode, &size, stream.data(), stream.size(),
                                          &lodepng_default_decompress_settings);
    if (code == 0 && size == raw) {
        out.assign(lode, lode + size);
    } else {
        std::fill(out.begin(), out.end(), 0);
    }
    std::free(lode);
    return out;
}

// A one-row grey PNG of raw - 1 pixels around the stream, with the Adler-32 of the lenient
// inflate.
bytes grey_row_png(const bytes &stream, uint32_t raw) {
    return png_grey_row(raw - 1, stream, adler32_of(lenient_inflate(stream, raw)));
}

// The code in the loader's FATAL line, 0 after its INFO line.
unsigned loader_code(const std::string &err) {
    const size_t at = err.find("FATAL: Error #");
    return at == std::string::npos ? 0 : static_cast<unsigned>(std::atoi(err.c_str() + at + 14));
}

struct refusal_case {
    std::string name;
    bytes stream;
    uint32_t raw;  // the bytes the image holds: the filter byte and the row's samples
    bool strict;   // the inflate takes it
    bool lone;     // the inflate takes it with lone_distance
    bool lode;     // LodePNG decodes the PNG (its code for a refusal differs between versions)
};

std::vector<refusal_case> refusal_cases() {
    const huffman &fl = FIXED_LITLEN;
    const huffman &fd = FIXED_DIST;
    std::vector<refusal_case> cases;
    const auto add = [&](const std::string &name, const deflate_writer &w, uint32_t raw,
                         bool strict, bool lone, bool lode) {
        cases.push_back({name, w.out, raw, strict, lone, lode});
    };
    // The faults met near the end of the output and input, and (with literals after them)
    // where there is room for many more symbols.
    constexpr unsigned TAILS[2] = {0, 300};
    const auto tail_name = [](unsigned tail) {
        return tail == 0 ? std::string() : ", " + std::to_string(tail) + " literals after it";
    };
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).match(fl, fd, 6, 3).sym(fl, 256);
        add("fixed block, literals and a match", w, 10, true, true, true);
    }
    {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(), small_dist());
        w.literals(l, START).match(l, d, 6, 4).sym(l, 256);
        add("dynamic block, literals and a match", w, 10, true, true, true);
    }
    {
        deflate_writer w;
        w.stored(false, START).header(true, 1).match(fl, fd, 5, 4).sym(fl, 256);
        add("stored block, then a match into it", w, 9, true, true, true);
    }
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).match(fl, fd, 3, 4).sym(fl, 256);
        add("distance reaching the first byte", w, 7, true, true, true);
    }
    // The reserved symbols, which libdeflate takes (length 258; distances beyond 24576).
    for (const unsigned tail : TAILS) {
        for (const unsigned s : {286u, 287u}) {
            deflate_writer w;
            w.header(true, 1).literals(fl, START).sym(fl, s).sym(fd, 0);
            w.literals(fl, bytes(tail, 1)).sym(fl, 256);
            add("fixed block, length symbol " + std::to_string(s) + tail_name(tail), w,
                4 + 258 + tail, false, false, false);
        }
        // The image's size as if the symbol copied nothing.
        deflate_writer w;
        w.header(true, 1).literals(fl, START).sym(fl, 286).sym(fd, 0);
        w.literals(fl, bytes(tail, 1)).sym(fl, 256);
        add("length symbol 286, the image as if it copied nothing" + tail_name(tail), w, 4 + tail,
            false, false, false);
        // The image's size as if distance 30 had no extra bits and copied three bytes.
        deflate_writer d = long_prefix(LONG);
        d.header(true, 1).sym(fl, 257).sym(fd, 30).literals(fl, bytes(tail, 1)).sym(fl, 256);
        add("distance symbol 30 without extra bits" + tail_name(tail), d, LONG + 3 + tail, false,
            false, false);
    }
    for (const unsigned tail : TAILS) {
        for (const unsigned n : {287u, 288u}) {
            // Both reserved symbols in the code, the last of them used.
            deflate_writer w;
            std::vector<uint8_t> lit = small_litlen(n);
            lit[2] = 0;
            lit[3] = 0;
            lit[286] = 4;
            lit[n == 287 ? 266 : 287] = 4;
            const auto [l, d] = dynamic_block(w, true, lit, small_dist());
            w.literals(l, {0, 1, 1, 1}).sym(l, n - 1).sym(d, 0).literals(l, bytes(tail, 1));
            w.sym(l, 256);
            add("dynamic block, length symbol " + std::to_string(n - 1) + tail_name(tail), w,
                4 + 258 + tail, false, false, false);
        }
    }
    {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(288), small_dist());
        w.literals(l, START).match(l, d, 3, 2).sym(l, 256);
        add("dynamic block of 288 length codes, reserved ones unused", w, 7, false, false, true);
    }
    for (const unsigned tail : TAILS) {
        for (const unsigned s : {30u, 31u}) {
            deflate_writer w = long_prefix(LONG);
            w.header(true, 1).sym(fl, 257).sym(fd, s).bits(0, 13).literals(fl, bytes(tail, 1));
            w.sym(fl, 256);
            add("fixed block, distance symbol " + std::to_string(s) + tail_name(tail), w,
                LONG + 3 + tail, false, false, false);
        }
        for (const unsigned n : {31u, 32u}) {
            deflate_writer w = long_prefix(LONG);
            std::vector<uint8_t> dist = small_dist(n);
            dist[3] = 0;
            dist[n - 1] = 2;
            const auto [l, d] = dynamic_block(w, true, small_litlen(), dist);
            w.sym(l, 257).sym(d, n - 1).bits(0, 13).literals(l, bytes(tail, 1)).sym(l, 256);
            add("dynamic block, distance symbol " + std::to_string(n - 1) + tail_name(tail), w,
                LONG + 3 + tail, false, false, false);
        }
    }
    {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(), small_dist(32));
        w.literals(l, START).match(l, d, 3, 2).sym(l, 256);
        add("dynamic block of 32 distance codes, reserved ones unused", w, 7, false, false, true);
    }
    // Distances past the start of the output.
    for (const unsigned tail : TAILS) {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).match(fl, fd, 3, 5);
        w.literals(fl, bytes(tail, 1)).sym(fl, 256);
        add("distance one byte before the start" + tail_name(tail), w, 7 + tail, false, false,
            false);
        deflate_writer far;
        far.header(true, 1).literals(fl, START).match(fl, fd, 3, 300);
        far.literals(fl, bytes(tail, 1)).sym(fl, 256);
        add("distance far before the start" + tail_name(tail), far, 7 + tail, false, false, false);
        deflate_writer stored;
        stored.stored(false, START).header(true, 1).match(fl, fd, 3, 5);
        stored.literals(fl, bytes(tail, 1)).sym(fl, 256);
        add("distance one byte before the start, after a stored block" + tail_name(tail), stored,
            7 + tail, false, false, false);
        // Past 16 KiB of output, where only distances of 16385 and more can reach before it.
        constexpr uint32_t DEEP = 20000;
        deflate_writer deep = long_prefix(DEEP);
        deep.header(true, 1).match(fl, fd, 3, DEEP + 1).literals(fl, bytes(tail, 1));
        deep.sym(fl, 256);
        add("distance one byte before the start, 20000 bytes in" + tail_name(tail), deep,
            DEEP + 3 + tail, false, false, false);
    }
    // Output beyond the image's bytes, or short of them.
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).match(fl, fd, 258, 2).sym(fl, 256);
        add("match past the end of the output", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).literals(fl, bytes(20, 9)).sym(fl, 256);
        add("literal past the end of the output", w, 5, false, false, false);
    }
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).sym(fl, 256);
        add("output short of the image", w, 5, false, false, false);
    }
    {
        deflate_writer w;
        w.stored(true, bytes(100, 0));
        add("stored block past the end of the output", w, 5, false, false, false);
    }
    // Incomplete and over-subscribed codes.
    {
        deflate_writer w;
        std::vector<uint8_t> lit = small_litlen();
        lit[263] = 0;  // one 4-bit codeword spare
        const auto [l, d] = dynamic_block(w, true, lit, small_dist());
        w.literals(l, START).match(l, d, 3, 1).sym(l, 256);
        add("incomplete length code", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        std::vector<uint8_t> lit = small_litlen();
        lit[263] = 0;
        const auto [l, d] = dynamic_block(w, true, lit, small_dist());
        w.literals(l, START).bits(0xf, 4).sym(l, 256);  // 1111: the spare codeword
        add("incomplete length code, spare codeword used", w, 5, false, false, false);
    }
    {
        deflate_writer w;
        std::vector<uint8_t> lit = small_litlen();
        lit[266] = 4;  // one 4-bit codeword too many
        const auto [l, d] = dynamic_block(w, true, lit, small_dist());
        w.literals(l, START).match(l, d, 3, 1).sym(l, 256);
        add("over-subscribed length code", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        const auto [l, d] =
            dynamic_block(w, true, small_litlen(), lengths(30, {{0, 2}, {1, 2}, {2, 2}}));
        w.literals(l, START).match(l, d, 3, 1).sym(l, 256);
        add("incomplete distance code", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        const auto [l, d] =
            dynamic_block(w, true, small_litlen(), lengths(30, {{0, 2}, {1, 2}, {2, 2}}));
        w.literals(l, START).sym(l, 257).bits(3, 2).sym(l, 256);  // 11: the spare codeword
        add("incomplete distance code, spare codeword used", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        const auto [l, d] =
            dynamic_block(w, true, small_litlen(), lengths(30, {{0, 1}, {1, 1}, {2, 1}}));
        w.literals(l, START).match(l, d, 3, 1).sym(l, 256);
        add("over-subscribed distance code", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(), lengths(30, {{0, 1}}));
        w.literals(l, START).match(l, d, 3, 1).sym(l, 256);
        add("lone one-bit distance codeword", w, 7, false, true, true);
    }
    {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(), lengths(1, {}));
        w.literals(l, START).sym(l, 256);
        add("no distance codeword", w, 4, false, true, true);
    }
    for (const unsigned tail : TAILS) {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(), lengths(30, {{0, 1}}));
        w.literals(l, START).sym(l, 257).bits(1, 1);  // 1: the spare codeword
        w.literals(l, bytes(tail, 1)).sym(l, 256);
        add("lone distance codeword, spare codeword used" + tail_name(tail), w, 7 + tail, false,
            false, false);
    }
    {
        deflate_writer w;
        const auto [l, d] = dynamic_block(w, true, small_litlen(), lengths(30, {{0, 2}}));
        w.literals(l, START).match(l, d, 3, 1).sym(l, 256);
        add("lone two-bit distance codeword", w, 7, false, false, true);
    }
    {
        deflate_writer w;
        std::vector<uint8_t> lit = small_litlen();
        lit[256] = 0;
        lit[266] = 4;
        const auto [l, d] = dynamic_block(w, true, lit, small_dist());
        w.literals(l, START).match(l, d, 3, 1);
        add("no end-of-block code", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        std::array<uint8_t, 19> pre = PRE_FLAT;
        pre[15] = 0;  // no 15: one 4-bit codeword spare
        dynamic_header(w, true, 286, 30, pre, items_of(small_litlen(), small_dist()));
        const huffman l = huffman_of(small_litlen());
        w.literals(l, START).sym(l, 256);
        add("incomplete code-length code", w, 4, false, false, false);
    }
    {
        deflate_writer w;
        std::array<uint8_t, 19> pre = PRE_FLAT;
        pre[16] = 4;  // one 4-bit codeword too many
        dynamic_header(w, true, 286, 30, pre, items_of(small_litlen(), small_dist()));
        const huffman l = huffman_of(small_litlen());
        w.literals(l, START).sym(l, 256);
        add("over-subscribed code-length code", w, 4, false, false, false);
    }
    // The code lengths' repeats, in a block that is valid but for them: the literal 0 and the
    // end of block, two distances, all in one bit.
    {
        // The repeat first, then lengths that make the codes valid if it repeated a 0.
        deflate_writer w;
        std::array<uint8_t, 19> pre = PRE_FLAT;
        pre[14] = 0;
        pre[15] = 0;
        pre[16] = 4;
        pre[18] = 4;
        std::vector<std::pair<unsigned, unsigned>> items = {{16, 0}, {1, 0}};
        zeros(&items, 252);
        items.insert(items.end(), {{1, 0}, {1, 0}, {1, 0}});
        dynamic_header(w, true, 257, 2, pre, items);
        const huffman l = huffman_of(lengths(257, {{3, 1}, {256, 1}}));
        w.literals(l, {3, 3, 3, 3}).sym(l, 256);
        add("repeat of the previous length with none before it", w, 5, false, false, false);
    }
    for (const unsigned s : {16u, 17u, 18u}) {
        deflate_writer w;
        std::array<uint8_t, 19> pre = PRE_FLAT;
        pre[13] = 0;
        pre[14] = 0;
        pre[15] = 0;
        pre[16] = 4;
        pre[17] = 4;
        pre[18] = 4;
        std::vector<std::pair<unsigned, unsigned>> items = {{1, 0}};
        zeros(&items, 255);
        items.insert(items.end(), {{1, 0}, {1, 0}});
        unsigned hdist = 2;
        if (s == 16) {
            items.emplace_back(16, 0);  // 1 three times, for the one distance length left
        } else {
            items.emplace_back(1, 0);
            // Zeros for the distance lengths left and one more.
            items.emplace_back(s, 0);
            hdist = s == 17 ? 4 : 12;
        }
        dynamic_header(w, true, 257, hdist, pre, items);
        const huffman l = huffman_of(lengths(257, {{0, 1}, {256, 1}}));
        w.literals(l, {0, 0, 0, 0}).sym(l, 256);
        add(s == 16   ? "repeat 16 past the lengths"
            : s == 17 ? "repeat 17 past the lengths"
                      : "repeat 18 past the lengths",
            w, 4, false, false, false);
    }
    // Stored blocks.
    {
        deflate_writer w;
        w.stored(true, START, 4, 0xfffa);
        add("stored length's complement wrong", w, 4, false, false, false);
    }
    {
        deflate_writer w;
        w.stored(true, START, 200, ~200u & 0xffff);
        add("stored block past the end of the stream", w, 201, false, false, false);
    }
    {
        deflate_writer w;
        // Read as zeros, the complement would match.
        w.header(true, 0);
        w.used = 0;
        w.bits(0xffff, 16);
        add("stream ends in the stored length's complement", w, 0x10000, false, false, false);
    }
    // Streams that end early or go on past the final block.
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).sym(fl, 256);
        w.out.pop_back();  // the end-of-block code's last bits, zeros, read past the end
        add("stream ends in the end-of-block code", w, 4, false, false, false);
    }
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).match(fl, fd, 3, 3).sym(fl, 256);
        w.out.resize(2);
        add("stream ends inside a block", w, 7, false, false, false);
    }
    {
        deflate_writer w;
        w.header(false, 1).literals(fl, START).sym(fl, 256);
        add("stream ends after a block that is not final", w, 4, false, false, false);
    }
    {
        deflate_writer w;
        dynamic_block(w, true, small_litlen(), small_dist());
        w.out.resize(w.out.size() / 2);
        add("stream ends in the code lengths", w, 4, false, false, false);
    }
    {
        deflate_writer w;
        w.header(true, 1).literals(fl, START).sym(fl, 256);
        w.out.push_back(0);
        add("byte after the final block", w, 4, false, false, true);
    }
    {
        deflate_writer w;
        // Read as fixed codes, it would be whole.
        w.header(true, 3).literals(fl, START).sym(fl, 256);
        add("block type 3", w, 4, false, false, false);
    }
    return cases;
}

class DeflateInflateStrict : public TempFolder {};

// Each refusal of the inflate, alone and through the texture loader: the inflate refuses what
// LodePNG refuses (and what is not in canonical form), and where it takes a stream it gives
// LodePNG's bytes; the loader gives LodePNG's code or pixels.
TEST_F(DeflateInflateStrict, RefusesWhatLodePngRefuses) {
    for (const refusal_case &c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        unsigned char *lode = nullptr;
        size_t lode_size = 0;
        const bool lode_ok = lodepng_inflate(&lode, &lode_size, c.stream.data(), c.stream.size(),
                                             &lodepng_default_decompress_settings) == 0 &&
                             lode_size == c.raw;
        const bytes theirs = lode_ok ? bytes(lode, lode + lode_size) : bytes();
        std::free(lode);
        for (const bool lone : {false, true}) {
            SCOPED_TRACE(lone ? "lone distance codeword allowed" : "complete codes only");
            // The output between guard bytes: the 8 before it are what a distance reaching
            // before the start would copy; those after it must stay.
            bytes room(8 + c.raw + 512, 0xa5);
            deflate_final_block final = {};
            const bool took = deflate_inflate_strict(c.stream.data(), c.stream.size(),
                                                     room.data() + 8, c.raw, &final, lone);
            EXPECT_EQ(took, lone ? c.lone : c.strict);
            EXPECT_TRUE(std::all_of(room.begin() + 8 + c.raw, room.end(),
                                    [](unsigned char v) { return v == 0xa5; }));
            // Checked only, without the output: the same verdict and final block.
            deflate_final_block walked = {};
            EXPECT_EQ(deflate_inflate_strict(c.stream.data(), c.stream.size(), nullptr, c.raw,
                                             &walked, lone),
                      took);
            if (took) {
                EXPECT_EQ(walked.header, final.header);
                EXPECT_EQ(walked.end, final.end);
            }
            if (took) {
                EXPECT_TRUE(lode_ok);
                EXPECT_TRUE(bytes(room.begin() + 8, room.begin() + 8 + c.raw) == theirs);
            }
        }
        const bytes png = grey_row_png(c.stream, c.raw);
        unsigned char *rgba = nullptr;
        unsigned w = 0;
        unsigned h = 0;
        const unsigned code = lodepng_decode32(&rgba, &w, &h, png.data(), png.size());
        EXPECT_EQ(code == 0, c.lode) << "LodePNG's code " << code;
        const std::filesystem::path path = root / "row.png";
        file_write(path, png);
        texture t = {};
        const std::string err = stderr_of([&] { t = texture_load(utf8_of(path).c_str()); });
        EXPECT_EQ(loader_code(err), code) << err;
        EXPECT_EQ(t.pixels != nullptr, code == 0);
        if (t.pixels != nullptr && code == 0) {
            EXPECT_EQ(t.width, static_cast<int32_t>(w));
            EXPECT_EQ(t.height, static_cast<int32_t>(h));
            EXPECT_EQ(std::memcmp(t.pixels, rgba, size_t{w} * h * 4), 0);
        }
        texture_free(&t);
        std::free(rgba);
    }
}

// The progress an inflate publishes, watched from a second thread that takes each byte more
// than the window behind the published count and then overwrites it: the bytes taken are the
// stream's, so every byte published was final and the inflate never read that far back. The
// data repeat at distances up to the greatest, in every kind of block; a stream cut short is
// refused with the fault published, and what was published before it is the stream's.
TEST(DeflateProgress, PublishedBytesAreFinalAndTheWindowIsAllItReads) {
    bytes data(3 << 20);
    for (size_t i = 0; i < data.size(); i++) {
        const size_t period = i < (1 << 20) ? 32768 : i < (2 << 20) ? 32000 : 3;
        data[i] = i < period ? static_cast<unsigned char>((i * 2654435761u) >> 13)
                             : static_cast<unsigned char>(data[i - period] + (i % 4096 == 0));
    }
    for (const int level : {0, 1, 6, 12}) {
        SCOPED_TRACE("level " + std::to_string(level));
        libdeflate_compressor *c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        bytes stream(libdeflate_deflate_compress_bound(c, data.size()));
        stream.resize(
            libdeflate_deflate_compress(c, data.data(), data.size(), stream.data(), stream.size()));
        libdeflate_free_compressor(c);
        ASSERT_FALSE(stream.empty());
        for (const bool cut : {false, true}) {
            SCOPED_TRACE(cut ? "cut short" : "whole");
            const size_t size = cut ? stream.size() / 2 : stream.size();
            bytes out(data.size());
            bytes taken;
            deflate_progress progress;
            std::thread watcher([&] {
                for (;;) {
                    const uint64_t state = progress.state.load(std::memory_order_acquire);
                    const uint64_t count = state & DEFLATE_PROGRESS_COUNT;
                    const bool end = (state & DEFLATE_PROGRESS_END) != 0;
                    const bool fault = (state & DEFLATE_PROGRESS_FAULT) != 0;
                    // A refusal's count may take in bytes that are not the stream's.
                    const uint64_t safe = fault                    ? 0
                                          : end                    ? count
                                          : count > DEFLATE_WINDOW ? count - DEFLATE_WINDOW
                                                                   : 0;
                    for (uint64_t i = taken.size(); i < safe; i++) {
                        taken.push_back(out[i]);
                        out[i] = static_cast<unsigned char>(~out[i]);
                    }
                    if (end) {
                        EXPECT_EQ(fault, cut);
                        return;
                    }
                    std::this_thread::yield();
                }
            });
            const bool whole = deflate_inflate_strict(stream.data(), size, out.data(), data.size(),
                                                      nullptr, false, &progress);
            watcher.join();
            EXPECT_EQ(whole, !cut);
            ASSERT_LE(taken.size(), data.size());
            EXPECT_TRUE(std::equal(taken.begin(), taken.end(), data.begin()));
            if (!cut) {
                EXPECT_EQ(taken.size(), data.size());
            }
        }
    }
}

}  // namespace
