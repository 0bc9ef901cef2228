// Encoding a picture as PNG bytes in memory: row filters and chunk framing around one zlib
// stream from libdeflate (deflated in pieces side by side and joined), which also provides
// the CRC-32 and Adler-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Encoder results. They start at 200, clear of every errno value, so that the number in
// "FATAL: Error #<code> writing ..." tells an encoding failure from a failed write.
enum png_encode_error : int {
    PNG_ENCODE_OK = 0,
    // Width or height is 0 or above 2^31 - 1 (PNG's limit), or the image's byte count does
    // not fit in memory's address range.
    PNG_ENCODE_BAD_SIZE = 201,
    // An allocation failed (the filtered rows, the output, or the compressor's own state).
    PNG_ENCODE_NO_MEMORY = 202,
    // The compressed stream came out above 2^31 - 1 bytes, more than one IDAT chunk holds,
    // or did not fit in its bound (a fault of the compressor).
    PNG_ENCODE_TOO_LARGE = 203,
    // A level outside 0 to 12 or an unknown filter rule.
    PNG_ENCODE_BAD_SETTINGS = 204,
};

// How each row's filter is chosen. PNG_FILTER_NONE to PNG_FILTER_PAETH use that filter on
// every row (the values are PNG's filter type bytes); PNG_FILTER_MIN_SUM tries all five on
// each row and keeps the one whose output bytes, read as signed, have the smallest sum of
// magnitudes (the lowest filter type on a tie).
enum png_filter_rule : uint8_t {
    PNG_FILTER_NONE = 0,
    PNG_FILTER_SUB = 1,
    PNG_FILTER_UP = 2,
    PNG_FILTER_AVERAGE = 3,
    PNG_FILTER_PAETH = 4,
    PNG_FILTER_MIN_SUM = 5,
};

struct png_encode_settings {
    int level;  // libdeflate compression level, 0 (stored) to 12
    png_filter_rule filter;
    // Threads that filter the rows, in pieces of PNG_PIECE_ROWS rows; 0 means one per
    // processor, at most PNG_MAX_THREADS. A row's filtered bytes depend only on that row and
    // the one above, so the file is the same for every thread count.
    unsigned threads;
    // Deflate each piece on the thread that filtered it, as a stream of its own, and join the
    // streams into one (each piece's final block made non-final and followed by an empty
    // stored block, the Adler-32 taken over all the rows). False: one stream over all rows on
    // the calling thread. Either way the pieces are fixed rows, so the bytes do not depend
    // on the thread count.
    bool split;
    // Filter the rows with the baseline instruction set (SSE2 on x86-64, NEON on arm64) even
    // where the processor has AVX2, which the writer otherwise uses there (chosen at run
    // time): the same bytes either way, which the tests compare.
    bool baseline;
};

// Rows per piece of filtering and deflating work, fixed so that the split never depends on the
// machine. Smaller pieces deflate side by side on more threads but lose more of the window
// at each join: at 128 rows the mesh picture is 2.7 % larger than LodePNG's encoding.
inline constexpr uint32_t PNG_PIECE_ROWS = 128;
inline constexpr unsigned PNG_MAX_THREADS = 8;

// The programs' settings: the levels, filter rules and timings behind the choice are in
// docs/performance.md.
inline constexpr png_encode_settings PNG_ENCODE_DEFAULT = {1, PNG_FILTER_MIN_SUM, 0, true, false};

struct png_free_bytes {
    void operator()(unsigned char *p) const { std::free(p); }
};

// An encoded file: size bytes, owned.
struct png_bytes {
    std::unique_ptr<unsigned char[], png_free_bytes> data;
    size_t size;
};

// Encodes width x height packed pixels (bytes red, green, blue, alpha in memory, rows from the
// top) as a PNG: 8-bit RGB (colour type 2) when every alpha byte is 255, else 8-bit RGBA
// (colour type 6); not interlaced; the chunks IHDR, one IDAT and IEND. The same pixels and
// settings give the same bytes on every run and machine. On PNG_ENCODE_OK *out holds the file;
// on any other result it is empty. Allocates with malloc, so a shortage comes back as
// PNG_ENCODE_NO_MEMORY rather than through the new-handler. Safe to call from several threads.
int png_encode(const uint32_t *pixels, uint32_t width, uint32_t height, png_bytes *out,
               png_encode_settings settings = PNG_ENCODE_DEFAULT);
