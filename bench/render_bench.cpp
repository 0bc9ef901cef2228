// Renders the program's built-in scene with the linear scan and with the search structure in
// the same run, on the calling thread (render_strip for every strip) and on the eight workers
// (render_parallel), and times building the scene (texture decoding). Building the structure
// and writing the picture are timed by stages_bench.cpp.
//
// Counters: "rays/s" is the number of searches one picture makes (primary, shadow, mirror and
// refracted rays) over the measured wall time; "speedup" on an accelerated row is the linear
// row's time (the least of its repetitions) over its own, both from this run. The ray count comes
// from bench_count_rays, a render before the benchmarks whose searches go through the
// structure's hooks, which count them; the timed renders run without hooks.
//
// Run from the folder that holds textures/ (the project root).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_program.h"
#include "geometry/accel.h"
#include "geometry/intersect.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"

namespace {

struct bench_context {
    scene s;                   // built once, its search structure attached
    scene_accel *accel;        // s's structure; the linear rows render a copy without it
    uint64_t rays;             // searches per picture
    double linear_seconds[2];  // the linear row's least time per picture, by [parallel]
    // A sample of the picture's searches, replayed without shading by the search rows.
    std::vector<ray> nearest_rays;
    std::vector<ray> shadow_rays;
    double linear_search_seconds;
};

bench_context bench;

// Counts the picture's searches as trace_ray makes them, through the structure's hooks, and
// keeps every stride-th of each kind for the search rows.
struct bench_recorder {
    uint64_t nearest;
    uint64_t shadow;
    uint64_t stride;  // 0: count only
};

int bench_record_nearest(void *context, const scene_accel *a, const object *objects, const ray &r,
                         hit *h) {
    bench_recorder &c = *static_cast<bench_recorder *>(context);
    if (c.stride != 0 && c.nearest % c.stride == 0) {
        bench.nearest_rays.push_back(r);
    }
    c.nearest++;
    return scene_accel_search_nearest(a, objects, r, h);
}

int bench_record_shadow(void *context, const scene_accel *a, const object *objects, const ray &r) {
    bench_recorder &c = *static_cast<bench_recorder *>(context);
    if (c.stride != 0 && c.shadow % c.stride == 0) {
        bench.shadow_rays.push_back(r);
    }
    c.shadow++;
    return scene_accel_search_any(a, objects, r);
}

// Renders the picture on the calling thread with the recording hooks in place.
void bench_render_recorded(bench_recorder *c, uint32_t *pixels) {
    const scene_accel_hooks hooks = {bench_record_nearest, bench_record_shadow, c};
    scene s = bench.s;
    s.accel = bench.accel;
    scene_accel_set_hooks(bench.accel, &hooks);
    for (uint32_t strip = 0; strip < RENDER_STRIPS; strip++) {
        render_job job = {&s, s.camera, pixels, static_cast<int>(strip)};
        render_strip(&job);
    }
    scene_accel_set_hooks(bench.accel, nullptr);
}

// The most searches the search rows replay: beyond it, every stride-th is kept.
constexpr uint64_t BENCH_SAMPLE_LIMIT = 1 << 20;

// Counts the picture's searches, then renders it again keeping at most about a million.
uint64_t bench_count_rays() {
    std::vector<uint32_t> pixels(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT);
    bench_recorder counted = {0, 0, 0};
    bench_render_recorded(&counted, pixels.data());
    const uint64_t n = counted.nearest + counted.shadow;
    bench_recorder sampled = {0, 0, (n + BENCH_SAMPLE_LIMIT - 1) / BENCH_SAMPLE_LIMIT};
    bench_render_recorded(&sampled, pixels.data());
    return n;
}

// The least of the repetitions: on a shared machine the figure least disturbed by others.
double bench_min(const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); }

