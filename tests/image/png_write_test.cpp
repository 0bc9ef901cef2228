// The PNG writer: every case read back by LodePNG and by the zlib-based check reader to the
// pixels it was given, under every filter rule and a few deflate levels; the filter chosen for
// each row of a few small pictures; the same bytes for every thread count; the colour type from
// the alpha bytes; the sizes it refuses; and the programs' pictures no more than 3 % larger
// than LodePNG's own encoding.
#include <gtest/gtest.h>

#include <lodepng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "image/png_write.h"
#include "png_check_reader.h"

namespace {

struct picture {
    uint32_t width;
    uint32_t height;
    std::vector<uint32_t> pixels;
};

// Deterministic noise from a 64-bit linear congruential generator (Knuth's constants).
uint32_t test_noise(uint64_t *state) {
    *state = *state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>(*state >> 32);
}

picture test_noise_picture(uint32_t w, uint32_t h, bool opaque, uint64_t seed) {
    picture p = {w, h, std::vector<uint32_t>(size_t{w} * h)};
    for (uint32_t &px : p.pixels) {
        px = test_noise(&seed) | (opaque ? 0xff000000u : 0);
    }
    return p;
}

picture test_flat_picture(uint32_t w, uint32_t h, uint32_t colour) {
    return {w, h, std::vector<uint32_t>(size_t{w} * h, colour)};
}

// Smooth ramps in every channel, with a little noise, so that every filter wins some rows
// under the minimum-sum rule (flat rows prefer none, ramps sub, up, average or Paeth).
picture test_ramp_picture(uint32_t w, uint32_t h, bool opaque) {
    picture p = {w, h, std::vector<uint32_t>(size_t{w} * h)};
    uint64_t seed = 7;
    for (uint32_t y = 0; y < h; y++) {
        for (uint32_t x = 0; x < w; x++) {
            const uint32_t band = y / 8 % 4;
            const uint32_t r = band == 0 ? x * 3 : band == 1 ? y * 5 : (x + y) * 2;
            const uint32_t g = band == 3 ? (x * y) >> 3 : x ^ y;
            const uint32_t b = test_noise(&seed) % 4 + x;
            const uint32_t a = opaque ? 255 : (x * 7 + y) & 0xff;
            p.pixels[size_t{y} * w + x] = (r & 0xff) | (g & 0xff) << 8 | (b & 0xff) << 16 | a << 24;
        }
    }
    return p;
}

// The picture as LodePNG decodes it.
picture test_load_png(const char *path) {
    unsigned char *rgba = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    const unsigned error = lodepng_decode32_file(&rgba, &w, &h, path);
    picture p = {w, h, {}};
    if (error == 0) {
        p.pixels.resize(size_t{w} * h);
        std::memcpy(p.pixels.data(), rgba, p.pixels.size() * 4);
    }
    std::free(rgba);
    return p;
}

bool test_is_opaque(const picture &p) {
    for (uint32_t px : p.pixels) {
        if (px >> 24 != 255) {
            return false;
        }
    }
    return true;
}

png_bytes test_encode(const picture &p, png_encode_settings settings) {
    png_bytes png = {};
    EXPECT_EQ(png_encode(p.pixels.data(), p.width, p.height, &png, settings), PNG_ENCODE_OK);
    return png;
}

// Decodes png with both readers and compares each result with p's pixels.
void test_expect_round_trip(const png_bytes &png, const picture &p) {
    ASSERT_NE(png.data, nullptr);
    unsigned char *rgba = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    const unsigned error = lodepng_decode32(&rgba, &w, &h, png.data.get(), png.size);
    EXPECT_EQ(error, 0u) << "LodePNG: " << lodepng_error_text(error);
    if (error == 0) {
        EXPECT_EQ(w, p.width);
        EXPECT_EQ(h, p.height);
        EXPECT_EQ(std::memcmp(rgba, p.pixels.data(), p.pixels.size() * 4), 0)
            << "LodePNG decodes other pixels";
    }
    std::free(rgba);

    const png_check_image img = png_check_read(png.data.get(), png.size);
    EXPECT_EQ(img.error, "") << "check reader";
    if (img.error.empty()) {
        EXPECT_EQ(img.width, p.width);
        EXPECT_EQ(img.height, p.height);
        EXPECT_EQ(img.colour_type, test_is_opaque(p) ? 2 : 6);
        EXPECT_EQ(std::memcmp(img.rgba.data(), p.pixels.data(), p.pixels.size() * 4), 0)
            << "the check reader decodes other pixels";
    }
}

struct encoder_case {
    const char *name;
    picture p;
};

std::vector<encoder_case> test_cases() {
    std::vector<encoder_case> cases = {
        {"1 x 1 opaque", test_flat_picture(1, 1, 0xff336699u)},
        {"1 x 1 translucent", test_flat_picture(1, 1, 0x80336699u)},
        {"width 1, noise, 3 pieces and a part",
         test_noise_picture(1, 3 * PNG_PIECE_ROWS + 5, true, 1)},
        {"height 1, noise, translucent", test_noise_picture(300, 1, false, 2)},
        {"odd width, noise, translucent", test_noise_picture(17, 9, false, 3)},
        {"odd width, ramps, opaque, height past a piece",
         test_ramp_picture(33, PNG_PIECE_ROWS + 1, true)},
        {"ramps, translucent, 2 pieces and a part",
         test_ramp_picture(101, 2 * PNG_PIECE_ROWS + 7, false)},
        {"flat colour, opaque", test_flat_picture(64, 64, 0xff204060u)},
        {"flat colour, fully transparent", test_flat_picture(40, 3, 0x00ffffffu)},
        {"noise, opaque", test_noise_picture(257, 130, true, 4)},
    };
    // An opaque picture but for its last pixel: stored with alpha.
    picture last = test_noise_picture(31, 7, true, 5);
    last.pixels.back() &= 0xfeffffffu;
    cases.push_back({"one translucent pixel, the last", last});
    // The same in pieces: the split encode takes three channels on trust until a piece, here
    // only the last, shows an alpha byte below 255.
    picture last_piece = test_noise_picture(31, 2 * PNG_PIECE_ROWS + 7, true, 6);
    last_piece.pixels.back() &= 0xfeffffffu;
    cases.push_back({"one translucent pixel, the last, in the last of 3 pieces", last_piece});
    return cases;
}

TEST(PngEncode, BothReadersGetThePixelsBack) {
    const int levels[] = {0, PNG_ENCODE_DEFAULT.level, 6, 12};
    size_t rows_by_filter[5] = {};
    for (const encoder_case &c : test_cases()) {
        for (int f = PNG_FILTER_NONE; f <= PNG_FILTER_MIN_SUM; f++) {
            std::vector<unsigned char> one_stream[4];  // each level's unsplit file
            for (int run = 0; run < 8; run++) {
                const int level = levels[run % 4];
                const bool split = run >= 4;
                SCOPED_TRACE(std::string(c.name) + ", filter rule " + std::to_string(f) +
                             ", level " + std::to_string(level) + (split ? ", split" : ""));
                png_encode_settings settings = {level, static_cast<png_filter_rule>(f), 0, split,
                                                false};
                const png_bytes png = test_encode(c.p, settings);
                test_expect_round_trip(png, c.p);
                const std::vector<unsigned char> bytes(png.data.get(), png.data.get() + png.size);
                // The rows filtered on the baseline instruction set give the same file as on
                // the one the processor offers.
                settings.baseline = true;
                const png_bytes baseline = test_encode(c.p, settings);
                EXPECT_EQ(std::vector<unsigned char>(baseline.data.get(),
                                                     baseline.data.get() + baseline.size),
                          bytes)
                    << "the baseline filters give other bytes";
                if (!split) {
                    one_stream[run % 4] = bytes;
                } else if (c.p.height > PNG_PIECE_ROWS) {
                    // Joined pieces differ from one stream; the same bytes mean a piece's
                    // stream was refused and the writer fell back to one stream.
                    EXPECT_NE(bytes, one_stream[run % 4]) << "split encode fell back to one stream";
                }
                const png_check_image img = png_check_read(png.data.get(), png.size);
                if (f == PNG_FILTER_MIN_SUM) {
                    for (int t = 0; t < 5; t++) {
                        rows_by_filter[t] += img.filter_rows[t];
                    }
                } else {
                    EXPECT_EQ(img.filter_rows[f], c.p.height)
                        << "rows not stored with the rule's filter";
                }
            }
        }
    }
    // The minimum-sum rule picked every filter somewhere, so each was checked in its context.
    for (int t = 0; t < 5; t++) {
        EXPECT_GT(rows_by_filter[t], 0u) << "filter type " << t << " never chosen";
    }
}

// The minimum-sum rule's choice for each row, pinned: its cost (the filtered bytes' magnitudes
// read as signed) and its tie rule (the lowest filter type among the cheapest) change the
// file's bytes and size but never its pixels. Among the rows: ties of none with sub and with
// up, of sub with Paeth, of up with Paeth, and rows each filter wins alone.
TEST(PngEncode, MinimumSumRuleChoosesThePinnedFilters) {
    picture stripes = test_noise_picture(8, 6, true, 12);  // black rows between rows of noise
    for (uint32_t y = 1; y < stripes.height; y += 2) {
        std::fill_n(stripes.pixels.begin() + size_t{y} * stripes.width, stripes.width, 0xff000000u);
    }
    const struct {
        const char *name;
        picture p;
        const char *filters;  // each row's filter type, the top row first
    } cases[] = {
        {"flat colour", test_flat_picture(8, 4, 0xff204060u), "1222"},
        {"noise rows between black rows", stripes, "301000"},
        {"noise", test_noise_picture(12, 6, true, 4), "304100"},
        {"ramps, translucent", test_ramp_picture(17, 16, false), "1242424444444444"},
    };
    for (const auto &c : cases) {
        for (bool baseline : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (baseline ? ", baseline filters" : ""));
            png_encode_settings settings = PNG_ENCODE_DEFAULT;
            settings.baseline = baseline;
            const png_bytes png = test_encode(c.p, settings);
            EXPECT_EQ(png_check_read(png.data.get(), png.size).filters, c.filters);
        }
    }
}

