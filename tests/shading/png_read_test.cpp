// The bounded reader of texture files: it stops at the end chunk, its budget holds every
// encoding of an image's data, and where it stops early the decoder's code is the whole
// input's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <lodepng.h>

#include "shading/png_read.h"
#include "support/files.h"

namespace {

uint32_t noise(uint32_t i) { return (i * 2654435761u ^ i >> 7) * 2246822519u >> 11; }

// w x h pixels of noise stored in the given format, encoded with the given deflate block
// type (0 stored, 1 fixed codes, 2 dynamic) and without matches, so that the image data
// come out as long as an encoder makes them.
bytes encode(unsigned w, unsigned h, LodePNGColorType type, unsigned depth, unsigned interlace,
             unsigned btype) {
    LodePNGState state;
    lodepng_state_init(&state);
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = type;
    state.info_raw.bitdepth = depth;
    state.info_png.color.colortype = type;
    state.info_png.color.bitdepth = depth;
    state.info_png.interlace_method = interlace;
    state.encoder.zlibsettings.btype = btype;
    state.encoder.zlibsettings.use_lz77 = 0;
    state.encoder.filter_strategy = LFS_ZERO;
    bytes raw((lodepng_get_raw_size(w, h, &state.info_raw)));
    for (size_t i = 0; i < raw.size(); i++) {
        raw[i] = static_cast<unsigned char>(noise(static_cast<uint32_t>(i)));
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

void append_chunk(bytes *png, const char *type, const bytes &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_chunk_create(&out, &size, static_cast<unsigned>(data.size()), type, data.data());
    png->insert(png->end(), out, out + size);
    std::free(out);
}

// The chunks of a file: its bytes from the signature and header up to, without, the end chunk.
bytes without_end(const bytes &png) { return bytes(png.begin(), png.end() - 12); }

const bytes END_CHUNK = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};

class PngReadBounded : public TempFolder {};

// A file with junk after its end chunk, read from an open descriptor: the reader returns the
// image's bytes alone and leaves the file offset just past the end chunk.
TEST_F(PngReadBounded, StopsAtTheEndChunk) {
    const std::string path = (root / "junk-after-end.png").string();
    const bytes png = encode(5, 3, LCT_RGBA, 8, 0, 2);
    bytes file = png;
    file.insert(file.end(), 100000, 0xab);
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
        ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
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
// longest encodings: stored blocks and fixed codes without matches, of noise.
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
            const bytes png = encode(c.w, c.h, c.type, c.depth, c.interlace, btype);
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
    const bytes png = encode(4, 4, LCT_RGB, 8, 0, 2);
    const uint64_t budget = png_read_budget(4, 4, LCT_RGB, 8, 0);
    const size_t used = png.size() - PNG_HEAD_SIZE + 12;  // with the new chunk's frame
    for (const size_t extra : {size_t{0}, size_t{1}}) {
        SCOPED_TRACE(extra);
        bytes file = without_end(png);
        append_chunk(&file, "ruSt", bytes(static_cast<size_t>(budget) - used + extra, 7));
        file.insert(file.end(), END_CHUNK.begin(), END_CHUNK.end());
        EXPECT_EQ(read_and_decode(file), extra == 0 ? 0u : PNG_ERROR_TOO_LARGE);
    }
}

// Where the reader stops before the end chunk, the decoder's code is the one it gives the
// whole input.
TEST_F(PngReadBounded, EarlyStopKeepsTheWholeInputsCode) {
    const bytes png = encode(6, 6, LCT_RGBA, 8, 0, 2);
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
        {"junk after the end chunk", [&] {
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
