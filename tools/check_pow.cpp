// The long run of math_pow against MPFR's correctly rounded pow (tools/mpfr_reference):
//
//   check_pow [inputs per domain, default 20000000] [threads, default 8] [seed, default 1]
//
// Draws inputs from several domains (below), compares every result of math_pow and of math_pow4
// (four inputs at a time) bit for bit (NaN as any NaN)
// and prints per domain the inputs, the differences and the time, then the first differences.
// Exits 1 when any result differs.
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "math/maths.h"
#include "mpfr_reference.h"

// Each domain's draw function turns random numbers into x, y pairs, and main's worker threads pass
// them in batches of up to four to math_pow4, then singly to math_pow, holding both to
// reference_pow. Workers share an atomic count of differences per domain and one mutex-guarded
// list of report lines that lasts the whole run. Domains run one after another, and a domain's
// threads are joined before its figures are read or the next begins.
struct pow_input {
    double x;
    double y;
};

// A uniform double in (0, 1]: 53 random bits, never 0.
static double unit_open(std::mt19937_64 &g) {
    return static_cast<double>((g() >> 11) + 1) * 0x1p-53;
}

// Any finite positive double, its bits uniform.
static double any_positive(std::mt19937_64 &g) {
    for (;;) {
        const double d = std::bit_cast<double>(g() >> 1);
        if (d != 0 && std::isfinite(d)) {
            return d;
        }
    }
}

// An exponent y for x whose |y log x| is at most about 800: results over the whole range,
// overflow and underflow on both sides.
static double y_in_range(std::mt19937_64 &g, double x) {
    const double l = std::log(x);
    const double y = (unit_open(g) * 1600 - 800) / (l == 0 ? 0x1p-52 : l);
    return y;
}

struct pow_domain {
    const char *name;
    // Runs on several threads at once, so it may touch no state but the generator it is given.
    pow_input (*draw)(std::mt19937_64 &);
};

// A domain's position enters its seeds in main, so reordering or inserting rows changes the inputs
// drawn.
static const pow_domain DOMAINS[] = {
    {"pictures: x in (0, 1], y = 100 or 200",
     [](std::mt19937_64 &g) {
         const double x = unit_open(g);
         // Underflow is covered too: with y = 200, an x below about 0.024 gives zero.
         return pow_input{x, (g() & 1) != 0 ? 100.0 : 200.0};
     }},
    {"pictures: x in [-1, 0), y = 100 or 200",
     [](std::mt19937_64 &g) {
         const double x = -unit_open(g);
         return pow_input{x, (g() & 1) != 0 ? 100.0 : 200.0};
     }},
    {"x in (0, 1], y in [1, 1000]",
     [](std::mt19937_64 &g) {
         // Braces evaluate left to right, so x takes the first draw and y the second; a plain
         // function call would leave that order open.
         return pow_input{unit_open(g), 1 + unit_open(g) * 999};
     }},
    {"x within 2^-20 of 1, any result",
     [](std::mt19937_64 &g) {
         const double x = 1 + (unit_open(g) * 2 - 1) * 0x1p-20;
         return pow_input{x, y_in_range(g, x)};
     }},
    {"x any positive double, any result",
     [](std::mt19937_64 &g) {
         const double x = any_positive(g);
         return pow_input{x, y_in_range(g, x)};
     }},
    {"x any positive double, y's bits any finite",
     [](std::mt19937_64 &g) {
         const double x = any_positive(g);
         const double y = any_positive(g);
         // Here y's exponent is as likely to be huge as tiny, so most results are 0, infinity or
         // 1.
         return pow_input{x, (g() & 1) != 0 ? -y : y};
     }},
    {"x negative, y an integer in [-2^12, 2^12]",
     [](std::mt19937_64 &g) {
         // |x| lies between about 0.82 and 1.22, so at |y| = 4096 the logarithm of the result
         // reaches about 819, past both overflow and underflow. Odd y gives a negative result,
         // even y a positive one.
         const double x = -std::exp((unit_open(g) * 2 - 1) * 0.2);
         return pow_input{x, static_cast<double>(static_cast<int64_t>(g() % 8193) - 4096)};
     }},
    {"x and y any bits (NaNs, infinities, zeros)",
     [](std::mt19937_64 &g) {
         return pow_input{std::bit_cast<double>(g()), std::bit_cast<double>(g())};
     }},
};

