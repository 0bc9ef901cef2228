// The bounded reader of texture files: it stops at the end chunk, its budget holds every
// encoding of an image's data, and where it stops early the decoder's code is the whole
// input's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

// Descriptors read and write bytes as they are: Windows' C runtime would turn line ends.
#ifndef O_BINARY
#define O_BINARY 0
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <lodepng.h>
#include <zlib.h>

#include "image/png_decode.h"
#include "image/png_format.h"
#include "image/png_read.h"
#include "support/files.h"
#include "support/png_chunks.h"

namespace {

uint32_t noise(uint32_t i) { return (i * 2654435761u ^ i >> 7) * 2246822519u >> 11; }

// How a fixture is encoded: the filter strategy, the deflate block type (0 stored, 1 fixed
// codes, 2 dynamic), whether matches are sought, and whether the samples are pure noise (else
// a gradient with some noise, where every filter has work to do).
struct encoding {
    LodePNGFilterStrategy filter = LFS_ZERO;
    unsigned btype = 2;
    bool matches = true;
    bool noisy = false;
};

// w x h pixels stored in the given format (palette images with a 16-entry palette).
bytes encode(unsigned w, unsigned h, LodePNGColorType type, unsigned depth, unsigned interlace,
             const encoding &how) {
    LodePNGState state;
    lodepng_state_init(&state);
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = depth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = depth;
    state.info_png.interlace_method = interlace;
    state.encoder.zlibsettings.btype = how.btype;
    state.encoder.zlibsettings.use_lz77 = how.matches;
    state.encoder.filter_strategy = how.filter;
    if (type == LCT_PALETTE) {
        for (unsigned i = 0; i < 16; i++) {
            lodepng_palette_add(&state.info_raw, i * 16, 255 - i * 16, i * 7, 255);
            lodepng_palette_add(&state.info_png.color, i * 16, 255 - i * 16, i * 7, 255);
        }
    }
    bytes raw(lodepng_get_raw_size(w, h, &state.info_raw));
    for (size_t i = 0; i < raw.size(); i++) {
        const uint32_t n = noise(static_cast<uint32_t>(i));
        const uint32_t v = how.noisy ? n : static_cast<uint32_t>(i % 97 * 3 + i / 211) + (n & 15);
        // 8-bit indices below 16; packed 4-bit and 2-bit ones are below 16 whatever the byte.
        raw[i] = static_cast<unsigned char>(type == LCT_PALETTE && depth == 8 ? v & 15 : v);
    }
    unsigned char *png = nullptr;
    size_t size = 0;
    EXPECT_EQ(lodepng_encode(&png, &size, raw.data(), w, h, &state), 0u);
    lodepng_state_cleanup(&state);
    bytes result(png, png + size);
    std::free(png);
    return result;
}

// The decoder's code for the input as the loader sees it: read through the bounded reader
// from memory, then decoded.
unsigned read_and_decode(const bytes &input) {
    bytes read;
    unsigned code = png_read_bounded({-1, input.data(), input.size()}, &read);
    if (code == 0) {
        unsigned char *rgba = nullptr;
        unsigned w = 0;
        unsigned h = 0;
        code = lodepng_decode32(&rgba, &w, &h, read.data(), read.size());
        std::free(rgba);
    }
    return code;
}

unsigned decode_whole(const bytes &input) {
    unsigned char *rgba = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    const unsigned code = lodepng_decode32(&rgba, &w, &h, input.data(), input.size());
    std::free(rgba);
    return code;
}

// The chunks of a file: its bytes from the signature and header up to, without, the end chunk.
bytes without_end(const bytes &png) { return bytes(png.begin(), png.end() - 12); }

const bytes END_CHUNK = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

class PngReadBounded : public TempFolder {};

// A file with junk after its end chunk, read from an open descriptor: the reader returns the
// image's bytes alone and leaves the file offset just past the end chunk.
TEST_F(PngReadBounded, StopsAtTheEndChunk) {
    const std::string path = (root / "junk-after-end.png").string();
    const bytes png = encode(5, 3, LCT_RGBA, 8, 0, {});
    bytes file = png;
    file.insert(file.end(), 100000, 0xab);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0644);
        ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
    ASSERT_GE(fd, 0);
    bytes read;
    EXPECT_EQ(png_read_bounded({fd, nullptr, file.size()}, &read), 0u);
    EXPECT_EQ(read, png);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(png.size()));
    ::close(fd);
    EXPECT_EQ(png_read_file(path.c_str(), &read), 0u);
    EXPECT_EQ(read, png);
}

