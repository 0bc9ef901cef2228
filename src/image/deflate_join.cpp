/*
 * Reopens a finished deflate stream in place: a checking inflate locates the final block before
 * any byte changes, so a refused stream stays untouched.
 */
#include "image/deflate_join.h"

#include <cstring>

#include "image/deflate.h"

size_t deflate_join_continue(unsigned char *bytes, size_t size, size_t raw) {
    deflate_final_block final = {};
    if (!deflate_inflate_strict(bytes, size, nullptr, raw, &final, true)) {
        return 0;
    }
    const size_t header = final.header;
    const size_t end = final.end;
    bytes[header >> 3] &= static_cast<unsigned char>(~(1u << (header & 7)));
    // With end 45 the header fills bits 45 to 47 and LEN starts at byte 6; with end 46 it spills
    // into byte 6 and LEN starts at 7.
    const size_t stored = (end + 3 + 7) / 8;  // the stored block's header, padded
    for (size_t i = end >> 3; i < stored; i++) {
        bytes[i] = i == (end >> 3) && (end & 7) != 0
                       ? static_cast<unsigned char>(bytes[i] & ((1u << (end & 7)) - 1))
                       : 0;
    }
    const unsigned char empty[4] = {0x00, 0x00, 0xff, 0xff};
    std::memcpy(bytes + stored, empty, 4);
    return stored + 4;
}