// Only a NaN differs from itself. Comparing bits rather than values also tells +0 from -0.
static bool same(double a, double b) {
    return (a != a && b != b) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

int main(int argc, char **argv) {
    const uint64_t per_domain = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
    const unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 8;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    // Text that is no number parses as 0 and is refused for the first two arguments; a negative
    // thread count turns into a huge unsigned one and fails the upper limit. The seed may be
    // anything.
    if (per_domain == 0 || threads == 0 || threads > 256) {
        std::fprintf(stderr,
                     "ERROR: check_pow: usage: check_pow [inputs] [threads 1..256] [seed]\n");
        return 2;
    }
    std::mutex print_lock;
    std::vector<std::string> first;
    uint64_t total = 0;
    uint64_t total_bad = 0;
    const auto start_all = std::chrono::steady_clock::now();
    int d = 0;
    for (const pow_domain &domain : DOMAINS) {
        std::atomic<uint64_t> bad{0};
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++) {
            // The thread number is copied because the loop changes it; the rest is shared by
            // reference and must stay put until the join.
            pool.emplace_back([&, t] {
                // With at most 256 threads, the factor 1009 keeps seeds of different domains
                // apart. The thread count decides the split, so repeating a run's inputs needs the
                // same count as well as the same seed.
                std::mt19937_64 g(seed * 1000003 + static_cast<uint64_t>(d) * 1009 + t);
                // The first threads take the remainder: 10 inputs on 4 threads split 3, 3, 2, 2.
                const uint64_t count = per_domain / threads + (t < per_domain % threads ? 1 : 0);
                // Four inputs at a time: math_pow on each, math_pow4 on the four together.
                for (uint64_t i = 0; i < count; i += 4) {
                    double x[4];
                    double y[4];
                    double lanes[4];
                    // A share of 10 runs as batches of 4, 4 and 2, so math_pow4 also meets short
                    // batches. Only the first n entries of the arrays are set or read.
                    const uint32_t n = static_cast<uint32_t>(count - i < 4 ? count - i : 4);
                    for (uint32_t l = 0; l < n; l++) {
                        const pow_input in = domain.draw(g);
                        x[l] = in.x;
                        y[l] = in.y;
                    }
                    math_pow4(x, y, lanes, n);
                    for (uint32_t l = 0; l < n; l++) {
                        const double got = math_pow(x[l], y[l]);
                        const double want = reference_pow(x[l], y[l]);
                        // An input counts once, even when both functions miss.
                        if (!same(got, want) || !same(lanes[l], want)) {
                            bad++;
                            // The lock covers the size test and the append together, so the list
                            // can't pass 20. It fills in order of arrival across all domains, so
                            // an early domain can use it up.
                            const std::lock_guard<std::mutex> lock(print_lock);
                            if (first.size() < 20) {
                                char line[200];
                                std::snprintf(line, sizeof line,
                                              "pow(%a, %a) = %a, four lanes %a, MPFR %a", x[l],
                                              y[l], got, lanes[l], want);
                                first.emplace_back(line);
                            }
                        }
                    }
                }
            });
        }
        for (std::thread &th : pool) {
            th.join();
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-45s %12llu inputs %8llu differences %8.1f s\n", domain.name,
                    static_cast<unsigned long long>(per_domain),
                    static_cast<unsigned long long>(bad.load()), seconds);
        std::fflush(stdout);
        total += per_domain;
        total_bad += bad.load();
        // Workers read this index by reference for their seeds, so it may change only after the
        // join.
        d++;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_all).count();
    std::printf("%-45s %12llu inputs %8llu differences %8.1f s (%u threads)\n", "all",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(total_bad),
                seconds, threads);
    for (const std::string &s : first) {
        std::printf("  %s\n", s.c_str());
    }
    return total_bad == 0 ? 0 : 1;
}
