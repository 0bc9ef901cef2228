// The search for atan2's hard cases: random inputs over three domains (the texture's
// atan2(sqrt(1 - x^2), x); both arguments in [-1, 1]; arguments of every sign with exponents in
// [-60, 60]), each exact result from MPFR at 160 bits, and the inputs whose result lies
// closest to halfway between two doubles (normal results). Prints them as rows for
// tests/math/atan2_test.cpp with the distance from the halfway point in ulps.
//   find_atan2_hard [inputs per domain, default 10000000] [threads, default 4] [rows, default 8]
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "mpfr_reference.h"

namespace {

struct Hard {
    double y;
    double x;
    double distance;  // from the halfway point, in ulps of the result
};

// The distance of atan2(y, x) from the nearest point halfway between two doubles, in ulps
// (0.5 for a result on a double); a negative value for results MPFR's 160 bits leave open.
double hard_distance(double y, double x, mpfr_t my, mpfr_t mx, mpfr_t r, mpfr_t z) {
    mpfr_set_d(my, y, MPFR_RNDN);
    mpfr_set_d(mx, x, MPFR_RNDN);
    mpfr_atan2(r, my, mx, MPFR_RNDN);
    if (mpfr_zero_p(r)) return 0.5;
    mpfr_abs(r, r, MPFR_RNDN);
    mpfr_set(z, r, MPFR_RNDZ);  // z has 53 bits
    const double lower = mpfr_get_d(z, MPFR_RNDN);
    if (lower < 0x1p-1022) return 0.5;
    mpfr_sub(r, r, z, MPFR_RNDN);
    const double ulp = std::bit_cast<double>(std::bit_cast<uint64_t>(lower) + 1) - lower;
    mpfr_div_d(r, r, ulp, MPFR_RNDN);
    return std::fabs(mpfr_get_d(r, MPFR_RNDN) - 0.5);
}

void hard_input(int d, std::mt19937_64 &g, double *y, double *x) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    if (d == 0) {
        *x = unit(g);
        *y = std::sqrt(1 - *x * *x);
    } else if (d == 1) {
        *y = unit(g);
        *x = unit(g);
    } else {
        const auto wide = [&g] {
            const uint64_t e = 1023 - 60 + g() % 121;
            return std::bit_cast<double>((g() & 0x800fffffffffffffULL) | (e << 52));
        };
        *y = wide();
        *x = wide();
    }
}

const char *const DOMAINS[3] = {"atan2(sqrt(1 - x^2), x), x in [-1, 1]", "y, x in [-1, 1]",
                                "y, x of either sign, exponents in [-60, 60]"};

}  // namespace

int main(int argc, char **argv) {
    const long long count = argc > 1 ? std::atoll(argv[1]) : 10000000LL;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
    const int rows = argc > 3 ? std::atoi(argv[3]) : 8;
    if (count <= 0 || threads <= 0 || threads > 64 || rows <= 0) {
        std::fprintf(stderr, "ERROR: usage: find_atan2_hard [inputs] [threads 1..64] [rows]\n");
        return 2;
    }
    for (int d = 0; d < 3; ++d) {
        std::vector<std::vector<Hard>> found(threads);
        std::vector<std::thread> pool;
        for (int w = 0; w < threads; ++w) {
            pool.emplace_back([&, w] {
                mpfr_t my, mx, r, z;
                mpfr_inits2(160, my, mx, r, static_cast<mpfr_ptr>(nullptr));
                mpfr_init2(z, 53);
                std::mt19937_64 g(0x68617264ULL + d * 64 + w);
                std::vector<Hard> &best = found[w];
                const long long n = count / threads;
                for (long long j = 0; j < n; ++j) {
                    double y = 0;
                    double x = 0;
                    hard_input(d, g, &y, &x);
                    const double h = hard_distance(y, x, my, mx, r, z);
                    if (static_cast<int>(best.size()) < rows || h < best.back().distance) {
                        best.push_back({y, x, h});
                        std::sort(best.begin(), best.end(), [](const Hard &p, const Hard &q) {
                            return p.distance < q.distance;
                        });
                        if (static_cast<int>(best.size()) > rows) best.pop_back();
                    }
                }
                mpfr_clears(my, mx, r, z, static_cast<mpfr_ptr>(nullptr));
            });
        }
        for (std::thread &t : pool) t.join();
        std::vector<Hard> all;
        for (const std::vector<Hard> &f : found) all.insert(all.end(), f.begin(), f.end());
        std::sort(all.begin(), all.end(),
                  [](const Hard &p, const Hard &q) { return p.distance < q.distance; });
        std::printf("// %s: %lld inputs\n", DOMAINS[d], count);
        for (int i = 0; i < rows && i < static_cast<int>(all.size()); ++i) {
            std::printf("    {%a, %a, %a},  // %.2e ulp from halfway\n", all[i].y, all[i].x,
                        reference_atan2(all[i].y, all[i].x), all[i].distance);
        }
    }
    return 0;
}