// The budget without its ancillary allowance holds the image data of every form, in the
// longest encodings: stored blocks, and fixed or dynamic codes without matches, of noise.
TEST(PngReadBudget, HoldsTheLongestEncodings) {
    const struct {
        const char *name;
        unsigned w, h;
        LodePNGColorType type;
        unsigned depth, interlace;
    } cases[] = {
        {"1 x 1 RGBA", 1, 1, LCT_RGBA, 8, 0},
        {"1 x 3000 grey, 1 bit", 1, 3000, LCT_GREY, 1, 0},
        {"3000 x 1 RGB", 3000, 1, LCT_RGB, 8, 0},
        {"300 x 200 RGBA, 16 bits", 300, 200, LCT_RGBA, 16, 0},
        {"257 x 129 grey with alpha, interlaced", 257, 129, LCT_GREY_ALPHA, 8, 1},
        {"3 x 700 RGB, interlaced", 3, 700, LCT_RGB, 8, 1},
    };
    for (const auto &c : cases) {
        for (const unsigned btype : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", block type " + std::to_string(btype));
            const bytes png =
                encode(c.w, c.h, c.type, c.depth, c.interlace, {LFS_ZERO, btype, false, true});
            ASSERT_FALSE(png.empty());
            const uint64_t budget =
                png_read_budget(c.w, c.h, c.type, c.depth, c.interlace) - PNG_ANCILLARY_ALLOWANCE;
            EXPECT_LE(png.size() - PNG_HEAD_SIZE, budget);
            EXPECT_EQ(read_and_decode(png), 0u);
        }
    }
}

// An ancillary chunk that brings the chunks to exactly the budget is read and the image
// loads; one byte more is refused without being read.
TEST(PngReadBudget, RefusesOneByteMore) {
    const bytes png = encode(4, 4, LCT_RGB, 8, 0, {});
    const uint64_t budget = png_read_budget(4, 4, LCT_RGB, 8, 0);
    const size_t used = png.size() - PNG_HEAD_SIZE + 12;  // with the new chunk's frame
    for (const size_t extra : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(extra);
        bytes file = without_end(png);
        png_append_chunk(&file, "ruSt", bytes(static_cast<size_t>(budget) - used + extra, 7));
        file.insert(file.end(), END_CHUNK.begin(), END_CHUNK.end());
        EXPECT_EQ(read_and_decode(file), extra == 0 ? 0u : PNG_ERROR_TOO_LARGE);
    }
}

// Where the reader stops before the end chunk, the decoder's code is the one it gives the
// whole input.
TEST_F(PngReadBounded, EarlyStopKeepsTheWholeInputsCode) {
    const bytes png = encode(6, 6, LCT_RGBA, 8, 0, {});
    const auto with_chunk_head = [&](uint32_t length, size_t more) {
        bytes b = without_end(png);
        const unsigned char head[8] = {static_cast<unsigned char>(length >> 24),
                                       static_cast<unsigned char>(length >> 16),
                                       static_cast<unsigned char>(length >> 8),
                                       static_cast<unsigned char>(length),
                                       't',
                                       'E',
                                       'X',
                                       't'};
        b.insert(b.end(), head, head + 8);
        b.insert(b.end(), more, 0);
        return b;
    };
    bytes bad_signature = png;
    bad_signature[1] ^= 0x20;
    bytes bad_header = png;
    bad_header[20] ^= 1;  // the header's checksum no longer matches
    const struct {
        const char *name;
        bytes input;
    } cases[] = {
        {"a wrong signature", bad_signature},
        {"a wrong header checksum", bad_header},
        {"a chunk longer than the format allows, 12 bytes of it", with_chunk_head(0x80000000u, 4)},
        {"a chunk longer than the format allows, 9 bytes of it", with_chunk_head(0x80000000u, 1)},
        {"a chunk cut off by the end, 12 bytes of it", with_chunk_head(1000, 4)},
        {"a chunk cut off by the end, 16 bytes of it", with_chunk_head(1000, 8)},
        {"a chunk cut off by the end, 10 bytes of it", with_chunk_head(1000, 2)},
        {"a chunk's length cut off", bytes(png.begin(), png.end() - 10)},
        {"an unknown critical chunk, then more chunks",
         [&] {
             bytes b = without_end(png);
             png_append_chunk(&b, "QUUX", {1, 2, 3});
             png_append_chunk(&b, "tEXt", {'a', 0, 'b'});
             b.insert(b.end(), END_CHUNK.begin(), END_CHUNK.end());
             return b;
         }()},
        {"junk after the end chunk",
         [&] {
             bytes b = png;
             b.insert(b.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
             return b;
         }()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_and_decode(c.input), decode_whole(c.input));
    }
}

}  // namespace

