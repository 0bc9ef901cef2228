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
// one after the other, so that the test needs the memory of one decode at a time (about 6 GB:
// LodePNG holds the scanlines twice beside the RGBA). It runs alone (RUN_SERIAL), and skips
// where the memory is not free.
TEST(PngDecodeFastLarge, RowWiderThan2To30DecodesLikeLodePng) {
    constexpr uint64_t NEEDED = uint64_t{8} << 30;
    const uint64_t available = memory_available();
    if (available < NEEDED) {
        GTEST_SKIP() << "needs " << (NEEDED >> 20) << " MiB of free memory, the system has "
                     << (available >> 20) << " MiB";
    }
    constexpr uint32_t W = (uint32_t{1} << 30) + 1;
    const auto start = std::chrono::steady_clock::now();
    // The scanline (a filter byte of 0, W samples) deflated piece by piece, as zlib's raw
    // stream, with its Adler-32.
    bytes stream;
    uLong adler = adler32(0, nullptr, 0);
    {
        z_stream z = {};
        ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        const bytes zeros(1 << 20, 0);
        bytes out(1 << 16);
        uint64_t left = uint64_t{W} + 1;
        while (left > 0) {
            const uint64_t n = std::min<uint64_t>(left, zeros.size());
            bytes piece(zeros.begin(), zeros.begin() + static_cast<ptrdiff_t>(n));
            if (n == left) {
                piece.back() = 200;
            }
            adler = adler32(adler, piece.data(), static_cast<uInt>(n));
            left -= n;
            z.next_in = piece.data();
            z.avail_in = static_cast<uInt>(n);
            int status = Z_OK;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                status = ::deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
                stream.insert(stream.end(), out.data(), z.next_out);
            } while (z.avail_out == 0 || (left == 0 && status != Z_STREAM_END));
        }
        deflateEnd(&z);
    }
    const bytes png = png_grey_row(W, stream, static_cast<uint32_t>(adler));
    // The decoder's pixels against the file's: one pass, the first and the count of pixels
    // that differ.
    const auto check = [&](const char *decoder, unsigned char *rgba, unsigned w, unsigned h) {
        SCOPED_TRACE(decoder);
        ASSERT_NE(rgba, nullptr);
        EXPECT_EQ(w, W);
        EXPECT_EQ(h, 1u);
        uint64_t wrong = 0;
        uint64_t first = 0;
        for (uint64_t x = 0; x < W; x++) {
            const unsigned char v = x + 1 == W ? 200 : 0;
            const unsigned char *p = rgba + x * 4;
            if (p[0] != v || p[1] != v || p[2] != v || p[3] != 255) {
                first = wrong == 0 ? x : first;
                wrong++;
            }
        }
        EXPECT_EQ(wrong, 0u) << "the first at pixel " << first;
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
    std::printf("a %zu-byte file of %u x 1 pixels made and decoded twice in %.1f s\n",
                png.size(), W,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace
