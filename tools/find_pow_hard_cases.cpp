// Searches for hard cases of pow: inputs whose exact x^y lies closest to halfway between two
// doubles, the inputs a fast path's rounding test is least sure of. For each exponent y given,
// draws x from [low, 1) (the pictures' cosines: low = 0) and keeps the inputs whose result is
// nearest a midpoint, measured by MPFR at 200 bits after a long double prefilter:
//
//   find_pow_hard_cases <candidates per y> <threads> <low> y...
//
// Prints one line per kept input: x, y, MPFR's correctly rounded result and the distance from
// the midpoint in units of the result's ulp (as a power of 2), closest first, at most 12 per y.
// The rows of tests/math/pow_test.cpp's hard cases come from runs of this tool.
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "mpfr_reference.h"

struct hard_case {
    double x;
    double y;
    double distance;  // |x^y - midpoint| / ulp, below 1/2
};

// The distance of x^y from the nearest midpoint between doubles, in ulps of the result, by
// MPFR at 200 bits; a normal result is assumed (the caller keeps results in range).
static double midpoint_distance(double x, double y) {
    mpfr_t a, b, r;
    mpfr_inits2(200, a, b, r, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(a, x, MPFR_RNDN);
    mpfr_set_d(b, y, MPFR_RNDN);
    mpfr_pow(r, a, b, MPFR_RNDN);
    // Scale to [2^52, 2^53): the fraction part is the position between two doubles.
    const long e = mpfr_get_exp(r);  // r = m 2^e, m in [1/2, 1)
    mpfr_mul_2si(r, r, 53 - e, MPFR_RNDN);
    mpfr_frac(r, r, MPFR_RNDN);
    const double f = mpfr_get_d(r, MPFR_RNDN);
    mpfr_clears(a, b, r, static_cast<mpfr_ptr>(nullptr));
    return std::fabs(f - 0.5);
}

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "ERROR: usage: find_pow_hard_cases <candidates> <threads> <low> y...\n");
        return 2;
    }
    const uint64_t candidates = std::strtoull(argv[1], nullptr, 10);
    const unsigned threads = static_cast<unsigned>(std::atoi(argv[2]));
    const double low = std::atof(argv[3]);
    if (candidates == 0 || threads == 0 || threads > 256 || !(low >= 0 && low < 1)) {
        std::fprintf(stderr, "ERROR: find_pow_hard_cases: bad candidates, threads or low\n");
        return 2;
    }
    for (int a = 4; a < argc; a++) {
        const double y = std::atof(argv[a]);
        std::vector<hard_case> kept;
        std::mutex lock;
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++) {
            pool.emplace_back([&, t] {
                std::mt19937_64 g(0x9E3779B97F4A7C15ull * (t + 1) + static_cast<uint64_t>(a));
                std::vector<hard_case> mine;
                for (uint64_t i = t; i < candidates; i += threads) {
                    const double u = static_cast<double>(g() >> 11) * 0x1p-53;
                    const double x = low + (1 - low) * u;
                    if (x <= 0 || x >= 1) {
                        continue;
                    }
                    // Prefilter in long double: its 11 extra bits place the result within about
                    // 2^-9 ulp of the double's.
                    const long double p =
                        std::pow(static_cast<long double>(x), static_cast<long double>(y));
                    if (!(p > 0x1p-1020L && p < 0x1p1020L)) {
                        continue;
                    }
                    int e = 0;
                    const long double m = std::frexp(p, &e);
                    const long double scaled = std::ldexp(m, 53);
                    const long double f = scaled - std::floor(scaled);
                    if (std::fabs(f - 0.5L) > 0x1p-7L) {
                        continue;
                    }
                    mine.push_back({x, y, midpoint_distance(x, y)});
                    std::sort(mine.begin(), mine.end(), [](const hard_case &l, const hard_case &r) {
                        return l.distance < r.distance;
                    });
                    if (mine.size() > 12) {
                        mine.resize(12);
                    }
                }
                const std::lock_guard<std::mutex> guard(lock);
                kept.insert(kept.end(), mine.begin(), mine.end());
            });
        }
        for (std::thread &th : pool) {
            th.join();
        }
        std::sort(kept.begin(), kept.end(),
                  [](const hard_case &l, const hard_case &r) { return l.distance < r.distance; });
        for (size_t i = 0; i < kept.size() && i < 12; i++) {
            const hard_case &h = kept[i];
            std::printf("{%a, %a, %a},  // 2^%.1f ulp from a midpoint\n", h.x, h.y,
                        reference_pow(h.x, h.y), std::log2(h.distance));
        }
        std::fflush(stdout);
    }
    return 0;
}
