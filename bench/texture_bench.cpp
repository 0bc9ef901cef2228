// Reading and decoding the two texture images, each on its own, on the calling thread: the
// bounded read of the file, the fast path alone, LodePNG alone, and the decode the loader
// uses (png_decode_rgba); the image's zlib stream alone inflated by the strict inflate and by
// libdeflate, the yardstick; and texture_load of both images in the program's order, the whole
// cost of the textures in a run.
//
// Run from the folder that holds textures/ (the project root).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <lodepng.h>

#include "image/deflate.h"
#include "image/png_decode.h"
#include "image/png_format.h"
#include "image/png_read.h"
#include "shading/texture.h"

namespace {

const char *const IMAGES[2] = {"textures/grass.png", "textures/mercator.png"};

std::vector<unsigned char> bench_file(const char *path, benchmark::State &state) {
    std::vector<unsigned char> bytes;
    if (png_read_file(path, &bytes) != 0) {
        state.SkipWithError("cannot read the image (run from the project root)");
    }
    return bytes;
}

void bench_read(benchmark::State &state, int image) {
    const char *path = IMAGES[image];
    std::vector<unsigned char> bytes;
    for (auto _ : state) {
        if (png_read_file(path, &bytes) != 0) {
            state.SkipWithError("cannot read the image (run from the project root)");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
}

// The three decodes: 0 the fast path alone, 1 LodePNG alone, 2 the decode of record.
void bench_decode(benchmark::State &state, int image, int way) {
    const std::vector<unsigned char> png = bench_file(IMAGES[image], state);
    for (auto _ : state) {
        unsigned char *rgba = nullptr;
        unsigned w = 0;
        unsigned h = 0;
        bool ok = false;
        if (way == 0) {
            ok = png_decode_fast(png.data(), png.size(), &rgba, &w, &h);
        } else if (way == 1) {
            ok = lodepng_decode32(&rgba, &w, &h, png.data(), png.size()) == 0;
        } else {
            ok = png_decode_rgba(png.data(), png.size(), &rgba, &w, &h) == 0;
        }
        if (!ok) {
            state.SkipWithError("the image did not decode this way");
            break;
        }
        benchmark::DoNotOptimize(rgba);
        std::free(rgba);
    }
}

// The image's zlib stream (its image data chunks joined) and the size of its scanlines, for an
// 8-bit image that is not interlaced; an empty stream otherwise.
std::vector<unsigned char> bench_zlib_stream(const std::vector<unsigned char> &png, size_t *raw) {
    std::vector<unsigned char> zlib;
    if (png.size() < PNG_HEAD_SIZE || png[24] != 8 || png[28] != 0) {
        return zlib;
    }
    const size_t channels = png_channels(png[25]);
    *raw = size_t{png_be32(png.data() + 20)} * (png_be32(png.data() + 16) * channels + 1);
    for (size_t at = PNG_HEAD_SIZE; at + 12 <= png.size();) {
        const size_t length = png_be32(png.data() + at);
        if (std::memcmp(png.data() + at + 4, "IDAT", 4) == 0) {
            zlib.insert(zlib.end(), png.begin() + at + 8, png.begin() + at + 8 + length);
        }
        at += 12 + length;
    }
    return zlib;
}

// The image's zlib stream alone: 0 the strict inflate (of the deflate stream within), 1
// libdeflate's zlib decompression, with its Adler-32.
void bench_inflate(benchmark::State &state, int image, int way) {
    const std::vector<unsigned char> png = bench_file(IMAGES[image], state);
    size_t raw = 0;
    const std::vector<unsigned char> zlib = bench_zlib_stream(png, &raw);
    std::vector<unsigned char> out(raw);
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    for (auto _ : state) {
        const bool ok =
            zlib.size() >= 6 &&
            (way == 0 ? deflate_inflate_strict(zlib.data() + 2, zlib.size() - 6, out.data(), raw)
                      : libdeflate_zlib_decompress(d, zlib.data(), zlib.size(), out.data(), raw,
                                                   nullptr) == LIBDEFLATE_SUCCESS);
        if (!ok) {
            state.SkipWithError("the image's stream did not inflate this way");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    libdeflate_free_decompressor(d);
}

void bench_load_both(benchmark::State &state) {
    // texture_load writes its INFO lines to standard error: sent to /dev/null meanwhile.
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    bool ok = true;
    for (auto _ : state) {
        texture a = texture_load(IMAGES[0]);
        texture b = texture_load(IMAGES[1]);
        ok = ok && a.pixels != nullptr && b.pixels != nullptr;
        texture_free(&a);
        texture_free(&b);
    }
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(null);
    if (!ok) {
        state.SkipWithError("cannot load the images (run from the project root)");
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *const image_names[2] = {"grass", "mercator"};
    const char *const way_names[3] = {"fast", "lodepng", "loader"};
    for (int image = 0; image < 2; image++) {
        benchmark::RegisterBenchmark((std::string("read/") + image_names[image]).c_str(),
                                     bench_read, image)
            ->Unit(benchmark::kMillisecond);
    }
    for (int image = 0; image < 2; image++) {
        for (int way = 0; way < 3; way++) {
            const std::string name =
                std::string("decode/") + image_names[image] + "/" + way_names[way];
            benchmark::RegisterBenchmark(name.c_str(), bench_decode, image, way)
                ->Unit(benchmark::kMillisecond);
        }
    }
    const char *const inflate_names[2] = {"strict", "libdeflate"};
    for (int image = 0; image < 2; image++) {
        for (int way = 0; way < 2; way++) {
            const std::string name =
                std::string("inflate/") + image_names[image] + "/" + inflate_names[way];
            benchmark::RegisterBenchmark(name.c_str(), bench_inflate, image, way)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RegisterBenchmark("texture_load/both", bench_load_both)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
