// math_sin and math_tan beside the system's sin and tan, on the pictures' inputs: sin(phi) for
// phi in [0, pi] (the texture mapping's latitude) and tan of a camera's half field of view,
// fov from 20 to 120 degrees times the program's half degree. Each row runs over the same 4096
// inputs; the time per item is the time of one call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "math/maths.h"

namespace {

std::vector<double> bench_inputs(double lo, double hi) {
    std::mt19937_64 rng(26);
    std::uniform_real_distribution<double> pick(lo, hi);
    std::vector<double> xs(4096);
    for (double &x : xs) x = pick(rng);
    return xs;
}

const std::vector<double> &bench_phi() {
    static const std::vector<double> xs = bench_inputs(0.0, 3.141592653589793);
    return xs;
}

const std::vector<double> &bench_half_fov() {
    static const std::vector<double> xs = [] {
        std::vector<double> v = bench_inputs(20.0, 120.0);
        for (double &x : v) x *= 0.008726646250000001;
        return v;
    }();
    return xs;
}

template <double (*F)(double)>
void bench_over(benchmark::State &state, const std::vector<double> &xs) {
    for (auto _ : state) {
        double sum = 0;
        for (double x : xs) sum += F(x);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(xs.size()));
}

double system_sin(double x) { return std::sin(x); }
double system_tan(double x) { return std::tan(x); }

void BM_sin_phi_math(benchmark::State &state) { bench_over<math_sin>(state, bench_phi()); }
void BM_sin_phi_system(benchmark::State &state) { bench_over<system_sin>(state, bench_phi()); }
void BM_tan_half_fov_math(benchmark::State &state) {
    bench_over<math_tan>(state, bench_half_fov());
}
void BM_tan_half_fov_system(benchmark::State &state) {
    bench_over<system_tan>(state, bench_half_fov());
}

}  // namespace

BENCHMARK(BM_sin_phi_math);
BENCHMARK(BM_sin_phi_system);
BENCHMARK(BM_tan_half_fov_math);
BENCHMARK(BM_tan_half_fov_system);

BENCHMARK_MAIN();
