// Searches for hard cases of sin and tan: inputs whose exact result lies closest to halfway
// between two doubles, where a rounding test needs the most accuracy. Draws inputs at random
// (fixed seeds) over each domain, measures with MPFR at 160 bits how far the exact value is
// from the nearest midpoint (in ulps), and prints the closest ones as test rows
// {x, correctly rounded result}, with that distance.
//
//   find_sin_tan_hard [inputs per domain, default 4000000]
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

struct hard_domain {
    const char *name;
    int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t);
    double lo;
    double hi;
    bool log_scale;  // uniform in log |x| rather than in x
};

struct hard_case {
    double x;
    double result;
    double distance;  // from the nearest midpoint, in ulps of the result
};

// The correctly rounded f(x) and the distance of the exact value from a midpoint.
static hard_case hard_measure(int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_rnd_t), double x) {
    mpfr_t a, y, d;
    mpfr_inits2(160, a, y, d, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_d(a, x, MPFR_RNDN);
    f(y, a, MPFR_RNDN);
    const double r = mpfr_get_d(y, MPFR_RNDN);
    // ulp of the result: the gap to the next double away from zero below it in magnitude.
    const double ar = std::fabs(r);
    const double ulp = std::nextafter(ar, 0.0) == ar ? 0 : ar - std::nextafter(ar, 0.0);
    mpfr_sub_d(d, y, r, MPFR_RNDN);
    mpfr_abs(d, d, MPFR_RNDN);
    const double off = mpfr_get_d(d, MPFR_RNDN) / ulp;  // in [0, 0.5] (up to a power of 2)
    mpfr_clears(a, y, d, static_cast<mpfr_ptr>(nullptr));
    return {x, r, std::fabs(0.5 - off)};
}

static std::vector<hard_case> hard_search(const hard_domain &dom, long count, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> pick(dom.log_scale ? std::log2(dom.lo) : dom.lo,
                                                dom.log_scale ? std::log2(dom.hi) : dom.hi);
    std::vector<hard_case> best;
    for (long i = 0; i < count; ++i) {
        const double u = pick(rng);
        const double x = dom.log_scale ? std::exp2(u) : u;
        const hard_case c = hard_measure(dom.f, x);
        if (best.size() < 4 || c.distance < best.back().distance) {
            best.push_back(c);
            std::sort(best.begin(), best.end(), [](const hard_case &a, const hard_case &b) {
                return a.distance < b.distance;
            });
            if (best.size() > 4) best.pop_back();
        }
    }
    return best;
}

int main(int argc, char **argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 4000000;
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    const hard_domain domains[] = {
        {"sin, phi in [0, pi]", mpfr_sin, 0.0, 3.141592653589793, false},
        {"sin, [2^-26, 2^-5]", mpfr_sin, 0x1p-26, 0x1p-5, true},
        {"sin, [pi, 2^20]", mpfr_sin, 3.141592653589793, 0x1p20, true},
        {"sin, [2^20, 2^1024)", mpfr_sin, 0x1p20, 0x1.fffffffffffffp1023, true},
        {"tan, half fov in [10, 60] degrees", mpfr_tan, 10 * 0.008726646250000001,
         60 * 0.008726646250000001, false},
        {"tan, [2^-27, 2^-5]", mpfr_tan, 0x1p-27, 0x1p-5, true},
        {"tan, [0, pi/2]", mpfr_tan, 0.0, 1.5707963267948966, false},
        {"tan, [pi/2, 2^20]", mpfr_tan, 1.5707963267948966, 0x1p20, true},
        {"tan, [2^20, 2^1024)", mpfr_tan, 0x1p20, 0x1.fffffffffffffp1023, true},
    };
    const unsigned threads = 8;
    for (const hard_domain &dom : domains) {
        std::vector<std::vector<hard_case>> found(threads);
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                mpfr_set_emin(-1073);
                mpfr_set_emax(1024);
                found[t] = hard_search(dom, count / threads, 1000 + t);
            });
        for (std::thread &t : pool) t.join();
        std::vector<hard_case> all;
        for (const auto &v : found) all.insert(all.end(), v.begin(), v.end());
        std::sort(all.begin(), all.end(),
                  [](const hard_case &a, const hard_case &b) { return a.distance < b.distance; });
        std::printf("// %s: %ld inputs\n", dom.name, count);
        for (size_t i = 0; i < 4 && i < all.size(); ++i)
            std::printf("    {%a, %a},  // 2^%.1f ulp from a midpoint\n", all[i].x, all[i].result,
                        std::log2(all[i].distance));
    }
    return 0;
}