namespace {

// The same input decoded by the decode of record and by LodePNG alone: the same code, and on
// success the same size and pixels. Returns whether the fast path took it.
bool expect_like_lodepng(const bytes &png) {
    unsigned char *fast = nullptr;
    unsigned fw = 0;
    unsigned fh = 0;
    const bool took = png_decode_fast(png.data(), png.size(), &fast, &fw, &fh);
    std::free(fast);
    unsigned char *ours = nullptr;
    unsigned char *theirs = nullptr;
    unsigned w = 0, h = 0, lw = 0, lh = 0;
    const unsigned code = png_decode_rgba(png.data(), png.size(), &ours, &w, &h);
    const unsigned lode = lodepng_decode32(&theirs, &lw, &lh, png.data(), png.size());
    EXPECT_EQ(code, lode);
    if (code == 0 && lode == 0) {
        EXPECT_EQ(w, lw);
        EXPECT_EQ(h, lh);
        EXPECT_TRUE(bytes(ours, ours + size_t{w} * h * 4) ==
                    bytes(theirs, theirs + size_t{lw} * lh * 4));
    }
    std::free(ours);
    std::free(theirs);
    return took;
}

// Every filter type (each alone, and chosen per row) on RGB and RGBA, grey and grey with
// alpha take the fast path; the other forms and any other chunk go to LodePNG; the pixels
// are LodePNG's in every case.
TEST(PngDecodeFast, FormsDecodeLikeLodePng) {
    const struct {
        const char *name;
        unsigned w, h;
        LodePNGColorType type;
        unsigned depth, interlace;
        bool noisy;  // pure noise: every tie of the Paeth predictor occurs
        bool fast;
    } forms[] = {
        {"RGB", 37, 19, LCT_RGB, 8, 0, false, true},
        {"RGBA", 37, 19, LCT_RGBA, 8, 0, false, true},
        {"RGB, noise", 64, 64, LCT_RGB, 8, 0, true, true},
        {"RGBA, noise", 64, 64, LCT_RGBA, 8, 0, true, true},
        {"RGBA 1 x 1", 1, 1, LCT_RGBA, 8, 0, false, true},
        {"RGB 1 x 9", 1, 9, LCT_RGB, 8, 0, false, true},
        {"grey", 23, 11, LCT_GREY, 8, 0, false, true},
        {"grey with alpha", 23, 11, LCT_GREY_ALPHA, 8, 0, false, true},
        {"RGBA, 16 bits", 9, 7, LCT_RGBA, 16, 0, false, false},
        {"grey, 1 bit", 30, 5, LCT_GREY, 1, 0, false, false},
        {"palette", 12, 12, LCT_PALETTE, 8, 0, false, false},
        {"palette, 4 bits", 12, 12, LCT_PALETTE, 4, 0, false, false},
        {"RGBA, interlaced", 19, 13, LCT_RGBA, 8, 1, false, false},
        {"RGB, interlaced", 19, 13, LCT_RGB, 8, 1, false, false},
    };
    const struct {
        const char *name;
        LodePNGFilterStrategy strategy;
    } filters[] = {{"none", LFS_ZERO},     {"sub", LFS_ONE},    {"up", LFS_TWO},
                   {"average", LFS_THREE}, {"Paeth", LFS_FOUR}, {"per row", LFS_MINSUM}};
    for (const auto &f : forms) {
        for (const auto &filter : filters) {
            SCOPED_TRACE(std::string(f.name) + ", filter " + filter.name);
            const bytes png =
                encode(f.w, f.h, f.type, f.depth, f.interlace, {filter.strategy, 2, true, f.noisy});
            ASSERT_FALSE(png.empty());
            EXPECT_EQ(expect_like_lodepng(png), f.fast);
        }
    }
    // The image data split over several chunks stays on the fast path; a transparency key or
    // any other chunk before the image data sends it to LodePNG.
    const bytes rgb = encode(40, 30, LCT_RGB, 8, 0, {LFS_MINSUM});
    const size_t idat = 33;
    ASSERT_EQ(bytes(rgb.begin() + idat + 4, rgb.begin() + idat + 8), (bytes{'I', 'D', 'A', 'T'}));
    const size_t length =
        rgb[idat] << 24 | rgb[idat + 1] << 16 | rgb[idat + 2] << 8 | rgb[idat + 3];
    bytes split(rgb.begin(), rgb.begin() + idat);
    for (size_t at = 0; at < length; at += 100) {
        const size_t n = std::min<size_t>(100, length - at);
        png_append_chunk(&split, "IDAT",
                         bytes(rgb.begin() + idat + 8 + at, rgb.begin() + idat + 8 + at + n));
    }
    split.insert(split.end(), END_CHUNK.begin(), END_CHUNK.end());
    EXPECT_TRUE(expect_like_lodepng(split));
    for (const auto &[type, data] : {std::pair<const char *, bytes>{"tRNS", {0, 3, 0, 4, 0, 5}},
                                     {"gAMA", {0, 0, 0xb1, 0x8f}},
                                     {"ruSt", {1, 2, 3}}}) {
        SCOPED_TRACE(type);
        bytes with(rgb.begin(), rgb.begin() + idat);
        png_append_chunk(&with, type, data);
        with.insert(with.end(), rgb.begin() + idat, rgb.end());
        EXPECT_FALSE(expect_like_lodepng(with));
    }
}

// An image's only image data chunk replaced by zlib: the signature and header kept, the
// checksums made right.
bytes with_image_data(const bytes &png, const bytes &zlib) {
    bytes b(png.begin(), png.begin() + 33);
    png_append_chunk(&b, "IDAT", zlib);
    b.insert(b.end(), END_CHUNK.begin(), END_CHUNK.end());
    return b;
}

// Images large enough to be reconstructed on a second thread while they inflate, every filter
// chosen per row, decode as LodePNG decodes them; a fault met late (a filter type past 4 in
// the last row, a stream cut short, a wrong checksum) or early (in the first row) sends the
// image to LodePNG and its code.
TEST(PngDecodeFast, LargeImagesDecodeLikeLodePng) {
    const struct {
        const char *name;
        unsigned w, h;
        LodePNGColorType type;
        unsigned channels;
    } forms[] = {
        {"RGBA", 300, 250, LCT_RGBA, 4},
        {"RGB", 400, 240, LCT_RGB, 3},
        {"grey", 640, 480, LCT_GREY, 1},
        {"grey with alpha", 400, 400, LCT_GREY_ALPHA, 2},
    };
    for (const auto &f : forms) {
        for (const bool noisy : {false, true}) {
            SCOPED_TRACE(std::string(f.name) + (noisy ? ", noise" : ""));
            const bytes png = encode(f.w, f.h, f.type, 8, 0, {LFS_MINSUM, 2, true, noisy});
            ASSERT_FALSE(png.empty());
            EXPECT_TRUE(expect_like_lodepng(png));
            // The scanlines, to be broken and deflated again.
            const size_t stride = size_t{f.w} * f.channels + 1;
            ASSERT_EQ(bytes(png.begin() + 37, png.begin() + 41), (bytes{'I', 'D', 'A', 'T'}));
            ASSERT_EQ(png.size(), 41 + size_t{png_be32(png.data() + 33)} + 16);
            const bytes zlib(png.begin() + 41, png.end() - 12 - 4);
            bytes scan(stride * f.h);
            uLongf scan_size = scan.size();
            ASSERT_EQ(uncompress(scan.data(), &scan_size, zlib.data(), zlib.size()), Z_OK);
            ASSERT_EQ(scan_size, scan.size());
            const auto deflated = [](const bytes &raw) {
                bytes z(compressBound(raw.size()));
                uLongf n = z.size();
                EXPECT_EQ(compress2(z.data(), &n, raw.data(), raw.size(), 6), Z_OK);
                z.resize(n);
                return z;
            };
            bytes last_bad = scan;
            last_bad[stride * (f.h - 1)] = 5;
            bytes first_bad = scan;
            first_bad[0] = 255;
            bytes wrong_checksum = zlib;
            wrong_checksum.back() ^= 1;
            const struct {
                const char *name;
                bytes input;
            } faults[] = {
                {"a filter type past 4 in the last row", with_image_data(png, deflated(last_bad))},
                {"a filter type past 4 in the first row",
                 with_image_data(png, deflated(first_bad))},
                {"the stream cut short",
                 with_image_data(png, bytes(zlib.begin(), zlib.begin() + zlib.size() * 3 / 4))},
                {"a wrong checksum", with_image_data(png, wrong_checksum)},
            };
            for (const auto &c : faults) {
                SCOPED_TRACE(c.name);
                EXPECT_FALSE(expect_like_lodepng(c.input));
                EXPECT_NE(decode_whole(c.input), 0u);
            }
        }
    }
}

// Zero-filled memory of the given size whose pages are only given as they are touched, so
// that a row of the widest image the format allows costs the few pages a test writes. Null
// when the system refuses it.
unsigned char *lazy_pages(size_t size) {
#ifdef _WIN32
    return static_cast<unsigned char *>(
        VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<unsigned char *>(p);
#endif
}

void lazy_pages_free(unsigned char *p, size_t size) {
#ifdef _WIN32
    (void)size;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    ::munmap(p, size);
#endif
}

// The widening to RGBA of rows as wide as the format allows (2^31 - 1 pixels, more than 2^32
// bytes of RGBA): pixels past 2^30, where four bytes a pixel pass 2^32, past 2^32 / 3, where
// an RGB row's samples do, and the last pixels of the row land where they belong, from where
// their samples are. Each pixel is widened alone and the last 64 together; the rows' pages
// are only those written.
TEST(PngDecodeFast, WidensRowsOfEveryWidthTheFormatAllows) {
    constexpr uint64_t W = PNG_MAX_DIMENSION;
    const uint64_t columns[] = {0,
                                1,
                                (uint64_t{1} << 30) - 1,
                                uint64_t{1} << 30,
                                (uint64_t{1} << 30) + 1,
                                (uint64_t{1} << 31) / 3 * 2 + 5,
                                (uint64_t{1} << 32) / 3,
                                (uint64_t{1} << 32) / 3 + 1,
                                (uint64_t{1} << 32) / 3 + 2,
                                W - 65,
                                W - 1};
    for (const unsigned channels : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(std::to_string(channels) + " samples a pixel");
        unsigned char *row = lazy_pages(W * channels);
        unsigned char *rgba = lazy_pages(W * 4);
        if (row == nullptr || rgba == nullptr) {
            if (row != nullptr) {
                lazy_pages_free(row, W * channels);
            }
            GTEST_SKIP() << "the system gives no " << W * 4
                         << " bytes of address space to be paged in as touched";
        }
        // Sample k of pixel x, different for neighbouring pixels and from 0.
        const auto sample = [](uint64_t x, unsigned k) {
            return static_cast<unsigned char>((x * 7 + k * 61) % 251 + 1);
        };
        std::vector<std::pair<uint64_t, uint64_t>> spans;
        for (const uint64_t x : columns) {
            spans.emplace_back(x, x + 1);
        }
        spans.emplace_back(W - 64, W);
        for (const auto &[x0, x1] : spans) {
            for (uint64_t x = x0; x < x1; x++) {
                for (unsigned k = 0; k < channels; k++) {
                    row[x * channels + k] = sample(x, k);
                }
            }
            png_widen_rgba(row, channels, x0, x1, rgba);
        }
        for (const auto &[x0, x1] : spans) {
            for (uint64_t x = x0; x < x1; x++) {
                const unsigned char grey = sample(x, 0);
                const unsigned char want[4] = {grey, channels >= 3 ? sample(x, 1) : grey,
                                               channels >= 3 ? sample(x, 2) : grey,
                                               channels == 4   ? sample(x, 3)
                                               : channels == 2 ? sample(x, 1)
                                                               : static_cast<unsigned char>(255)};
                EXPECT_EQ(bytes(rgba + x * 4, rgba + x * 4 + 4), bytes(want, want + 4))
                    << "pixel " << x;
            }
        }
        lazy_pages_free(row, W * channels);
        lazy_pages_free(rgba, W * 4);
    }
}

// Bits written least significant first; Huffman codes most significant bit first.
struct bit_writer {
    bytes out;
    unsigned used = 0;
    void put(uint32_t v, unsigned n, bool code = false) {
        for (unsigned i = 0; i < n; i++) {
            const unsigned bit = code ? v >> (n - 1 - i) & 1 : v >> i & 1;
            if (used == 0) {
                out.push_back(0);
            }
            out.back() |= static_cast<unsigned char>(bit << used);
            used = (used + 1) % 8;
        }
    }
};

// A one-row grey PNG of width w around a raw deflate stream whose inflated bytes are given.
bytes grey_row_png(uint32_t w, const bytes &deflate, const bytes &inflated) {
    return png_grey_row(
        w, deflate,
        static_cast<uint32_t>(adler32(1, inflated.data(), static_cast<uInt>(inflated.size()))));
}

// Deflate streams that libdeflate inflates but LodePNG refuses: the reserved length symbol 286
// (which libdeflate reads as 258) and the reserved distance symbol 30. The fast path must
// leave them to LodePNG and its code.
TEST(PngDecodeFast, LeavesReservedSymbolsToLodePng) {
    {
        SCOPED_TRACE("length symbol 286");
        bit_writer w;
        w.put(1, 1);               // final block
        w.put(1, 2);               // fixed codes
        w.put(0x30, 8, true);      // literal 0, the filter byte
        w.put(0x30 + 7, 8, true);  // literal 7
        w.put(0xc0 + 6, 8, true);  // symbol 286
        w.put(0, 5, true);         // distance 1
        w.put(0, 7, true);         // end of block
        const bytes png = grey_row_png(259, w.out, [] {
            bytes b(260, 7);
            b[0] = 0;
            return b;
        }());
        EXPECT_FALSE(expect_like_lodepng(png));
        EXPECT_NE(decode_whole(png), 0u);
    }
    {
        SCOPED_TRACE("distance symbol 30");
        constexpr uint32_t STORED = 30000;
        bit_writer w;
        w.put(0, 1);  // a stored block
        w.put(0, 2);
        w.used = 0;
        bytes inflated;
        for (const uint32_t v : {STORED & 0xffff, ~STORED & 0xffff}) {
            w.out.push_back(static_cast<unsigned char>(v));
            w.out.push_back(static_cast<unsigned char>(v >> 8));
        }
        for (uint32_t i = 0; i < STORED; i++) {
            w.out.push_back(static_cast<unsigned char>(i == 0 ? 0 : i * 7));
            inflated.push_back(w.out.back());
        }
        w.put(1, 1);  // final block, fixed codes
        w.put(1, 2);
        w.put(1, 7, true);   // symbol 257: length 3
        w.put(30, 5, true);  // distance symbol 30
        w.put(0, 13);        // its extra bits: distance 24577 as libdeflate reads it
        w.put(0, 7, true);
        for (int i = 0; i < 3; i++) {
            inflated.push_back(inflated[STORED - 24577 + i]);
        }
        const bytes png = grey_row_png(STORED + 2, w.out, inflated);
        EXPECT_FALSE(expect_like_lodepng(png));
        EXPECT_NE(decode_whole(png), 0u);
    }
}

}  // namespace
