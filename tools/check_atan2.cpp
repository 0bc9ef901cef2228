// The long run of math_atan2 against MPFR's correctly rounded atan2: random inputs over four
// domains (the texture's atan2(sqrt(1 - x^2), x); both arguments in [-1, 1]; arguments of every
// sign and magnitude from random bits, NaNs aside; ratios near and past the core's limits), the
// given count in each, spread over threads. Prints each domain's inputs, differences and time,
// and the first few differences; exits non-zero if any.
//   check_atan2 [inputs per domain, default 25000000] [threads, default 4]
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "math/maths.h"
#include "mpfr_reference.h"

namespace {

struct Input {
    double y;
    double x;
};

// One input of domain d from the generator.
Input check_input(int d, std::mt19937_64 &g) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    if (d == 0) {
        const double x = unit(g);
        return {std::sqrt(1 - x * x), x};
    }
    if (d == 1) return {unit(g), unit(g)};
    if (d == 2) {
        for (;;) {
            const double y = std::bit_cast<double>(g());
            const double x = std::bit_cast<double>(g());
            if (!std::isnan(x) && !std::isnan(y)) return {y, x};
        }
    }
    // Exponents within 1100 of each other around the core's limits (2^-400, 2^400, ratios of
    // 2^-950) and the subnormals.
    const uint64_t m = g();
    const int ex = static_cast<int>(g() % 2046);
    const int dy = static_cast<int>(g() % 2200) - 1100;
    const int ey = std::max(0, std::min(2046, ex + dy));
    const double x = std::bit_cast<double>((m & 0x800fffffffffffffULL) | (uint64_t(ex) << 52));
    const double y = std::bit_cast<double>((g() & 0x800fffffffffffffULL) | (uint64_t(ey) << 52));
    return {y, x};
}

const char *const DOMAINS[4] = {"atan2(sqrt(1 - x^2), x), x in [-1, 1]", "y, x in [-1, 1]",
                                "y, x from random bits (no NaN)",
                                "exponents of y and x within 1100, subnormals"};

}  // namespace

int main(int argc, char **argv) {
    const long long count = argc > 1 ? std::atoll(argv[1]) : 25000000LL;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    if (count <= 0 || threads <= 0 || threads > 64) {
        std::fprintf(stderr, "ERROR: usage: check_atan2 [inputs per domain] [threads 1..64]\n");
        return 2;
    }
    long long total_bad = 0;
    std::mutex print;
    for (int d = 0; d < 4; ++d) {
        std::atomic<long long> bad{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int w = 0; w < threads; ++w) {
            pool.emplace_back([&, w] {
                std::mt19937_64 g(0x61746e32ULL * 1000 + d * 64 + w);
                const long long n = count / threads + (w < count % threads ? 1 : 0);
                for (long long j = 0; j < n; ++j) {
                    const Input in = check_input(d, g);
                    const double got = math_atan2(in.y, in.x);
                    const double want = reference_atan2(in.y, in.x);
                    if (std::bit_cast<uint64_t>(got) != std::bit_cast<uint64_t>(want)) {
                        if (bad.fetch_add(1) < 10) {
                            std::lock_guard<std::mutex> lock(print);
                            std::printf("  DIFF atan2(%a, %a) = %a, MPFR %a\n", in.y, in.x, got,
                                        want);
                        }
                    }
                }
            });
        }
        for (std::thread &t : pool) t.join();
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%-48s %12lld inputs %6lld differences %8.1f s\n", DOMAINS[d], count,
                    bad.load(), s);
        std::fflush(stdout);
        total_bad += bad.load();
    }
    return total_bad == 0 ? 0 : 1;
}
