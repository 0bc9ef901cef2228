// The long run of math_sin and math_tan against MPFR: count arguments per function over four
// domains (the pictures' own, the fast path's range, near multiples of pi/2, any finite
// double), split over threads, each with its own fixed seed. Prints each domain's count,
// differences and time; exits 1 on any difference.
//
//   check_sin_tan [arguments per function, default 100000000] [threads, default 8]
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "math/maths.h"
#include "mpfr_reference.h"

namespace {

// Rows of the table pair a function, sine or tangent, with a way to draw arguments and a share of
// the requested total. For each row main starts a pool of threads, and each thread draws from its
// own generator, computes the value and the MPFR reference, and counts mismatches in its own slot.
// The slots are summed once the pool is joined, so the counting needs no lock.
struct check_domain {
    const char *name;
    bool tan;
    // The four shares of each function add up to 1; keep that when changing rows, or the total per
    // function no longer matches the argument.
    double share;  // of the function's arguments
    double (*draw)(std::mt19937_64 &rng);
};

double check_phi(std::mt19937_64 &rng) {
    return std::uniform_real_distribution<double>(0, 3.141592653589793)(rng);
}

// Gives about 0.0087 to 1.562 radians, just short of pi/2, so the tangent stays positive and below
// about 115.
double check_half_fov(std::mt19937_64 &rng) {
    return std::uniform_real_distribution<double>(1, 179)(rng) * 0.008726646250000001;
}

// |x| from 2^-30 to 2^20, every binade alike, either sign.
double check_fast_range(std::mt19937_64 &rng) {
    // The exponent runs from -30 to 19 and the mantissa stays below 2, which keeps |x| under 2^20.
    const int e = static_cast<int>(rng() % 50) - 30;
    const double m = std::uniform_real_distribution<double>(1, 2)(rng);
    return std::ldexp(m, e) * ((rng() & 1) != 0 ? -1 : 1);
}

// Within 8 ulps of k pi/2 (as a double) for k up to 667000 (|x| below 2^20).
double check_near_quarter_turns(std::mt19937_64 &rng) {
    // The largest k gives about 1047721, under 2^20 = 1048576. Near these points sine or tangent
    // is close to zero, or tangent is huge, so small errors in reducing the argument show.
    double x = static_cast<double>(rng() % 667000 + 1) * 1.5707963267948966;
    // From -8 to 8; 0 leaves the rounded multiple itself.
    const int steps = static_cast<int>(rng() % 17) - 8;
    for (int i = 0; i < std::abs(steps); ++i)
        x = std::nextafter(x, steps < 0 ? -std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::infinity());
    return x;
}

double check_any_finite(std::mt19937_64 &rng) {
    for (;;) {
        const double x = std::bit_cast<double>(rng());
        if (std::isfinite(x)) return x;
    }
}

// Any two NaNs match whatever their bits; otherwise zeros of different sign count as different.
bool check_same(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

const check_domain DOMAINS[] = {
    {"sin, phi in [0, pi]", false, 0.4, check_phi},
    {"sin, |x| in [2^-30, 2^20] by binades", false, 0.3, check_fast_range},
    {"sin, near k pi/2, k < 667000", false, 0.1, check_near_quarter_turns},
    {"sin, any finite double", false, 0.2, check_any_finite},
    {"tan, fov/2 for fov in [1, 179] degrees", true, 0.4, check_half_fov},
    {"tan, |x| in [2^-30, 2^20] by binades", true, 0.3, check_fast_range},
    {"tan, near k pi/2, k < 667000", true, 0.1, check_near_quarter_turns},
    {"tan, any finite double", true, 0.2, check_any_finite},
};

}  // namespace

int main(int argc, char **argv) {
    const long per_function = argc > 1 ? std::atol(argv[1]) : 100000000;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8;
    if (per_function <= 0 || threads == 0 || threads > 256) {
        std::fprintf(stderr, "FATAL: usage: check_sin_tan [arguments per function] [threads]\n");
        return 2;
    }
    long total_differences = 0;
    unsigned seed = 0;
    for (const check_domain &dom : DOMAINS) {
        // The cast drops fractions: 9 arguments per function give domains of 3, 2, 0 and 1.
        const long count = static_cast<long>(dom.share * static_cast<double>(per_function));
        // Sized before the threads start and never resized, so each can safely write its own
        // element.
        std::vector<long> differences(threads, 0);
        std::vector<std::thread> pool;
        const auto start = std::chrono::steady_clock::now();
        for (unsigned t = 0; t < threads; ++t) {
            const long share = count / threads + (t < count % threads ? 1 : 0);
            // The seed expression runs here in the main thread, as the lambda is made, so the
            // counter needs no lock. It advances per thread, not per domain, so another thread
            // count gives other inputs.
            pool.emplace_back([&, t, share, s = ++seed * 1000 + t] {
                std::mt19937_64 rng(s);
                for (long i = 0; i < share; ++i) {
                    const double x = dom.draw(rng);
                    const double got = dom.tan ? math_tan(x) : math_sin(x);
                    const double want = dom.tan ? reference_tan(x) : reference_sin(x);
                    if (!check_same(got, want)) {
                        // The limit of three lines is per thread and domain; counting goes on past
                        // it.
                        if (++differences[t] <= 3)
                            std::printf("ERROR: %s(%a) = %a, MPFR %a\n", dom.tan ? "tan" : "sin", x,
                                        got, want);
                    }
                }
            });
        }
        for (std::thread &t : pool) t.join();
        long found = 0;
        // Reading the slots is sound only after the join above.
        for (long d : differences) found += d;
        total_differences += found;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-40s %11ld arguments  %ld differences  %.1f s\n", dom.name, count, found,
                    seconds);
        // Shows each finished domain at once, even when output goes to a file or pipe.
        std::fflush(stdout);
    }
    std::printf("INFO: %ld differences in all\n", total_differences);
    return total_differences == 0 ? 0 : 1;
}
