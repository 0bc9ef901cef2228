#include "image/png_write.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <libdeflate.h>

#include "image/deflate_join.h"
#include "image/pages.h"
#include "image/png_filter.h"
#include "image/png_format.h"

namespace {

constexpr size_t PNG_IHDR_SIZE = 13;

struct png_malloc_deleter {
    void operator()(void *p) const { std::free(p); }
};

struct png_compressor_deleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

void png_put_u32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// Fills in the length and CRC of the chunk whose length field is at chunk, holding length
// data bytes after its 4-byte type; returns the byte after it.
unsigned char *png_close_chunk(unsigned char *chunk, size_t length) {
    png_put_u32(chunk, static_cast<uint32_t>(length));
    const uint32_t crc = libdeflate_crc32(0, chunk + 4, 4 + length);
    png_put_u32(chunk + 8 + length, crc);
    return chunk + 12 + length;
}

bool png_is_opaque(const uint32_t *pixels, size_t count) {
    uint32_t all = 0xff000000u;
    for (size_t i = 0; i < count; i++) {
        all &= pixels[i];
    }
    return all == 0xff000000u;
}

// Processors this process may run on (its affinity mask, so that taskset or start /affinity
// counts).
unsigned png_processor_count() {
#ifdef _WIN32
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        return static_cast<unsigned>(std::popcount(static_cast<uint64_t>(process)));
    }
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(job) on the calling thread and up to threads - 1 more. A thread the system cannot
// start leaves its share to the others.
template <typename Job>
void png_run_threads(void (*work)(Job *), Job *job, unsigned threads) {
    std::thread helpers[PNG_MAX_THREADS];
    unsigned started = 0;
    for (unsigned i = 1; i < threads; i++) {
        try {
            helpers[started] = std::thread(work, job);
            started++;
        } catch (const std::system_error &) {
            break;
        }
    }
    work(job);
    for (unsigned i = 0; i < started; i++) {
        helpers[i].join();
    }
}

// The filtering of one image into one buffer, for the one-stream encode, shared by the threads
// that take its pieces in turn.
struct png_filter_job {
    png_filter_image image;
    unsigned char *filtered;  // height rows of 1 + width * channels bytes
    std::atomic<uint32_t> next_piece;
};

void png_filter_pieces(png_filter_job *job) {
    const size_t n = size_t{job->image.width} * job->image.channels;
    std::unique_ptr<unsigned char, png_malloc_deleter> scratch(
        static_cast<unsigned char *>(std::malloc(n * 6)));
    if (!scratch) {
        return;  // the pieces are left to the other threads
    }
    const uint32_t pieces = (job->image.height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;
    for (uint32_t piece = job->next_piece++; piece < pieces; piece = job->next_piece++) {
        const uint32_t y0 = piece * PNG_PIECE_ROWS;
        const uint32_t y1 = std::min(job->image.height, y0 + PNG_PIECE_ROWS);
        png_filter_rows(job->image, y0, y1, scratch.get(), job->filtered + size_t{y0} * (n + 1));
    }
}

// An image's filtered rows, as the one-stream framing takes them.
struct png_filtered {
    std::unique_ptr<unsigned char, png_malloc_deleter> rows;  // 1 + width * channels a row
    size_t size;                                              // bytes of rows
    unsigned channels;                                        // 3 when opaque, else 4
};

// Filters every row of the image into *f, in pieces side by side. PNG_ENCODE_OK, else
// PNG_ENCODE_BAD_SIZE or PNG_ENCODE_NO_MEMORY.
int png_filter_all(const uint32_t *pixels, uint32_t width, uint32_t height,
                   png_encode_settings settings, unsigned threads, png_filtered *f) {
    // Sized for four channels before any pixel is read, so that a picture too large to hold
    // fails here; an opaque picture uses the first three quarters.
    size_t row_bytes = 0;
    size_t filtered_size = 0;
    if (__builtin_mul_overflow(size_t{width}, size_t{4}, &row_bytes) ||
        __builtin_add_overflow(row_bytes, 1, &row_bytes) ||
        __builtin_mul_overflow(row_bytes, height, &filtered_size)) {
        return PNG_ENCODE_BAD_SIZE;
    }
    f->rows.reset(static_cast<unsigned char *>(pages_alloc(filtered_size)));
    if (!f->rows) {
        return PNG_ENCODE_NO_MEMORY;
    }
    f->channels = png_is_opaque(pixels, size_t{width} * height) ? 3 : 4;
    f->size = (size_t{width} * f->channels + 1) * height;
    png_filter_job job = {
        .image = {pixels, width, height, f->channels, settings.filter, settings.baseline},
        .filtered = f->rows.get(),
        .next_piece = {0}};
    const uint32_t pieces = (height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;
    png_run_threads(png_filter_pieces, &job, std::min(threads, pieces));
    return job.next_piece.load() >= pieces ? PNG_ENCODE_OK : PNG_ENCODE_NO_MEMORY;
}

// Bytes of the file before the zlib stream (the signature, IHDR, the IDAT's length and type)
// and after it (the IDAT's CRC and IEND).
constexpr size_t PNG_FILE_HEAD = sizeof PNG_SIGNATURE + 12 + PNG_IHDR_SIZE + 8;
constexpr size_t PNG_FILE_TAIL = 4 + 12;

struct png_compressors {
    libdeflate_compressor *c[PNG_MAX_THREADS] = {};
    ~png_compressors() {
        for (libdeflate_compressor *p : c) {
            libdeflate_free_compressor(p);
        }
    }
};

}  // namespace

// The split encode: each piece filtered, checksummed and deflated as a raw stream of its own
// by the thread that takes it, straight into the file's buffer, and joined afterwards.
//
// Three allocations, made before any piece is encoded: the file, with room for every piece's stream
// at i * capacity after the head; room for the filtered rows of the whole picture, each row in its
// place, for the pieces whose rows are filtered one at a time as they come (png_pieces_filter_row);
// and the encoders' slots, each the rows its encoder filters with (6 n bytes) and a piece's
// filtered rows, for the pieces filtered whole. Their pages are faulted in by the threads that use
// them, side by side, and only where written (a stream takes a fraction of its room); they go with
// the record (png_pieces_free, or the end of png_pieces_finish), so that a program may write the
// file first. Ordinary pages: huge pages, each cleared whole by the first thread to touch it while
// the threads sharing it wait, measured slower here (the final picture's encode 12.5 against 11.2
// ms with one allocation on huge pages, 13.1 against 10.4 ms with the slots alone on them; medians
// of 31 or 41 alternate runs, the encode after the render).
struct png_pieces {
    png_filter_image image;
    png_encode_settings settings;
    uint32_t pieces;
    unsigned encoders;
    png_bytes file;          // the head's room, then the streams
    unsigned char *streams;  // piece i's stream at streams + i * capacity
    size_t capacity;
    std::unique_ptr<unsigned char, png_malloc_deleter> filtered;  // row y at y * (1 + n)
    std::unique_ptr<unsigned char, png_malloc_deleter> slots;     // encoder i's at i * slot_size
    size_t slot_size;
    png_compressors compressors;  // encoder i's
    std::unique_ptr<size_t, png_malloc_deleter> stream_sizes;
    std::unique_ptr<uint32_t, png_malloc_deleter> adlers;  // of each piece's filtered rows
    std::atomic<uint32_t> encoded;                         // pieces done
    std::atomic<bool> failed;       // a stream that could not be made or joined
    std::atomic<bool> translucent;  // with three channels taken on trust, an alpha below 255
};

// The bytes of one filtered row (its filter type and n bytes) of p's image.
static size_t png_pieces_row_bytes(const png_pieces *p) {
    return size_t{p->image.width} * p->image.channels + 1;
}

// Where row y goes when it is filtered in its place (png_pieces_filter_row).
static unsigned char *png_pieces_placed_row(const png_pieces *p, uint32_t y) {
    return p->filtered.get() + size_t{y} * png_pieces_row_bytes(p);
}

namespace {

// What the split encode gives besides the codes: retry with four channels, or as one stream.
constexpr int PNG_SPLIT_TRANSLUCENT = -1;
constexpr int PNG_SPLIT_FAILED = -2;

void png_pieces_release(png_pieces *p) {
    if (p != nullptr) {
        p->~png_pieces();
        std::free(p);
    }
}

struct png_pieces_deleter {
    void operator()(png_pieces *p) const { png_pieces_release(p); }
};

using png_pieces_ptr = std::unique_ptr<png_pieces, png_pieces_deleter>;

// The work of the split encode with the given channels (3 taken on trust) for up to encoders
// threads at once. PNG_ENCODE_OK with *out set, else PNG_ENCODE_BAD_SIZE or
// PNG_ENCODE_NO_MEMORY. The record itself comes from malloc, as everything the encoder holds.
int png_pieces_make(const uint32_t *pixels, uint32_t width, uint32_t height,
                    png_encode_settings settings, unsigned encoders, unsigned channels,
                    png_pieces_ptr *out) {
    const uint32_t pieces = (height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;
    encoders = std::max(1u, std::min({encoders, pieces, PNG_MAX_THREADS}));
    size_t n = 0;
    size_t piece_bytes = 0;
    size_t filtered_size = 0;
    size_t slot_size = 0;
    if (__builtin_mul_overflow(size_t{width}, size_t{channels}, &n) ||
        __builtin_mul_overflow(n + 1, size_t{PNG_PIECE_ROWS}, &piece_bytes) ||
        __builtin_mul_overflow(n + 1, size_t{height}, &filtered_size) ||
        __builtin_add_overflow(piece_bytes, 6 * n + 63, &slot_size)) {
        return PNG_ENCODE_BAD_SIZE;
    }
    slot_size &= ~size_t{63};
    // Room for a whole piece's bound and the five bytes of the joining stored block.
    const size_t capacity = libdeflate_deflate_compress_bound(nullptr, piece_bytes) + 5;
    size_t file_size = 0;
    size_t slots_size = 0;
    if (__builtin_mul_overflow(capacity, size_t{pieces}, &file_size) ||
        __builtin_add_overflow(file_size, PNG_FILE_HEAD + 2 + 4 + PNG_FILE_TAIL, &file_size) ||
        __builtin_mul_overflow(slot_size, size_t{encoders}, &slots_size)) {
        return PNG_ENCODE_BAD_SIZE;
    }
    void *record = std::malloc(sizeof(png_pieces));
    if (record == nullptr) {
        return PNG_ENCODE_NO_MEMORY;
    }
    png_pieces_ptr p(new (record) png_pieces{
        .image = {pixels, width, height, channels, settings.filter, settings.baseline},
        .settings = settings,
        .pieces = pieces,
        .encoders = encoders,
        .file = {std::unique_ptr<unsigned char[], png_free_bytes>(
                     static_cast<unsigned char *>(std::malloc(file_size))),
                 0},
        .streams = nullptr,
        .capacity = capacity,
        .filtered = std::unique_ptr<unsigned char, png_malloc_deleter>(
            static_cast<unsigned char *>(std::malloc(filtered_size))),
        .slots = std::unique_ptr<unsigned char, png_malloc_deleter>(
            static_cast<unsigned char *>(std::malloc(slots_size))),
        .slot_size = slot_size,
        .compressors = {},
        .stream_sizes = std::unique_ptr<size_t, png_malloc_deleter>(
            static_cast<size_t *>(std::malloc(sizeof(size_t) * pieces))),
        .adlers = std::unique_ptr<uint32_t, png_malloc_deleter>(
            static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * pieces))),
        .encoded = {0},
        .failed = {false},
        .translucent = {false}});
    if (!p->file.data || !p->filtered || !p->slots || !p->stream_sizes || !p->adlers) {
        return PNG_ENCODE_NO_MEMORY;
    }
    for (unsigned i = 0; i < encoders; i++) {
        p->compressors.c[i] = libdeflate_alloc_compressor(settings.level);
        if (!p->compressors.c[i]) {
            return PNG_ENCODE_NO_MEMORY;
        }
    }
    p->streams = p->file.data.get() + PNG_FILE_HEAD + 2;
    *out = std::move(p);
    return PNG_ENCODE_OK;
}

// Filters rows y0 to y1 - 1 into rows with scratch (6 n bytes); marks the encode translucent
// where three channels were taken on trust and an alpha byte is below 255.
void png_pieces_filter(png_pieces *job, uint32_t y0, uint32_t y1, unsigned char *scratch,
                       unsigned char *rows) {
    const uint32_t all = png_filter_rows(job->image, y0, y1, scratch, rows);
    if (job->image.channels == 3 && (all >> 24) != 0xffu) {
        job->translucent = true;
    }
}

// Checksums and deflates the piece, whose rows are filtered in rows.
void png_piece_deflate(png_pieces *job, uint32_t piece, unsigned slot, const unsigned char *rows) {
    if (job->failed || job->translucent) {
        return;
    }
    const uint32_t y0 = piece * PNG_PIECE_ROWS;
    const uint32_t y1 = std::min(job->image.height, y0 + PNG_PIECE_ROWS);
    const size_t raw = size_t{y1 - y0} * png_pieces_row_bytes(job);
    job->adlers.get()[piece] = libdeflate_adler32(1, rows, raw);
    unsigned char *stream = job->streams + piece * job->capacity;
    size_t size =
        libdeflate_deflate_compress(job->compressors.c[slot], rows, raw, stream, job->capacity - 5);
    if (size != 0 && piece + 1 < job->pieces) {
        size = deflate_join_continue(stream, size, raw);
    }
    job->stream_sizes.get()[piece] = size;
    if (size == 0) {
        job->failed = true;
    }
    job->encoded.fetch_add(1, std::memory_order_release);
}

void png_piece_encode(png_pieces *job, uint32_t piece, unsigned slot) {
    if (job->failed || job->translucent) {
        return;
    }
    const uint32_t y0 = piece * PNG_PIECE_ROWS;
    const uint32_t y1 = std::min(job->image.height, y0 + PNG_PIECE_ROWS);
    unsigned char *scratch = job->slots.get() + slot * job->slot_size;
    unsigned char *rows = scratch + 6 * (png_pieces_row_bytes(job) - 1);
    png_pieces_filter(job, y0, y1, scratch, rows);
    png_piece_deflate(job, piece, slot, rows);
}

// The threads of png_encode's split encode: each takes an encoder slot, then pieces in turn.
struct png_split_job {
    png_pieces *pieces;
    std::atomic<unsigned> next_slot;
    std::atomic<uint32_t> next_piece;
};

void png_split_pieces(png_split_job *job) {
    png_pieces *p = job->pieces;
    const unsigned slot = job->next_slot++;
    for (uint32_t piece = job->next_piece++; piece < p->pieces; piece = job->next_piece++) {
        if (p->failed || p->translucent) {
            return;
        }
        png_piece_encode(p, piece, slot);
    }
}

// The Adler-32 of bytes A followed by B, from each one's and B's length: the first sum is
// a1 + b1 - 1, the second a2 + b2 + |B| (a1 - 1), both modulo 65521.
uint32_t png_adler32_join(uint32_t a, uint32_t b, uint64_t b_length) {
    constexpr uint64_t MOD = 65521;
    const uint64_t a1 = a & 0xffffu;
    const uint64_t b1 = b & 0xffffu;
    const uint64_t s1 = (a1 + b1 + MOD - 1) % MOD;
    const uint64_t s2 = ((a >> 16) + (b >> 16) + b_length % MOD * ((a1 + MOD - 1) % MOD)) % MOD;
    return static_cast<uint32_t>(s2 << 16 | s1);
}

// Writes the signature and the header chunk at p; returns the byte after them.
unsigned char *png_put_head(unsigned char *p, uint32_t width, uint32_t height, unsigned channels) {
    std::memcpy(p, PNG_SIGNATURE, sizeof PNG_SIGNATURE);
    p += sizeof PNG_SIGNATURE;
    std::memcpy(p + 4, "IHDR", 4);
    png_put_u32(p + 8, width);
    png_put_u32(p + 12, height);
    p[16] = 8;                      // bits per channel
    p[17] = channels == 3 ? 2 : 6;  // truecolour, or truecolour with alpha
    p[18] = 0;                      // deflate
    p[19] = 0;                      // the five adaptive filters
    p[20] = 0;                      // not interlaced
    return png_close_chunk(p, PNG_IHDR_SIZE);
}

// Closes the file whose zlib stream of stream bytes follows the head at file: the IDAT's CRC and
// IEND. PNG_ENCODE_OK with *out holding the file, or PNG_ENCODE_TOO_LARGE.
int png_finish(png_bytes *file, uint32_t width, uint32_t height, unsigned channels, size_t stream,
               png_bytes *out) {
    if (stream == 0 || stream > PNG_MAX_CHUNK) {
        return PNG_ENCODE_TOO_LARGE;
    }
    unsigned char *p = png_put_head(file->data.get(), width, height, channels);
    std::memcpy(p + 4, "IDAT", 4);
    p = png_close_chunk(p, stream);
    std::memcpy(p + 4, "IEND", 4);
    p = png_close_chunk(p, 0);
    file->size = static_cast<size_t>(p - file->data.get());
    *out = std::move(*file);
    return PNG_ENCODE_OK;
}

// Joins the encoded pieces into the file: PNG_SPLIT_TRANSLUCENT when a piece found an alpha
// below 255 with three channels taken on trust, PNG_SPLIT_FAILED when a piece's stream could
// not be made or joined (never seen) or a piece was not encoded, for the one-stream encode to
// take over; else png_finish's result.
int png_pieces_join(png_pieces *job, png_bytes *out) {
    if (job->translucent) {
        return PNG_SPLIT_TRANSLUCENT;
    }
    if (job->failed || job->encoded.load(std::memory_order_acquire) < job->pieces) {
        return PNG_SPLIT_FAILED;
    }
    // The zlib stream: deflate with a 32 KiB window, the level class libdeflate would give and
    // the check bits that make the pair a multiple of 31; the pieces closed up behind piece 0,
    // which is in place; the Adler-32 of all the rows, joined from the pieces'.
    const png_encode_settings settings = job->settings;
    const uint32_t width = job->image.width;
    const uint32_t height = job->image.height;
    const size_t n = size_t{width} * job->image.channels;
    const unsigned level_class = settings.level < 2    ? 0
                                 : settings.level < 6  ? 1
                                 : settings.level == 6 ? 2
                                                       : 3;
    const unsigned header = 0x7800u | level_class << 6;
    unsigned char *z = job->file.data.get() + PNG_FILE_HEAD;
    z[0] = 0x78;
    z[1] = static_cast<unsigned char>((header + 31 - header % 31) & 0xff);
    size_t stream = 2;
    uint32_t adler = 1;
    for (uint32_t i = 0; i < job->pieces; i++) {
        const size_t size = job->stream_sizes.get()[i];
        std::memmove(z + stream, job->streams + i * job->capacity, size);
        stream += size;
        const uint32_t rows = std::min(height - i * PNG_PIECE_ROWS, PNG_PIECE_ROWS);
        adler = png_adler32_join(adler, job->adlers.get()[i], uint64_t{rows} * (n + 1));
    }
    png_put_u32(z + stream, adler);
    return png_finish(&job->file, width, height, job->image.channels, stream + 4, out);
}

// The encode in pieces side by side on up to threads, with the given channels (3 taken on
// trust: PNG_SPLIT_TRANSLUCENT when an alpha byte is below 255). PNG_SPLIT_FAILED when a
// piece's stream could not be made or joined (never seen), for the one-stream encode to take
// over.
int png_encode_split(const uint32_t *pixels, uint32_t width, uint32_t height,
                     png_encode_settings settings, unsigned threads, unsigned channels,
                     png_bytes *out) {
    png_pieces_ptr p;
    const int made = png_pieces_make(pixels, width, height, settings, threads, channels, &p);
    if (made != PNG_ENCODE_OK) {
        return made;
    }
    png_split_job job = {.pieces = p.get(), .next_slot = {0}, .next_piece = {0}};
    png_run_threads(png_split_pieces, &job, p->encoders);
    return png_pieces_join(p.get(), out);
}

// The encode as one zlib stream over all the rows on the calling thread, the rows filtered on
// up to threads.
int png_encode_whole(const uint32_t *pixels, uint32_t width, uint32_t height,
                     png_encode_settings settings, unsigned threads, png_bytes *out) {
    png_filtered f = {};
    const int filtered = png_filter_all(pixels, width, height, settings, threads, &f);
    if (filtered != PNG_ENCODE_OK) {
        return filtered;
    }
    std::unique_ptr<libdeflate_compressor, png_compressor_deleter> compressor(
        libdeflate_alloc_compressor(settings.level));
    if (!compressor) {
        return PNG_ENCODE_NO_MEMORY;
    }
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), f.size);
    size_t capacity = 0;
    if (__builtin_add_overflow(bound, PNG_FILE_HEAD + PNG_FILE_TAIL, &capacity)) {
        return PNG_ENCODE_BAD_SIZE;
    }
    png_bytes file = {std::unique_ptr<unsigned char[], png_free_bytes>(
                          static_cast<unsigned char *>(std::malloc(capacity))),
                      0};
    if (!file.data) {
        return PNG_ENCODE_NO_MEMORY;
    }
    const size_t stream = libdeflate_zlib_compress(compressor.get(), f.rows.get(), f.size,
                                                   file.data.get() + PNG_FILE_HEAD, bound);
    return png_finish(&file, width, height, f.channels, stream, out);
}

}  // namespace

