// The fast decode of an image whose row holds more than 2^32 bytes of RGBA, whole: a test that
// needs gigabytes, in a program of its own that ctest runs alone.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <lodepng.h>
#include <zlib.h>

#include "image/png_decode.h"
#include "support/files.h"
#include "support/png_chunks.h"

namespace {

// Memory the system could give this process now, in bytes (0 when it does not say).
uint64_t memory_available() {
#ifdef _WIN32
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
#else
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") {
            return kib * 1024;
        }
    }
    return 0;
#endif
}

// A one-row 8-bit grey image 2^30 + 1 pixels wide, all 0 but the last pixel, 200: the fast
// path takes it and gives LodePNG's pixels. Both decoders are compared with the file's pixels,
// one after the other, so that the test needs the memory of one decode at a time (5.3 GB at
// the most, LodePNG's: the scanlines twice beside the RGBA). It runs alone (RUN_SERIAL), and
// skips unless 8 GiB are free, and under an emulator.
TEST(PngDecodeFastLarge, RowWiderThan2To30DecodesLikeLodePng) {
#if defined(RAYTRACE_TESTS_EMULATED)
    GTEST_SKIP() << "built to run under an emulator, where decoding gigabytes takes more than "
                    "ten minutes: the native builds run it";
#endif
    constexpr uint64_t NEEDED = uint64_t{8} << 30;
    const uint64_t available = memory_available();
    if (available < NEEDED) {
        GTEST_SKIP() << "needs " << (NEEDED >> 20) << " MiB of free memory, the system has "
                     << (available >> 20) << " MiB";
    }
    constexpr uint32_t W = (uint32_t{1} << 30) + 1;
    const auto start = std::chrono::steady_clock::now();
    // The scanline (a filter byte of 0, W samples: 2^30 zeros, then 0 and 200) as a raw
    // deflate stream of pieces: a MiB of zeros deflated once, ending in a full flush (byte
    // aligned, nothing referred to across it), repeated 1024 times, and the last two bytes in
    // a final block of their own.
    bytes stream;
    uLong adler = adler32(0, nullptr, 0);
    {
        const auto deflated = [](const bytes &raw, int flush) {
            z_stream z = {};
            EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
            bytes out(raw.size() + 1024);
            z.next_in = const_cast<unsigned char *>(raw.data());
            z.avail_in = static_cast<uInt>(raw.size());
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            EXPECT_EQ(::deflate(&z, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
            EXPECT_NE(z.avail_out, 0u);
            out.resize(z.total_out);
            deflateEnd(&z);
            return out;
        };
        const bytes zeros(1 << 20, 0);
        const bytes piece = deflated(zeros, Z_FULL_FLUSH);
        for (int i = 0; i < 1024; i++) {
            stream.insert(stream.end(), piece.begin(), piece.end());
            adler = adler32(adler, zeros.data(), static_cast<uInt>(zeros.size()));
        }
        const bytes last = {0, 200};
        const bytes end = deflated(last, Z_FINISH);
        stream.insert(stream.end(), end.begin(), end.end());
        adler = adler32(adler, last.data(), static_cast<uInt>(last.size()));
    }
    const bytes png = png_grey_row(W, stream, static_cast<uint32_t>(adler));
    // The decoder's pixels against the file's: one pass, the first and the count of pixels
    // that differ.
    const auto check = [&](const char *decoder, unsigned char *rgba, unsigned w, unsigned h) {
        SCOPED_TRACE(decoder);
        ASSERT_NE(rgba, nullptr);
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, 1u);
        // Block by block against a block of black pixels, then the last pixel.
        constexpr uint64_t BLOCK = uint64_t{1} << 16;
        bytes black(BLOCK * 4, 0);
        for (uint64_t x = 0; x < BLOCK; x++) {
            black[x * 4 + 3] = 255;
        }
        uint64_t wrong_blocks = 0;
        uint64_t first = 0;
        for (uint64_t x = 0; x + 1 < W; x += BLOCK) {
            const uint64_t n = std::min(BLOCK, W - 1 - x);
            if (std::memcmp(rgba + x * 4, black.data(), n * 4) != 0) {
                first = wrong_blocks == 0 ? x : first;
                wrong_blocks++;
            }
        }
        EXPECT_EQ(wrong_blocks, 0u)
            << "blocks of " << BLOCK << " pixels differ from pixel " << first << " on";
        EXPECT_EQ(bytes(rgba + (uint64_t{W} - 1) * 4, rgba + uint64_t{W} * 4),
                  (bytes{200, 200, 200, 255}));
        std::free(rgba);
    };
    unsigned char *rgba = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    ASSERT_TRUE(png_decode_fast(png.data(), png.size(), &rgba, &w, &h));
    check("the fast path", rgba, w, h);
    rgba = nullptr;
    ASSERT_EQ(lodepng_decode32(&rgba, &w, &h, png.data(), png.size()), 0u);
    check("LodePNG", rgba, w, h);
    std::printf("a %zu-byte file of %u x 1 pixels made and decoded twice in %.1f s\n", png.size(),
                W, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
