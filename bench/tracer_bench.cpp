// Parts of a ray's cost outside the searches, each alone, on the program's own picture, on the
// calling thread:
//
// - camera/per_sample: camera_frame_ray for every sample, one after the other;
// - camera/rows: the column offsets once, then camera_frame_rays a batch of 64 at a time, as
//   render_strip forms its primary rays;
// - colour/primary_hits: object_colour at every primary ray's nearest hit (texture sampling
//   where the object has an image), the hits found once before the benchmarks.
//
// Counters: "samples/s" is the picture's samples (or primary hits) over the measured time.
//
// Run from the folder that holds textures/ (the project root).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bench_program.h"
#include "geometry/accel.h"
#include "render/camera.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "shading/texture.h"

namespace {

struct tracer_context {
    scene s;
    camera_frame frame;
    std::vector<hit> hits;  // the nearest hit of every primary ray that meets something
};

tracer_context tracer;

double tracer_samples() {
    return static_cast<double>(tracer.frame.width) * static_cast<double>(tracer.frame.height);
}

void bench_camera_per_sample(benchmark::State &state) {
    const camera_frame &f = tracer.frame;
    for (auto _ : state) {
        for (uint32_t y = 0; y < f.height; y++) {
            for (uint32_t x = 0; x < f.width; x++) {
                benchmark::DoNotOptimize(camera_frame_ray(f, x, y));
            }
        }
    }
    state.counters["samples/s"] =
        benchmark::Counter(tracer_samples(), benchmark::Counter::kIsIterationInvariantRate);
}

void bench_camera_rows(benchmark::State &state) {
    const camera_frame &f = tracer.frame;
    constexpr uint32_t batch_size = 64;
    ray rays[batch_size];
    for (auto _ : state) {
        std::vector<vec3> columns(f.width);
        for (uint32_t x = 0; x < f.width; x++) {
            columns[x] = camera_frame_column(f, x);
        }
        for (uint32_t y = 0; y < f.height; y++) {
            for (uint32_t x = 0; x < f.width; x += batch_size) {
                const std::span<ray> batch(rays, std::min(batch_size, f.width - x));
                camera_frame_rays(f, &columns[x], y, batch);
                benchmark::DoNotOptimize(rays);
            }
        }
    }
    state.counters["samples/s"] =
        benchmark::Counter(tracer_samples(), benchmark::Counter::kIsIterationInvariantRate);
}

void bench_colour(benchmark::State &state) {
    for (auto _ : state) {
        for (const hit &h : tracer.hits) {
            benchmark::DoNotOptimize(object_colour(*h.object, h.point));
        }
    }
    state.counters["samples/s"] = benchmark::Counter(static_cast<double>(tracer.hits.size()),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!bench_scene_make(&tracer.s)) {
        return 1;
    }
    tracer.frame = camera_frame_make(tracer.s.camera);
    for (uint32_t y = 0; y < tracer.frame.height; y++) {
        for (uint32_t x = 0; x < tracer.frame.width; x++) {
            hit h = {};
            if (scene_accel_intersect(tracer.s.accel, tracer.s.objects,
                                      camera_frame_ray(tracer.frame, x, y), &h)) {
                tracer.hits.push_back(h);
            }
        }
    }

    const std::string prefix = std::string(BENCH_PROGRAM) + "/";
    benchmark::RegisterBenchmark((prefix + "camera/per_sample").c_str(), bench_camera_per_sample)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "camera/rows").c_str(), bench_camera_rows)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "colour/primary_hits").c_str(), bench_colour)
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bench_scene_free(&tracer.s);
    return 0;
}