int png_encode(const uint32_t *pixels, uint32_t width, uint32_t height, png_bytes *out,
               png_encode_settings settings) {
    out->data.reset();
    out->size = 0;
    if (width == 0 || height == 0 || width > PNG_MAX_DIMENSION || height > PNG_MAX_DIMENSION) {
        return PNG_ENCODE_BAD_SIZE;
    }
    if (settings.level < 0 || settings.level > 12 || settings.filter > PNG_FILTER_MIN_SUM) {
        return PNG_ENCODE_BAD_SETTINGS;
    }
    unsigned threads = settings.threads != 0 ? settings.threads : png_processor_count();
    threads = std::min(threads, PNG_MAX_THREADS);
    if (settings.split && height > PNG_PIECE_ROWS) {
        // Every picture the programs make is opaque: three channels are taken on trust, and
        // the pieces tell whether they were right, which spares a pass over the pixels.
        int result = png_encode_split(pixels, width, height, settings, threads, 3, out);
        if (result == PNG_SPLIT_TRANSLUCENT) {
            result = png_encode_split(pixels, width, height, settings, threads, 4, out);
        }
        if (result != PNG_SPLIT_FAILED) {
            return result;
        }
    }
    return png_encode_whole(pixels, width, height, settings, threads, out);
}

png_pieces *png_pieces_begin(const uint32_t *pixels, uint32_t width, uint32_t height,
                             unsigned encoders, png_encode_settings settings) {
    // Only where png_encode takes the split encode; three channels on trust, as it does.
    if (!settings.split || width == 0 || height <= PNG_PIECE_ROWS || width > PNG_MAX_DIMENSION ||
        height > PNG_MAX_DIMENSION || settings.level < 0 || settings.level > 12 ||
        settings.filter > PNG_FILTER_MIN_SUM) {
        return nullptr;
    }
    png_pieces_ptr p;
    if (png_pieces_make(pixels, width, height, settings, encoders, 3, &p) != PNG_ENCODE_OK) {
        return nullptr;
    }
    return p.release();
}