void bench_render(benchmark::State &state, bool accelerated, bool parallel) {
    scene s = bench.s;
    s.accel = accelerated ? bench.accel : nullptr;
    std::vector<uint32_t> pixels(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT, 0xffffffffu);
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (parallel) {
            render_parallel(&s, pixels.data());
        } else {
            for (uint32_t strip = 0; strip < RENDER_STRIPS; strip++) {
                render_job job = {&s, s.camera, pixels.data(), static_cast<int>(strip)};
                render_strip(&job);
            }
        }
        benchmark::ClobberMemory();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    const double per_picture = seconds / static_cast<double>(state.iterations());
    state.counters["rays/s"] = static_cast<double>(bench.rays) / per_picture;
    if (!accelerated) {
        double &best = bench.linear_seconds[parallel];
        best = best > 0 && best < per_picture ? best : per_picture;
    } else if (bench.linear_seconds[parallel] > 0) {
        state.counters["speedup"] = bench.linear_seconds[parallel] / per_picture;
    }
}

// The recorded searches alone: nearest hits, then shadow rays (the linear scan searches
// those in full, as the tracer does without the structure).
void bench_search_only(benchmark::State &state, bool accelerated) {
    const object *objects = bench.s.objects;
    const uint32_t count = bench.s.object_count;
    uint64_t hits = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        for (const ray &r : bench.nearest_rays) {
            hit h = {};
            hits += accelerated ? scene_accel_intersect(bench.accel, objects, r, &h)
                                : scene_intersect(objects, count, r, &h);
        }
        for (const ray &r : bench.shadow_rays) {
            hit h = {};
            hits += accelerated ? scene_accel_occluded(bench.accel, objects, r)
                                : scene_intersect(objects, count, r, &h);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    benchmark::DoNotOptimize(hits);
    const double per_pass = seconds / static_cast<double>(state.iterations());
    const double rays = static_cast<double>(bench.nearest_rays.size() + bench.shadow_rays.size());
    state.counters["rays/s"] = rays / per_pass;
    if (!accelerated) {
        double &best = bench.linear_search_seconds;
        best = best > 0 && best < per_pass ? best : per_pass;
    } else if (bench.linear_search_seconds > 0) {
        state.counters["speedup"] = bench.linear_search_seconds / per_pass;
    }
}

void bench_scene_build(benchmark::State &state) {
    for (auto _ : state) {
        // The module state belongs to the benchmark's scene: keep it, build into a copy.
        std::vector<object *> table;
        table.swap(scene_object_table);
        const texture grass = grass_texture;
        const texture mercator = mercator_texture;
        grass_texture = {0, 0, nullptr};
        mercator_texture = {0, 0, nullptr};
        scene s = {};
        if (scene_build(&s)) {
            scene_free(&s);
        }
        scene_object_table.swap(table);
        grass_texture = grass;
        mercator_texture = mercator;
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (!bench_scene_make(&bench.s)) {
        return 1;
    }
    bench.accel = bench.s.accel;
    bench.rays = bench_count_rays();
    std::fprintf(stderr,
                 "INFO: %s: %u objects (%u unbounded), %u nodes, %llu rays per picture, "
                 "%zu nearest and %zu shadow rays replayed by the search rows\n",
                 BENCH_PROGRAM, bench.s.object_count, scene_accel_get_sizes(bench.accel).unbounded,
                 scene_accel_get_sizes(bench.accel).nodes,
                 static_cast<unsigned long long>(bench.rays), bench.nearest_rays.size(),
                 bench.shadow_rays.size());

    const std::string prefix = std::string(BENCH_PROGRAM) + "/";
    const struct {
        const char *name;
        bool accelerated;
        bool parallel;
    } renders[] = {
        {"render/linear/1thread", false, false},
        {"render/accel/1thread", true, false},
        {"render/linear/8workers", false, true},
        {"render/accel/8workers", true, true},
    };
    for (const auto &r : renders) {
        benchmark::RegisterBenchmark((prefix + r.name).c_str(), bench_render, r.accelerated,
                                     r.parallel)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->ComputeStatistics("min", bench_min);
    }
    for (const bool accelerated : {false, true}) {
        benchmark::RegisterBenchmark(
            (prefix + (accelerated ? "search/accel" : "search/linear")).c_str(), bench_search_only,
            accelerated)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->ComputeStatistics("min", bench_min);
    }
    // A fixed count: every build writes the images' INFO lines.
    benchmark::RegisterBenchmark((prefix + "scene_build").c_str(), bench_scene_build)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    bench_scene_free(&bench.s);
    return 0;
}
