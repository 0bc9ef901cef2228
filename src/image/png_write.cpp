#include "image/png_write.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <bit>
#else
#include <sched.h>
#endif

#include <libdeflate.h>

#include "image/deflate_join.h"
#include "image/pages.h"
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

// A row's bytes as PNG stores them: red, green, blue (and alpha) per pixel.
void png_pack_row(const uint32_t *row, uint32_t width, unsigned channels, unsigned char *out) {
    if (channels == 4) {
        std::memcpy(out, row, size_t{width} * 4);
        return;
    }
    for (uint32_t x = 0; x < width; x++) {
        const uint32_t p = row[x];
        out[0] = static_cast<unsigned char>(p);
        out[1] = static_cast<unsigned char>(p >> 8);
        out[2] = static_cast<unsigned char>(p >> 16);
        out += 3;
    }
}

// Sum of the filtered bytes read as signed magnitudes: small when the row predicts well.
uint64_t png_row_cost(const unsigned char *bytes, size_t n) {
    uint64_t total = 0;
    // Blocks short enough that a 32-bit sum cannot overflow, which lets it vectorise.
    for (size_t start = 0; start < n; start += 1u << 20) {
        const size_t end = std::min(n, start + (size_t{1} << 20));
        uint32_t sum = 0;
        for (size_t i = start; i < end; i++) {
            const int v = static_cast<signed char>(bytes[i]);
            sum += static_cast<uint32_t>(v < 0 ? -v : v);
        }
        total += sum;
    }
    return total;
}

// Writes filter type t applied to cur (prev is the row above, zeros for the top row) into out.
void png_filter_row(unsigned t, const unsigned char *cur, const unsigned char *prev, size_t n,
                    size_t bpp, unsigned char *out) {
    switch (t) {
        case PNG_FILTER_NONE:
            std::memcpy(out, cur, n);
            break;
        case PNG_FILTER_SUB:
            for (size_t i = 0; i < bpp; i++) {
                out[i] = cur[i];
            }
            for (size_t i = bpp; i < n; i++) {
                out[i] = static_cast<unsigned char>(cur[i] - cur[i - bpp]);
            }
            break;
        case PNG_FILTER_UP:
            for (size_t i = 0; i < n; i++) {
                out[i] = static_cast<unsigned char>(cur[i] - prev[i]);
            }
            break;
        case PNG_FILTER_AVERAGE:
            for (size_t i = 0; i < bpp; i++) {
                out[i] = static_cast<unsigned char>(cur[i] - (prev[i] >> 1));
            }
            for (size_t i = bpp; i < n; i++) {
                out[i] = static_cast<unsigned char>(cur[i] - ((cur[i - bpp] + prev[i]) >> 1));
            }
            break;
        default:  // PNG_FILTER_PAETH; with no left neighbour the predictor is the byte above
            for (size_t i = 0; i < bpp; i++) {
                out[i] = static_cast<unsigned char>(cur[i] - prev[i]);
            }
            for (size_t i = bpp; i < n; i++) {
                // In 16-bit lanes: every value fits, and twice as many fit in a vector.
                const int16_t a = cur[i - bpp];
                const int16_t b = prev[i];
                const int16_t c = prev[i - bpp];
                const int16_t db = static_cast<int16_t>(b - c);
                const int16_t da = static_cast<int16_t>(a - c);
                const int16_t pa = static_cast<int16_t>(db < 0 ? -db : db);  // |p - a|
                const int16_t pb = static_cast<int16_t>(da < 0 ? -da : da);  // |p - b|
                const int16_t sum = static_cast<int16_t>(da + db);
                const int16_t pc = static_cast<int16_t>(sum < 0 ? -sum : sum);  // |p - c|
                const int16_t pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                out[i] = static_cast<unsigned char>(cur[i] - pred);
            }
            break;
    }
}

// The filtering (and, split, the deflating) of one image, shared by the threads that take its
// pieces in turn.
struct png_filter_job {
    const uint32_t *pixels;
    uint32_t width;
    uint32_t height;
    unsigned channels;
    png_filter_rule rule;
    unsigned char *filtered;  // height rows of 1 + width * channels bytes
    // With split deflate: each piece's raw deflate stream at piece * capacity in streams, its
    // length in stream_sizes; every piece but the last ends in an empty stored block instead
    // of a final block, so the pieces join into one stream.
    int level;
    unsigned char *streams;
    size_t capacity;
    size_t *stream_sizes;
    std::atomic<uint32_t> next_piece;
    std::atomic<bool> split_failed;
};