uint32_t png_pieces_count(const png_pieces *p) { return p != nullptr ? p->pieces : 0; }

unsigned png_pieces_encoders(const png_pieces *p) { return p != nullptr ? p->encoders : 0; }

void png_pieces_rows(const png_pieces *p, uint32_t piece, uint32_t *first, uint32_t *end) {
    const uint32_t y0 = piece * PNG_PIECE_ROWS;
    *first = y0 > 0 ? y0 - 1 : 0;
    *end = std::min(p->image.height, y0 + PNG_PIECE_ROWS);
}

void png_pieces_encode(png_pieces *p, uint32_t piece, unsigned encoder) {
    png_piece_encode(p, piece, encoder);
}

size_t png_pieces_scratch_bytes(const png_pieces *p) {
    return p != nullptr ? 6 * (png_pieces_row_bytes(p) - 1) : 0;
}

void png_pieces_filter_row(png_pieces *p, uint32_t y, unsigned char *scratch) {
    png_pieces_filter(p, y, y + 1, scratch, png_pieces_placed_row(p, y));
}

void png_pieces_deflate(png_pieces *p, uint32_t piece, unsigned encoder) {
    png_piece_deflate(p, piece, encoder, png_pieces_placed_row(p, piece * PNG_PIECE_ROWS));
}

int png_pieces_finish(png_pieces *p, const uint32_t *pixels, uint32_t width, uint32_t height,
                      png_bytes *out, png_encode_settings settings) {
    const png_pieces_ptr owned(p);
    return png_pieces_file(p, pixels, width, height, out, settings);
}

int png_pieces_file(png_pieces *p, const uint32_t *pixels, uint32_t width, uint32_t height,
                    png_bytes *out, png_encode_settings settings) {
    out->data.reset();
    out->size = 0;
    if (p != nullptr) {
        const int joined = png_pieces_join(p, out);
        if (joined != PNG_SPLIT_TRANSLUCENT && joined != PNG_SPLIT_FAILED) {
            return joined;
        }
    }
    return png_encode(pixels, width, height, out, settings);
}

void png_pieces_free(png_pieces *p) { png_pieces_release(p); }
