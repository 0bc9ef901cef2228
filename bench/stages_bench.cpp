// The stages of a run around the render, each alone, on the program's own picture: building the
// search structure, encoding the picture (the programs' settings on every processor and on one
// thread, with the pieces deflated side by side and as one stream, LodePNG's default encoding
// for comparison, and a sweep over the deflate levels and filter rules, one stream on one
// thread, behind the choice of settings), and writing the file (encoding included).
//
// Counters: "bytes" is the encoded file's size, "vs_lodepng" that size over LodePNG's default
// encoding of the same pixels.
//
// Run from the folder that holds textures/ (the project root).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <lodepng.h>

#include "bench_program.h"
#include "geometry/accel.h"
#include "image/png_write.h"
#include "render/output.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"

namespace {

struct stages_context {
    scene s;
    std::vector<uint32_t> picture;  // the program's picture, rendered once
    size_t lodepng_bytes;           // LodePNG's default encoding of it
};

stages_context stages;

void stages_size_counters(benchmark::State &state, size_t bytes) {
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["vs_lodepng"] =
        static_cast<double>(bytes) / static_cast<double>(stages.lodepng_bytes);
}

void stages_accel_build(benchmark::State &state) {
    for (auto _ : state) {
        scene_accel *a = scene_accel_build(stages.s.objects, stages.s.object_count);
        benchmark::DoNotOptimize(a);
        scene_accel_free(a);
    }
}

void stages_png_encode(benchmark::State &state, png_encode_settings settings) {
    png_bytes png = {};
    for (auto _ : state) {
        if (png_encode(stages.picture.data(), OUTPUT_WIDTH, OUTPUT_HEIGHT, &png, settings) !=
            PNG_ENCODE_OK) {
            state.SkipWithError("the picture could not be encoded");
            return;
        }
    }
    stages_size_counters(state, png.size);
}

size_t stages_lodepng_encode() {
    unsigned char *png = nullptr;
    size_t size = 0;
    const unsigned error = lodepng_encode32(
        &png, &size, reinterpret_cast<const unsigned char *>(stages.picture.data()), OUTPUT_WIDTH,
        OUTPUT_HEIGHT);
    std::free(png);
    return error == 0 ? size : 0;
}

void stages_lodepng(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(stages_lodepng_encode());
    }
    stages_size_counters(state, stages.lodepng_bytes);
}

// output_write_png as the program calls it: encode, temporary file, fsync, rename.
void stages_png_write(benchmark::State &state) {
    const std::string path = std::string("/tmp/raytrace_stages_bench_") + BENCH_PROGRAM + ".png";
    for (auto _ : state) {
        if (output_write_png(path.c_str(), stages.picture.data(), OUTPUT_WIDTH, OUTPUT_HEIGHT) !=
            0) {
            state.SkipWithError("the picture could not be written");
            return;
        }
    }
    std::remove(path.c_str());
}

const char *stages_filter_name(png_filter_rule f) {
    static const char *const names[] = {"none", "sub", "up", "average", "paeth", "min_sum"};
    return names[f];
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!bench_scene_make(&stages.s)) {
        return 1;
    }
    stages.picture.assign(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT, 0xffffffffu);
    render_parallel(&stages.s, stages.picture.data());
    stages.lodepng_bytes = stages_lodepng_encode();

    const std::string prefix = std::string(BENCH_PROGRAM) + "/";
    benchmark::RegisterBenchmark((prefix + "accel_build").c_str(), stages_accel_build)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "png_encode").c_str(), stages_png_encode,
                                 PNG_ENCODE_DEFAULT)
        ->Unit(benchmark::kMillisecond);
    png_encode_settings one_thread = PNG_ENCODE_DEFAULT;
    one_thread.threads = 1;
    benchmark::RegisterBenchmark((prefix + "png_encode/1thread").c_str(), stages_png_encode,
                                 one_thread)
        ->Unit(benchmark::kMillisecond);
    png_encode_settings whole = PNG_ENCODE_DEFAULT;
    whole.split = false;
    benchmark::RegisterBenchmark((prefix + "png_encode/one_stream").c_str(), stages_png_encode,
                                 whole)
        ->Unit(benchmark::kMillisecond);
    whole.threads = 1;
    benchmark::RegisterBenchmark((prefix + "png_encode/one_stream/1thread").c_str(),
                                 stages_png_encode, whole)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "lodepng_encode").c_str(), stages_lodepng)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "png_write").c_str(), stages_png_write)
        ->Unit(benchmark::kMillisecond);
    for (int level = 0; level <= 12; level++) {
        for (int f = PNG_FILTER_NONE; f <= PNG_FILTER_MIN_SUM; f++) {
            const png_encode_settings settings = {level, static_cast<png_filter_rule>(f), 1, false,
                                                  false};
            const std::string name = prefix + "png_encode_sweep/level" + std::to_string(level) +
                                     "/" + stages_filter_name(settings.filter);
            benchmark::RegisterBenchmark(name.c_str(), stages_png_encode, settings)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bench_scene_free(&stages.s);
    return 0;
}