TEST(PngEncode, SameBytesForEveryThreadCount) {
    const picture pictures[] = {test_ramp_picture(203, 5 * PNG_PIECE_ROWS + 3, false),
                                test_noise_picture(64, 3 * PNG_PIECE_ROWS, true, 9)};
    for (const picture &pic : pictures) {
        for (bool split : {true, false}) {
            png_encode_settings settings = PNG_ENCODE_DEFAULT;
            settings.split = split;
            settings.threads = 1;
            const png_bytes one = test_encode(pic, settings);
            const std::string reference(reinterpret_cast<const char *>(one.data.get()), one.size);
            for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads" + (split ? ", split" : ""));
                settings.threads = threads;
                const png_bytes png = test_encode(pic, settings);
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(png.data.get()), png.size),
                          reference);
            }
        }
    }
}

// The encode in pieces, each piece encoded once its rows are in (here: the rows written just
// before, in the order given, by up to three encoders on threads of their own), gives
// png_encode's bytes: for heights that do not divide into pieces, a last piece of one row,
// one row past a piece, no pieces at all, widths of one pixel, translucent pixels (which send
// the finish to the encode whole), settings png_encode refuses, and a piece never encoded.
TEST(PngPieces, SameBytesAsTheEncodeWhole) {
    struct pieces_case {
        const char *name;
        picture p;
        png_encode_settings settings;
    };
    png_encode_settings one_stream = PNG_ENCODE_DEFAULT;
    one_stream.split = false;
    png_encode_settings level9_paeth = PNG_ENCODE_DEFAULT;
    level9_paeth.level = 9;
    level9_paeth.filter = PNG_FILTER_PAETH;
    picture last_translucent = test_noise_picture(23, 2 * PNG_PIECE_ROWS + 9, true, 13);
    last_translucent.pixels.back() &= 0xfeffffffu;
    const pieces_case cases[] = {
        {"one row", test_noise_picture(50, 1, true, 1), PNG_ENCODE_DEFAULT},
        {"one piece exactly", test_ramp_picture(40, PNG_PIECE_ROWS, true), PNG_ENCODE_DEFAULT},
        {"one row past a piece", test_ramp_picture(37, PNG_PIECE_ROWS + 1, true),
         PNG_ENCODE_DEFAULT},
        {"width 1, 3 pieces and a part", test_noise_picture(1, 3 * PNG_PIECE_ROWS + 5, true, 2),
         PNG_ENCODE_DEFAULT},
        {"pieces that divide evenly", test_noise_picture(64, 3 * PNG_PIECE_ROWS, true, 3),
         PNG_ENCODE_DEFAULT},
        {"the programs' size", test_ramp_picture(640, 400, true), PNG_ENCODE_DEFAULT},
        {"7 pieces and a part, level 9, Paeth",
         test_ramp_picture(129, 6 * PNG_PIECE_ROWS + 32, true), level9_paeth},
        {"translucent throughout", test_ramp_picture(101, 2 * PNG_PIECE_ROWS + 7, false),
         PNG_ENCODE_DEFAULT},
        {"one translucent pixel, the last", last_translucent, PNG_ENCODE_DEFAULT},
        {"one stream asked for", test_noise_picture(30, 2 * PNG_PIECE_ROWS + 1, true, 4),
         one_stream},
        {"level 13, refused",
         test_noise_picture(8, PNG_PIECE_ROWS + 8, true, 5),
         {13, PNG_FILTER_MIN_SUM, 0, true, false}},
    };
    for (const pieces_case &c : cases) {
        png_bytes whole = {};
        const int want = png_encode(c.p.pixels.data(), c.p.width, c.p.height, &whole, c.settings);
        const std::string expected(reinterpret_cast<const char *>(whole.data.get()), whole.size);
        for (unsigned encoders : {1u, 2u, 3u}) {
            // Top down, bottom up, one piece left out, and bottom up with each row filtered as
            // soon as it and the row above are in (png_pieces_filter_row) and each piece
            // deflated once its rows are filtered (png_pieces_deflate).
            for (int order = 0; order < 4; order++) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(encoders) +
                             " encoders, order " + std::to_string(order));
                // The rows arrive one by one into a white picture; each piece is encoded as
                // soon as the rows it reads are in, by the next encoder in turn.
                std::vector<uint32_t> pixels(c.p.pixels.size(), 0xffffffffu);
                png_pieces *pieces =
                    png_pieces_begin(pixels.data(), c.p.width, c.p.height, encoders, c.settings);
                const uint32_t count = png_pieces_count(pieces);
                EXPECT_EQ(count,
                          c.settings.split && c.settings.level <= 12 && c.p.height > PNG_PIECE_ROWS
                              ? (c.p.height + PNG_PIECE_ROWS - 1) / PNG_PIECE_ROWS
                              : 0u);
                const bool by_rows = order == 3 && count > 0;
                std::vector<bool> row_in(c.p.height, false);
                std::vector<bool> filtered(c.p.height, false);
                std::vector<unsigned char> scratch(png_pieces_scratch_bytes(pieces));
                std::vector<bool> encoded(count, false);
                std::vector<std::thread> threads;
                unsigned next_encoder = 0;
                for (uint32_t i = 0; i < c.p.height; i++) {
                    const uint32_t y = order == 1 || order == 3 ? c.p.height - 1 - i : i;
                    std::copy_n(c.p.pixels.begin() + size_t{y} * c.p.width, c.p.width,
                                pixels.begin() + size_t{y} * c.p.width);
                    row_in[y] = true;
                    for (uint32_t row = y; by_rows && row < std::min(y + 2, c.p.height); row++) {
                        if (row_in[row] && (row == 0 || row_in[row - 1]) && !filtered[row]) {
                            png_pieces_filter_row(pieces, row, scratch.data());
                            filtered[row] = true;
                        }
                    }
                    for (uint32_t k = 0; k < count; k++) {
                        uint32_t first = 0;
                        uint32_t end = 0;
                        png_pieces_rows(pieces, k, &first, &end);
                        EXPECT_EQ(first, k == 0 ? 0 : k * PNG_PIECE_ROWS - 1);
                        EXPECT_EQ(end, std::min(c.p.height, (k + 1) * PNG_PIECE_ROWS));
                        const bool ready =
                            by_rows ? std::all_of(filtered.begin() + k * PNG_PIECE_ROWS,
                                                  filtered.begin() + end, [](bool b) { return b; })
                                    : std::all_of(row_in.begin() + first, row_in.begin() + end,
                                                  [](bool b) { return b; });
                        if (!ready || encoded[k] || (order == 2 && k + 1 == count)) {
                            continue;
                        }
                        encoded[k] = true;
                        const unsigned e = next_encoder++ % encoders;
                        if (threads.size() < encoders) {
                            threads.emplace_back();
                        } else {
                            threads[e].join();
                        }
                        threads[e] = std::thread(by_rows ? png_pieces_deflate : png_pieces_encode,
                                                 pieces, k, e);
                    }
                }
                for (std::thread &t : threads) {
                    t.join();
                }
                png_bytes png = test_encode(test_flat_picture(1, 1, 0xff000000u),
                                            PNG_ENCODE_DEFAULT);  // replaced by the finish
                if (order == 3) {
                    // The file made with the record kept, then the record released.
                    EXPECT_EQ(png_pieces_file(pieces, pixels.data(), c.p.width, c.p.height, &png,
                                              c.settings),
                              want);
                    png_pieces_free(pieces);
                } else {
                    EXPECT_EQ(png_pieces_finish(pieces, pixels.data(), c.p.width, c.p.height, &png,
                                                c.settings),
                              want);
                }
                EXPECT_EQ(std::string(reinterpret_cast<const char *>(png.data.get()), png.size),
                          expected);
            }
        }
    }
}

