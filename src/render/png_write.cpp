#include "render/png_write.h"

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

#include "render/pages.h"
#include "shading/deflate.h"

namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t PNG_IHDR_SIZE = 13;
constexpr uint32_t PNG_MAX_DIMENSION = 0x7fffffffu;
constexpr size_t PNG_MAX_CHUNK = 0x7fffffffu;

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

// Turns a complete raw deflate stream of raw bytes into one that continues: clears the final
// block's BFINAL bit and appends an empty stored block (BFINAL 0, type 0, zero bits to the
// byte boundary, LEN 0, NLEN 0xffff), which leaves the stream byte-aligned. bytes has room for
// 5 more; the stream is inflated into scratch (raw + 8 bytes) to find its final block.
// Returns the new length, or 0 when the stream is not in the form the inflate accepts.
size_t png_continue_stream(unsigned char *bytes, size_t size, size_t raw, unsigned char *scratch) {
    deflate_final_block final = {};
    if (!deflate_inflate_strict(bytes, size, scratch, raw, &final, true)) {
        return 0;
    }
    const size_t header = final.header;
    const size_t end = final.end;
    bytes[header >> 3] &= static_cast<unsigned char>(~(1u << (header & 7)));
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

void png_filter_pieces(png_filter_job *job) {
    const size_t n = size_t{job->width} * job->channels;
    const size_t candidates = job->rule == PNG_FILTER_MIN_SUM ? 4 : 0;
    // The row above, this row, and the four filtered candidates other than "none".
    std::unique_ptr<unsigned char, png_malloc_deleter> scratch(
        static_cast<unsigned char *>(std::malloc(n * (2 + candidates))));
    std::unique_ptr<libdeflate_compressor, png_compressor_deleter> compressor;
    // With split deflate: a piece's rows inflated again, where the stream's final block is
    // found.
    std::unique_ptr<unsigned char, png_malloc_deleter> inflated;
    if (job->streams) {
        compressor.reset(libdeflate_alloc_compressor(job->level));
        inflated.reset(static_cast<unsigned char *>(std::malloc(PNG_PIECE_ROWS * (n + 1) + 8)));
    }
    if (!scratch || (job->streams && (!compressor || !inflated))) {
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
                size = png_continue_stream(stream, size, size_t{y1 - y0} * (n + 1), inflated.get());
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
    // Sized for four channels before any pixel is read, so that a picture too large to hold
    // fails here; an opaque picture uses the first three quarters.
    size_t row_bytes = 0;
    size_t filtered_size = 0;
    if (__builtin_mul_overflow(size_t{width}, size_t{4}, &row_bytes) ||
        __builtin_add_overflow(row_bytes, 1, &row_bytes) ||
        __builtin_mul_overflow(row_bytes, height, &filtered_size)) {
        return PNG_ENCODE_BAD_SIZE;
    }
    std::unique_ptr<unsigned char, png_malloc_deleter> filtered(
        static_cast<unsigned char *>(pages_alloc(filtered_size)));
    if (!filtered) {
        return PNG_ENCODE_NO_MEMORY;
    }
    const unsigned channels = png_is_opaque(pixels, size_t{width} * height) ? 3 : 4;
    filtered_size = (size_t{width} * channels + 1) * height;

    const uint32_t pieces = (height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS;
    png_filter_job job = {
        pixels,  width, height,  channels, settings.filter, filtered.get(), settings.level,
        nullptr, 0,     nullptr, {0},      {false}};
    std::unique_ptr<unsigned char, png_malloc_deleter> streams;
    std::unique_ptr<size_t, png_malloc_deleter> stream_sizes;
    if (settings.split && pieces > 1) {
        // Room for a whole piece's bound and the five bytes of the joining stored block.
        const size_t piece_bytes = size_t{PNG_PIECE_ROWS} * (size_t{width} * channels + 1);
        job.capacity = libdeflate_deflate_compress_bound(nullptr, piece_bytes) + 5;
        size_t total = 0;
        if (__builtin_mul_overflow(job.capacity, size_t{pieces}, &total)) {
            return PNG_ENCODE_BAD_SIZE;
        }
        streams.reset(static_cast<unsigned char *>(std::malloc(total)));
        stream_sizes.reset(static_cast<size_t *>(std::malloc(sizeof(size_t) * pieces)));
        if (!streams || !stream_sizes) {
            return PNG_ENCODE_NO_MEMORY;
        }
        job.streams = streams.get();
        job.stream_sizes = stream_sizes.get();
    }
    unsigned threads = settings.threads != 0 ? settings.threads : png_processor_count();
    threads = std::min({threads, PNG_MAX_THREADS, pieces});
    if (!png_filter_image(&job, threads)) {
        return PNG_ENCODE_NO_MEMORY;
    }
    // A piece stream the strict inflate refuses (never seen) falls back to one stream.
    const bool split = job.streams && !job.split_failed;

    std::unique_ptr<libdeflate_compressor, png_compressor_deleter> compressor;
    size_t bound = 0;
    if (split) {
        bound = 2 + 4;  // zlib header and Adler-32 around the joined pieces
        for (uint32_t i = 0; i < pieces; i++) {
            bound += job.stream_sizes[i];
        }
    } else {
        compressor.reset(libdeflate_alloc_compressor(settings.level));
        if (!compressor) {
            return PNG_ENCODE_NO_MEMORY;
        }
        bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_size);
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
    unsigned char *p = file.data.get();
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
    p = png_close_chunk(p, PNG_IHDR_SIZE);

    std::memcpy(p + 4, "IDAT", 4);
    size_t stream = 0;
    if (split) {
        // zlib header: deflate with a 32 KiB window, the level class libdeflate would give,
        // and the check bits that make the pair a multiple of 31.
        unsigned char *z = p + 8;
        const unsigned level_class = settings.level < 2    ? 0
                                     : settings.level < 6  ? 1
                                     : settings.level == 6 ? 2
                                                           : 3;
        const unsigned header = 0x7800u | level_class << 6;
        z[0] = 0x78;
        z[1] = static_cast<unsigned char>((header + 31 - header % 31) & 0xff);
        stream = 2;
        for (uint32_t i = 0; i < pieces; i++) {
            std::memcpy(z + stream, job.streams + i * job.capacity, job.stream_sizes[i]);
            stream += job.stream_sizes[i];
        }
        png_put_u32(z + stream, libdeflate_adler32(1, filtered.get(), filtered_size));
        stream += 4;
    } else {
        stream =
            libdeflate_zlib_compress(compressor.get(), filtered.get(), filtered_size, p + 8, bound);
    }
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
