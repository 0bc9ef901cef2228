// Reading deflate streams: a strict inflate that accepts only the canonical form, for the fast
// texture decode and for the PNG writer, which joins separately deflated pieces.
//
// It accepts only streams in canonical form and refuses everything else, so that it never
// takes a stream LodePNG would refuse. (libdeflate's inflate cannot serve here: it decodes the
// reserved length symbols 286 and 287 and distance symbols 30 and 31, and the unused codeword
// of an incomplete code, where LodePNG stops with an error; excluding those forms means
// decoding every symbol, and decoding them once, into the scanlines, costs less than a check
// followed by a second inflate.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Where a stream's final block lies, in bits from the stream's first byte, least significant
// bit first: its 3-bit header, and the bit after its end-of-block code (or its stored bytes).
struct deflate_final_block {
    uint64_t header;
    uint64_t end;
};

// The greatest distance a match reaches back: the inflate reads the output written so far only
// this far behind where it writes.
constexpr uint64_t DEFLATE_WINDOW = 32768;

// An inflate's progress, for a thread that works on its output while it runs: the count of
// bytes written so far, which keep their values from then on, with DEFLATE_PROGRESS_END set
// once the inflate has given its verdict and DEFLATE_PROGRESS_FAULT with it on a refusal.
// Stored with release order, for a reader that polls it (a wake-up on every change would cost
// the inflate a system call each time): once DEFLATE_PROGRESS_STEP more bytes are written (at
// the next symbol or block's end), and at the end. While the inflate runs, only the bytes more than
// DEFLATE_WINDOW behind the count may be changed in place.
struct deflate_progress {
    std::atomic<uint64_t> state{0};
};
constexpr uint64_t DEFLATE_PROGRESS_END = uint64_t{1} << 63;
constexpr uint64_t DEFLATE_PROGRESS_FAULT = uint64_t{1} << 62;
constexpr uint64_t DEFLATE_PROGRESS_COUNT = DEFLATE_PROGRESS_FAULT - 1;
constexpr uint64_t DEFLATE_PROGRESS_STEP = 32768;

// Inflates a raw deflate stream (zlib data without its 2-byte header and 4-byte checksum)
// into exactly expected bytes at dst, writing nothing beyond them, accepting only the
// canonical form: every code complete, no reserved symbol used, code-length repeats within
// the block's lengths, every distance within the output so far, stored lengths matching
// their complements, and the final block ending in the last byte. False for anything else.
// On success, *final (when not null) tells where the final block lies. With dst null the
// stream is only checked, nothing written: the same verdict and *final without the cost of
// the copies. With lone_distance, a dynamic block's distance code may also have a single
// one-bit codeword or none, as the format allows and as libdeflate writes for blocks without
// matches (LodePNG's verdict on those is not the fast path's to give). With progress (and
// dst), the output's progress is published there as it is written. Keeps no state: safe from
// every thread at once. The checks' places are listed in image/deflate.cpp.
bool deflate_inflate_strict(const unsigned char *data, size_t size, unsigned char *dst,
                            uint64_t expected, deflate_final_block *final = nullptr,
                            bool lone_distance = false, deflate_progress *progress = nullptr);