// A picture abandoned half encoded is released whole (the sanitizers' leak check sees it).
TEST(PngPieces, FreedHalfEncoded) {
    const picture p = test_noise_picture(16, 3 * PNG_PIECE_ROWS, true, 8);
    png_pieces *pieces = png_pieces_begin(p.pixels.data(), p.width, p.height, 2);
    ASSERT_EQ(png_pieces_count(pieces), 3u);
    png_pieces_encode(pieces, 0, 1);
    png_pieces_free(pieces);
    png_pieces_free(nullptr);
}

// The programs' pictures, as committed in docs/images: valid, read back by both readers, and
// at most 3 % larger than LodePNG's default encoding of the same pixels.
TEST(PngEncode, ProgramPicturesWithinThreePercentOfLodePng) {
    for (const char *path :
         {"docs/images/final.png", "docs/images/preview.png", "docs/images/mesh.png"}) {
        SCOPED_TRACE(path);
        const picture p = test_load_png(path);
        ASSERT_FALSE(p.pixels.empty());
        const png_bytes png = test_encode(p, PNG_ENCODE_DEFAULT);
        test_expect_round_trip(png, p);

        unsigned char *reference = nullptr;
        size_t reference_size = 0;
        ASSERT_EQ(lodepng_encode32(&reference, &reference_size,
                                   reinterpret_cast<const unsigned char *>(p.pixels.data()),
                                   p.width, p.height),
                  0u);
        std::free(reference);
        EXPECT_LE(png.size, reference_size + reference_size * 3 / 100)
            << png.size << " bytes against LodePNG's " << reference_size;
    }
}

