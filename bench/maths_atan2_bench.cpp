// math_atan2 beside the system's atan2 in the same run, ns per call, on the texture's inputs
// atan2(sqrt(1 - x^2), x) for x in [-1, 1] (the sphere's latitude: y >= 0, results in [0, pi]),
// in sweep order as the rows of a picture give them and shuffled, and on both arguments in
// [-1, 1]. Each row calls the function over 4096 prepared inputs, independent calls summed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "math/maths.h"

namespace {

struct Inputs {
    std::vector<double> y;
    std::vector<double> x;
};

constexpr int COUNT = 4096;

// 0: the texture's inputs, x rising; 1: the same shuffled; 2: y and x in [-1, 1].
Inputs bench_inputs(int kind) {
    Inputs in;
    std::mt19937_64 g(26);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < COUNT; ++i) {
        double x = -1 + 2.0 * (i + 0.5) / COUNT;
        double y = std::sqrt(1 - x * x);
        if (kind == 2) {
            x = unit(g);
            y = unit(g);
        }
        in.y.push_back(y);
        in.x.push_back(x);
    }
    if (kind == 1) {
        std::vector<int> order(COUNT);
        for (int i = 0; i < COUNT; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), g);
        Inputs s;
        for (int i : order) {
            s.y.push_back(in.y[i]);
            s.x.push_back(in.x[i]);
        }
        return s;
    }
    return in;
}

template <double (*F)(double, double)>
void bench_atan2(benchmark::State &state) {
    const Inputs in = bench_inputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        double sum = 0;
        for (int i = 0; i < COUNT; ++i) sum += F(in.y[i], in.x[i]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
    state.counters["ns_per_call"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * COUNT,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

double system_atan2(double y, double x) { return std::atan2(y, x); }

}  // namespace

// Arguments: 0 texture sweep, 1 texture shuffled, 2 unit square.
BENCHMARK(bench_atan2<math_atan2>)->Name("atan2/math")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(bench_atan2<system_atan2>)->Name("atan2/system")->Arg(0)->Arg(1)->Arg(2);

BENCHMARK_MAIN();
