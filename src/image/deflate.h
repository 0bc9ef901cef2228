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

#include <cstddef>
#include <cstdint>

// Where a stream's final block lies, in bits from the stream's first byte, least significant
// bit first: its 3-bit header, and the bit after its end-of-block code (or its stored bytes).
struct deflate_final_block {
    uint64_t header;
    uint64_t end;
};

// Inflates a raw deflate stream (zlib data without its 2-byte header and 4-byte checksum)
// into exactly expected bytes at dst, writing nothing beyond them, accepting only the
// canonical form: every code complete, no reserved symbol used, code-length repeats within
// the block's lengths, every distance within the output so far, stored lengths matching
// their complements, and the final block ending in the last byte. False for anything else.
// On success, *final (when not null) tells where the final block lies. With dst null the
// stream is only checked, nothing written: the same verdict and *final without the cost of
// the copies. With lone_distance, a dynamic block's distance code may also have a single
// one-bit codeword or none, as the format allows and as libdeflate writes for blocks without
// matches (LodePNG's verdict on those is not the fast path's to give). Keeps no state: safe
// from every thread at once. The checks' places are listed in image/deflate.cpp.
bool deflate_inflate_strict(const unsigned char *data, size_t size, unsigned char *dst,
                            uint64_t expected, deflate_final_block *final = nullptr,
                            bool lone_distance = false);