TEST(PngEncode, RefusedInputsLeaveNothing) {
    const uint32_t pixel = 0xffffffffu;
    const struct {
        const char *name;
        uint32_t width;
        uint32_t height;
        png_encode_settings settings;
        int error;
    } cases[] = {
        {"width 0", 0, 1, PNG_ENCODE_DEFAULT, PNG_ENCODE_BAD_SIZE},
        {"height 0", 1, 0, PNG_ENCODE_DEFAULT, PNG_ENCODE_BAD_SIZE},
        {"width above 2^31 - 1", 0x80000000u, 1, PNG_ENCODE_DEFAULT, PNG_ENCODE_BAD_SIZE},
        {"height above 2^31 - 1", 1, 0x80000000u, PNG_ENCODE_DEFAULT, PNG_ENCODE_BAD_SIZE},
        {"level -1", 1, 1, {-1, PNG_FILTER_MIN_SUM, 0, true, false}, PNG_ENCODE_BAD_SETTINGS},
        {"level 13", 1, 1, {13, PNG_FILTER_MIN_SUM, 0, true, false}, PNG_ENCODE_BAD_SETTINGS},
        {"unknown filter rule",
         1,
         1,
         {1, static_cast<png_filter_rule>(6), 0, true, false},
         PNG_ENCODE_BAD_SETTINGS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        png_bytes png = test_encode(test_flat_picture(1, 1, 0xff000000u), PNG_ENCODE_DEFAULT);
        EXPECT_EQ(png_encode(&pixel, c.width, c.height, &png, c.settings), c.error);
        EXPECT_EQ(png.data, nullptr);
        EXPECT_EQ(png.size, 0u);
    }
}

#if !defined(__SANITIZE_THREAD__)
// (2^31 - 1)^2 pixels: the buffers cannot be allocated, and no pixel is read before that.
// Not under ThreadSanitizer, whose allocator stops the process on such a request.
TEST(PngEncode, PictureTooLargeToHoldIsOutOfMemory) {
    const uint32_t pixel = 0xffffffffu;
    png_bytes png = {};
    EXPECT_EQ(png_encode(&pixel, 0x7fffffffu, 0x7fffffffu, &png), PNG_ENCODE_NO_MEMORY);
    EXPECT_EQ(png.data, nullptr);
}
#endif

}  // namespace
