// Joining raw deflate streams: the PNG writer deflates its pieces side by side, each as a
// stream of its own, and joins them into the one stream a PNG holds.
#pragma once

#include <cstddef>

// Turns a complete raw deflate stream of raw bytes into one that continues: clears the final
// block's BFINAL bit and appends an empty stored block (BFINAL 0, type 0, zero bits to the
// byte boundary, LEN 0, NLEN 0xffff), which leaves the stream byte-aligned, so that the next
// stream's bytes can follow it. bytes has room for 5 more; the stream, of raw bytes inflated,
// is checked by deflate_inflate_strict without its output to find its final block. Returns the
// new length, or 0 when the stream is not in the form the inflate accepts.
size_t deflate_join_continue(unsigned char *bytes, size_t size, size_t raw);