void png_filter_pieces(png_filter_job *job) {
    const size_t n = size_t{job->width} * job->channels;
    const size_t candidates = job->rule == PNG_FILTER_MIN_SUM ? 4 : 0;
    // The row above, this row, and the four filtered candidates other than "none".
    std::unique_ptr<unsigned char, png_malloc_deleter> scratch(
        static_cast<unsigned char *>(std::malloc(n * (2 + candidates))));
    std::unique_ptr<libdeflate_compressor, png_compressor_deleter> compressor;
    if (job->streams) {
        compressor.reset(libdeflate_alloc_compressor(job->level));
    }
    if (!scratch || (job->streams && !compressor)) {
        return;  // the pieces are left to the other threads
    }
    unsigned char *prev = scratch.get();
    unsigned char *cur = prev + n;
    unsigned char *trial = cur + n;
    const uint32_t pieces = (job->height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;
    for (uint32_t piece = job->next_piece++; piece < pieces; piece = job->next_piece++) {
        const uint32_t y0 = piece * PNG_PIECE_ROWS;
        const uint32_t y1 = std::min(job->height, y0 + PNG_PIECE_ROWS);
        if (y0 == 0) {
            std::memset(prev, 0, n);
        } else {
            png_pack_row(job->pixels + size_t{y0 - 1} * job->width, job->width, job->channels,
                         prev);
        }
        for (uint32_t y = y0; y < y1; y++) {
            png_pack_row(job->pixels + size_t{y} * job->width, job->width, job->channels, cur);
            unsigned char *out = job->filtered + size_t{y} * (n + 1);
            if (job->rule != PNG_FILTER_MIN_SUM) {
                out[0] = job->rule;
                png_filter_row(job->rule, cur, prev, n, job->channels, out + 1);
            } else {
                unsigned best = PNG_FILTER_NONE;
                uint64_t best_cost = png_row_cost(cur, n);
                for (unsigned t = PNG_FILTER_SUB; t <= PNG_FILTER_PAETH; t++) {
                    unsigned char *row = trial + (t - 1) * n;
                    png_filter_row(t, cur, prev, n, job->channels, row);
                    const uint64_t cost = png_row_cost(row, n);
                    if (cost < best_cost) {
                        best = t;
                        best_cost = cost;
                    }
                }
                out[0] = static_cast<unsigned char>(best);
                std::memcpy(out + 1, best == PNG_FILTER_NONE ? cur : trial + (best - 1) * n, n);
            }
            std::swap(prev, cur);
        }
        if (job->streams) {
            unsigned char *stream = job->streams + piece * job->capacity;
            size_t size =
                libdeflate_deflate_compress(compressor.get(), job->filtered + size_t{y0} * (n + 1),
                                            size_t{y1 - y0} * (n + 1), stream, job->capacity - 5);
            if (size != 0 && piece + 1 < pieces) {
                size = deflate_join_continue(stream, size, size_t{y1 - y0} * (n + 1));
            }
            job->stream_sizes[piece] = size;
            if (size == 0) {
                job->split_failed = true;
            }
        }
    }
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

// Filters every row, on the calling thread and up to threads - 1 more. A thread the system
// cannot start, or that cannot get its scratch memory, leaves its share to the others (the
// pieces are fixed, so the bytes stay the same). False when no thread could take the pieces
// that were left.
bool png_filter_image(png_filter_job *job, unsigned threads) {
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; i++) {
        try {
            helpers.emplace_back(png_filter_pieces, job);
        } catch (const std::system_error &) {
            break;
        }
    }
    png_filter_pieces(job);
    for (std::thread &t : helpers) {
        t.join();
    }
    const uint32_t pieces = (job->height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;
    return job->next_piece.load() >= pieces;
}

// An image's filtered rows and, with split deflate, each piece's stream, as the framing
// takes them.
struct png_filtered {
    std::unique_ptr<unsigned char, png_malloc_deleter> rows;  // 1 + width * channels a row
    size_t size;                                              // bytes of rows
    unsigned channels;                                        // 3 when opaque, else 4
    uint32_t pieces;
    // Whether the pieces were deflated apart: piece i's stream at i * capacity in streams,
    // stream_sizes[i] bytes long, ready to be joined.
    bool split;
    std::unique_ptr<unsigned char, png_malloc_deleter> streams;
    std::unique_ptr<size_t, png_malloc_deleter> stream_sizes;
    size_t capacity;
};

// Filters every row of the image into *f (and, with split deflate and more than one piece,
// deflates each piece). PNG_ENCODE_OK, else PNG_ENCODE_BAD_SIZE or PNG_ENCODE_NO_MEMORY.
int png_filter_all(const uint32_t *pixels, uint32_t width, uint32_t height,
                   png_encode_settings settings, png_filtered *f) {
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
    f->pieces = (height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;

    png_filter_job job = {.pixels = pixels,
                          .width = width,
                          .height = height,
                          .channels = f->channels,
                          .rule = settings.filter,
                          .filtered = f->rows.get(),
                          .level = settings.level,
                          .streams = nullptr,
                          .capacity = 0,
                          .stream_sizes = nullptr,
                          .next_piece = {0},
                          .split_failed = {false}};
    if (settings.split && f->pieces > 1) {
        // Room for a whole piece's bound and the five bytes of the joining stored block.
        const size_t piece_bytes = size_t{PNG_PIECE_ROWS} * (size_t{width} * f->channels + 1);
        job.capacity = libdeflate_deflate_compress_bound(nullptr, piece_bytes) + 5;
        size_t total = 0;
        if (__builtin_mul_overflow(job.capacity, size_t{f->pieces}, &total)) {
            return PNG_ENCODE_BAD_SIZE;
        }
        f->streams.reset(static_cast<unsigned char *>(std::malloc(total)));
        f->stream_sizes.reset(static_cast<size_t *>(std::malloc(sizeof(size_t) * f->pieces)));
        if (!f->streams || !f->stream_sizes) {
            return PNG_ENCODE_NO_MEMORY;
        }
        job.streams = f->streams.get();
        job.stream_sizes = f->stream_sizes.get();
    }
    unsigned threads = settings.threads != 0 ? settings.threads : png_processor_count();
    threads = std::min({threads, PNG_MAX_THREADS, f->pieces});
    if (!png_filter_image(&job, threads)) {
        return PNG_ENCODE_NO_MEMORY;
    }
    // A piece stream the strict inflate refuses (never seen) falls back to one stream.
    f->split = job.streams && !job.split_failed;
    f->capacity = job.capacity;
    return PNG_ENCODE_OK;
}

// Writes the zlib stream of the joined pieces at z: the header, the pieces' streams one after
// another, and the Adler-32 of all the rows. Returns its length.
size_t png_zlib_join(const png_filtered &f, int level, unsigned char *z) {
    // Deflate with a 32 KiB window, the level class libdeflate would give, and the check bits
    // that make the pair a multiple of 31.
    const unsigned level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned header = 0x7800u | level_class << 6;
    z[0] = 0x78;
    z[1] = static_cast<unsigned char>((header + 31 - header % 31) & 0xff);
    size_t stream = 2;
    for (uint32_t i = 0; i < f.pieces; i++) {
        std::memcpy(z + stream, f.streams.get() + i * f.capacity, f.stream_sizes.get()[i]);
        stream += f.stream_sizes.get()[i];
    }
    png_put_u32(z + stream, libdeflate_adler32(1, f.rows.get(), f.size));
    return stream + 4;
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
    png_filtered f = {};
    const int filtered = png_filter_all(pixels, width, height, settings, &f);
    if (filtered != PNG_ENCODE_OK) {
        return filtered;
    }

    std::unique_ptr<libdeflate_compressor, png_compressor_deleter> compressor;
    size_t bound = 0;
    if (f.split) {
        bound = 2 + 4;  // zlib header and Adler-32 around the joined pieces
        for (uint32_t i = 0; i < f.pieces; i++) {
            bound += f.stream_sizes.get()[i];
        }
    } else {
        compressor.reset(libdeflate_alloc_compressor(settings.level));
        if (!compressor) {
            return PNG_ENCODE_NO_MEMORY;
        }
        bound = libdeflate_zlib_compress_bound(compressor.get(), f.size);
    }
    // Signature, IHDR, the IDAT's length and type, the stream, its CRC, IEND.
    constexpr size_t head = sizeof PNG_SIGNATURE + 12 + PNG_IHDR_SIZE + 8;
    size_t capacity = 0;
    if (__builtin_add_overflow(bound, head + 4 + 12, &capacity)) {
        return PNG_ENCODE_BAD_SIZE;
    }
    png_bytes file = {std::unique_ptr<unsigned char[], png_free_bytes>(
                          static_cast<unsigned char *>(std::malloc(capacity))),
                      0};
    if (!file.data) {
        return PNG_ENCODE_NO_MEMORY;
    }
    unsigned char *p = png_put_head(file.data.get(), width, height, f.channels);
    std::memcpy(p + 4, "IDAT", 4);
    const size_t stream =
        f.split ? png_zlib_join(f, settings.level, p + 8)
                : libdeflate_zlib_compress(compressor.get(), f.rows.get(), f.size, p + 8, bound);
    if (stream == 0 || stream > PNG_MAX_CHUNK) {
        return PNG_ENCODE_TOO_LARGE;
    }
    p = png_close_chunk(p, stream);
    std::memcpy(p + 4, "IEND", 4);
    p = png_close_chunk(p, 0);

    file.size = static_cast<size_t>(p - file.data.get());
    *out = std::move(file);
    return PNG_ENCODE_OK;
}
