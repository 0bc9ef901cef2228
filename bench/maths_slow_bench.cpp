// The accurate path of the elementary functions (src/math/slow.cpp) beside the system's
// functions, ns a call: on the pictures' domains (pow of a cosine to the shininess, sin of an
// angle in [0, pi], tan of half a field of view, atan2 of a point on the unit half circle) and
// on inputs that take the most work (huge arguments of sin and tan, pow results near underflow),
// each at the first precision level, where all but a few in 10^13 are decided. The fast paths
// hand over about one input in a thousand or fewer.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "math/slow.h"

namespace {

constexpr std::size_t inputs = 4096;

std::vector<double> bench_uniform(double lo, double hi, unsigned seed) {
    std::mt19937_64 bits(seed);
    std::uniform_real_distribution<double> d(lo, hi);
    std::vector<double> v(inputs);
    for (double &x : v) {
        do x = d(bits);
        while (x == 0 || x == 1);
    }
    return v;
}

template <typename Fn>
void bench_unary(benchmark::State &state, const std::vector<double> &x, Fn fn) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(x[i]));
        i = (i + 1) % inputs;
    }
}

template <typename Fn>
void bench_binary(benchmark::State &state, const std::vector<double> &a,
                  const std::vector<double> &b, Fn fn) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(fn(a[i], b[i]));
        i = (i + 1) % inputs;
    }
}

const std::vector<double> cosines = bench_uniform(0, 1, 1);
const std::vector<double> shininess(inputs, 100.0);
const std::vector<double> angles = bench_uniform(0, 3.141592653589793, 2);
const std::vector<double> half_fov = bench_uniform(0.1, 1.2, 3);
const std::vector<double> huge = bench_uniform(1e300, 1.7e308, 4);
const std::vector<double> xs = bench_uniform(-1, 1, 5);
std::vector<double> bench_half_circle() {
    std::vector<double> y(inputs);
    for (std::size_t i = 0; i < inputs; ++i) y[i] = std::sqrt(1 - xs[i] * xs[i]);
    return y;
}
const std::vector<double> ys = bench_half_circle();
// x^y near 2^-1074: y = -1070 / log2 x.
const std::vector<double> bases = bench_uniform(0.01, 0.99, 6);
std::vector<double> bench_underflow_exponents() {
    std::vector<double> y(inputs);
    for (std::size_t i = 0; i < inputs; ++i) y[i] = -1070 / std::log2(bases[i]);
    return y;
}
const std::vector<double> underflow_exponents = bench_underflow_exponents();

void BM_slow_pow(benchmark::State &s) { bench_binary(s, cosines, shininess, math_slow_pow); }
void BM_system_pow(benchmark::State &s) {
    bench_binary(s, cosines, shininess, [](double x, double y) { return std::pow(x, y); });
}
void BM_slow_pow_underflow(benchmark::State &s) {
    bench_binary(s, bases, underflow_exponents, math_slow_pow);
}
void BM_slow_sin(benchmark::State &s) { bench_unary(s, angles, math_slow_sin); }
void BM_system_sin(benchmark::State &s) {
    bench_unary(s, angles, [](double x) { return std::sin(x); });
}
void BM_slow_sin_huge(benchmark::State &s) { bench_unary(s, huge, math_slow_sin); }
void BM_slow_tan(benchmark::State &s) { bench_unary(s, half_fov, math_slow_tan); }
void BM_system_tan(benchmark::State &s) {
    bench_unary(s, half_fov, [](double x) { return std::tan(x); });
}
void BM_slow_tan_huge(benchmark::State &s) { bench_unary(s, huge, math_slow_tan); }
void BM_slow_atan2(benchmark::State &s) { bench_binary(s, ys, xs, math_slow_atan2); }
void BM_system_atan2(benchmark::State &s) {
    bench_binary(s, ys, xs, [](double y, double x) { return std::atan2(y, x); });
}

}  // namespace

BENCHMARK(BM_slow_pow);
BENCHMARK(BM_system_pow);
BENCHMARK(BM_slow_pow_underflow);
BENCHMARK(BM_slow_sin);
BENCHMARK(BM_system_sin);
BENCHMARK(BM_slow_sin_huge);
BENCHMARK(BM_slow_tan);
BENCHMARK(BM_system_tan);
BENCHMARK(BM_slow_tan_huge);
BENCHMARK(BM_slow_atan2);
BENCHMARK(BM_system_atan2);

BENCHMARK_MAIN();
