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

// An encode in pieces beside the work that makes the picture's rows (the renderer's): the same
// bytes as png_encode with the same pixels and settings, made piece by piece as soon as each
// piece's rows are final. png_pieces_begin sizes the work; each piece is then encoded exactly
// once, by png_pieces_encode on any thread, once the rows it reads (png_pieces_rows) hold their
// final pixels; png_pieces_finish joins the pieces into the file once every piece is encoded.
// A picture that png_encode encodes as one stream (height of at most PNG_PIECE_ROWS, split
// off, a size or settings it refuses) has no pieces: png_pieces_finish then encodes it whole,
// as it does when a piece finds an alpha byte below 255 or fails (never seen), so the result
// is always png_encode's.
struct png_pieces;

// The work of an encode in pieces for the width x height pixels, which need not be final yet,
// with room for encoders threads encoding pieces at once (each with its own number below
// encoders; at least 1, at most PNG_MAX_THREADS). Null when memory is short: the picture is
// then encoded whole by png_pieces_finish(nullptr, ...) after all.
png_pieces *png_pieces_begin(const uint32_t *pixels, uint32_t width, uint32_t height,
                             unsigned encoders, png_encode_settings settings = PNG_ENCODE_DEFAULT);

// The pieces to encode; 0 when the picture is to be encoded whole.
uint32_t png_pieces_count(const png_pieces *p);

// How many threads may encode pieces at once: png_pieces_encode's encoder numbers are below it.
unsigned png_pieces_encoders(const png_pieces *p);

// The rows piece reads: first to end - 1, its own rows and the last row of the piece above
// (the filters' row above).
void png_pieces_rows(const png_pieces *p, uint32_t piece, uint32_t *first, uint32_t *end);

// Filters, checksums and deflates the piece, on the calling thread with the encoder's own
// memory: no two threads at once with the same encoder, nor the same piece twice.
void png_pieces_encode(png_pieces *p, uint32_t piece, unsigned encoder);

// The same in two steps, for rows that become final one at a time: png_pieces_filter_row
// filters row y once rows y and y - 1 (if any) hold their final pixels, with scratch of
// png_pieces_scratch_bytes(p) bytes of the caller's own (any thread, each row once, rows side
// by side on several threads); png_pieces_deflate then checksums and deflates a piece once
// every one of its own rows is filtered, with the encoder's memory as png_pieces_encode does.
// A piece goes one way or the other.
size_t png_pieces_scratch_bytes(const png_pieces *p);
void png_pieces_filter_row(png_pieces *p, uint32_t y, unsigned char *scratch);
void png_pieces_deflate(png_pieces *p, uint32_t piece, unsigned encoder);

// The file, once every piece is encoded and the pixels are final (or for a picture without
// pieces): png_encode's result and bytes. Releases p (null is accepted: the encode whole).
int png_pieces_finish(png_pieces *p, const uint32_t *pixels, uint32_t width, uint32_t height,
                      png_bytes *out, png_encode_settings settings = PNG_ENCODE_DEFAULT);

// png_pieces_finish without the release: p and its memory (the encoders', the filtered rows)
// stay until png_pieces_free, so that their release can wait until the file is written.
int png_pieces_file(png_pieces *p, const uint32_t *pixels, uint32_t width, uint32_t height,
                    png_bytes *out, png_encode_settings settings = PNG_ENCODE_DEFAULT);

// Releases p (null is accepted), with or without the file made.
void png_pieces_free(png_pieces *p);

// Encodes width x height packed pixels (bytes red, green, blue, alpha in memory, rows from the
// top) as a PNG: 8-bit RGB (colour type 2) when every alpha byte is 255, else 8-bit RGBA
// (colour type 6); not interlaced; the chunks IHDR, one IDAT and IEND. The same pixels and
// settings give the same bytes on every run and machine. On PNG_ENCODE_OK *out holds the file;
// on any other result it is empty. Allocates with malloc, so a shortage comes back as
// PNG_ENCODE_NO_MEMORY rather than through the new-handler. Safe to call from several threads.
int png_encode(const uint32_t *pixels, uint32_t width, uint32_t height, png_bytes *out,
               png_encode_settings settings = PNG_ENCODE_DEFAULT);
