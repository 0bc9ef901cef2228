// math_pow beside the system's std::pow in the same run, on the pictures' inputs: x a cosine
// in (0, 1] (uniform), y = 100 or 200 (the demo scene's shininess), and x within 2^-6 of 1 (the
// highlights' centres). Each row calls its function over a fixed array of 4096 inputs; the time
// per call is the row's time over 4096 ("ns/call" counter). math_pow4 runs in pairs, as the
// shading calls it for the demo scenes' two lights, and in groups of four.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "math/maths.h"

namespace {

constexpr int BENCH_COUNT = 4096;

// The cosines: uniform in (0, 1], or in (1 - 2^-6, 1].
std::vector<double> bench_cosines(double low) {
    std::mt19937_64 g(2027);
    std::vector<double> x(BENCH_COUNT);
    for (double &v : x) {
        const double u = static_cast<double>((g() >> 11) + 1) * 0x1p-53;
        v = low + (1 - low) * u;
    }
    return x;
}

template <double (*F)(double, double)>
void bench_pow(benchmark::State &state, double low, double y) {
    const std::vector<double> x = bench_cosines(low);
    for (auto _ : state) {
        double sum = 0;
        for (double v : x) {
            sum += F(v, y);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns/call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BENCH_COUNT,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

double bench_system_pow(double x, double y) { return std::pow(x, y); }

void bench_system(benchmark::State &state, double low, double y) {
    bench_pow<bench_system_pow>(state, low, y);
}

void bench_math(benchmark::State &state, double low, double y) {
    bench_pow<math_pow>(state, low, y);
}

// math_pow4 over groups of count (2: the demo scenes' two lights; 4: a full group).
void bench_lanes(benchmark::State &state, double low, double y, uint32_t count) {
    const std::vector<double> x = bench_cosines(low);
    const double ys[4] = {y, y, y, y};
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < BENCH_COUNT; i += static_cast<int>(count)) {
            double out[4] = {0, 0, 0, 0};
            math_pow4(&x[i], ys, out, count);
            sum += (out[0] + out[1]) + (out[2] + out[3]);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["ns/call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * BENCH_COUNT,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void bench_pow2(benchmark::State &state, double low, double y) { bench_lanes(state, low, y, 2); }

void bench_pow4(benchmark::State &state, double low, double y) { bench_lanes(state, low, y, 4); }

}  // namespace

BENCHMARK_CAPTURE(bench_system, system / cosine / 100, 0.0, 100.0);
BENCHMARK_CAPTURE(bench_math, math_pow / cosine / 100, 0.0, 100.0);
BENCHMARK_CAPTURE(bench_pow2, math_pow4 / pairs / cosine / 100, 0.0, 100.0);
BENCHMARK_CAPTURE(bench_pow4, math_pow4 / cosine / 100, 0.0, 100.0);
BENCHMARK_CAPTURE(bench_system, system / cosine / 200, 0.0, 200.0);
BENCHMARK_CAPTURE(bench_math, math_pow / cosine / 200, 0.0, 200.0);
BENCHMARK_CAPTURE(bench_pow2, math_pow4 / pairs / cosine / 200, 0.0, 200.0);
BENCHMARK_CAPTURE(bench_pow4, math_pow4 / cosine / 200, 0.0, 200.0);
BENCHMARK_CAPTURE(bench_system, system / near_one / 100, 1 - 0x1p-6, 100.0);
BENCHMARK_CAPTURE(bench_math, math_pow / near_one / 100, 1 - 0x1p-6, 100.0);
BENCHMARK_CAPTURE(bench_pow2, math_pow4 / pairs / near_one / 100, 1 - 0x1p-6, 100.0);
BENCHMARK_CAPTURE(bench_pow4, math_pow4 / near_one / 100, 1 - 0x1p-6, 100.0);

BENCHMARK_MAIN();
