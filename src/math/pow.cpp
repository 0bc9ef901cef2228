// x^y correctly rounded: exp(y log x) evaluated in double-double with a bound on its error, and
// Ziv's test that every value within the bound rounds to the same double; the rare inputs that
// fail it, and results near overflow or in the subnormal range, go to math_slow_pow.
//
// log x: x = 2^k m, m in [sqrt(1/2), sqrt(2)); the table entry of m's interval gives c ~ 1/m,
// r = m c - 1 (an exact double, |r| < 2^-8.43) and -log(c) = lh + ll. Then
//   log x = (k lh(ln 2) + lh) + r - r^2/2 + r^3 P(r) + (k ll(ln 2) + ll),
// the first sum exact, r + (k lh + lh) and r^2 by error-free steps, r^3 P(r) (Taylor to r^9) in
// double. z = y log x as a double-double by Dekker's product.
// exp z: z = n ln(2)/256 + t, |t| < 2^-9.5; exp z = 2^(n>>8) 2^((n&255)/256) (1 + t + t^2 Q(t)),
// Q Taylor to t^4/720, 2^(j/256) as a double-double from the table.
//
// Error of h + l against x^y, relative (derivation in docs/reliability.md, "pow"):
//   2^-68 (exp's polynomial and roundings) + |y r^3| 2^-50 (the cubic part of log1p)
//   + |z| 2^-80 (the double-double parts of log and of the reduction).
// No fused multiply-add anywhere (dd.h), so every build gives the same bits.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/dd.h"
#include "math/maths.h"
#include "math/slow.h"

struct pow_log_entry {
    double c;   // ~ 1/m, 9 significant bits
    double lh;  // -log(c), a multiple of 2^-42
    double ll;  // -log(c) - lh
};

struct pow_exp_entry {
    double h;  // 2^(j/256)
    double l;  // 2^(j/256) - h
};

#include "math/pow_tables.inc"

static constexpr uint64_t POW_SQRT_HALF_BITS = 0x3FE6A09E667F3BCDull;
static constexpr double POW_ERR_EXP = 0x1p-68;
static constexpr double POW_ERR_CUBIC = 0x1p-50;
static constexpr double POW_ERR_Z = 0x1p-80;

// The result of the fast path: value when decided, else the input needs math_slow_pow.
struct pow_fast_result {
    double value;
    bool decided;
};

// The result (hi + lo) 2^ex, |error| <= rel hi, when every value within the error rounds to
// the same double; the result is normal (hi 2^ex >= 2^-1022).
static inline pow_fast_result pow_round_normal(double hi, double lo, double rel, int64_t ex) {
    const double err = rel * hi;
    const double up = hi + (lo + err);
    const double down = hi + (lo - err);
    if (up != down) {
        return {0.0, false};
    }
    const double scale = std::bit_cast<double>(static_cast<uint64_t>(ex + 1023) << 52);
    return {up * scale, true};
}

// The same near or below 2^-1022, hi in [0.99, 2.01), ex in [-1076, -1022]: rounded to the
// multiples of 2^-1074. B + hi with B = 2^52 u, u = 2^(-1074 - ex) the subnormals' spacing in
// units of 2^ex, is a double of spacing u and its rounding error is kept, so one rounding of
// B + hi + lo gives the subnormal's. The error bound grows by u 2^-51 for the roundings of the
// low sums.
[[gnu::noinline]] static pow_fast_result pow_round_subnormal(double hi, double lo, double rel,
                                                             int64_t ex) {
    if (hi < 1.0) {
        hi *= 2;
        lo *= 2;
        ex -= 1;
    } else if (hi >= 2.0) {
        hi *= 0.5;
        lo *= 0.5;
        ex += 1;
    }
    if (ex > -1023) {
        return pow_round_normal(hi, lo, rel, ex);
    }
    const double big = std::bit_cast<double>(static_cast<uint64_t>(-1022 - ex + 1023) << 52);
    const double err = rel * hi + big * 0x1p-103;
    const dd s = dd_two_sum(big, hi);
    const double w = s.lo + lo;
    const double up = s.hi + (w + err);
    const double down = s.hi + (w - err);
    if (up != down || up >= 2 * big) {
        return {0.0, false};
    }
    // up - big is exact, a multiple of u; times 2^ex in two exact steps.
    const double v =
        (up - big) * std::bit_cast<double>(static_cast<uint64_t>(ex + 64 + 1023) << 52);
    return {v * 0x1p-64, true};
}

// (bits of a positive normal double) times 2^kextra, raised to y with 2^-80 <= |y| < 2^64.
static inline pow_fast_result pow_fast(uint64_t ix, int64_t kextra, double y) {
    // log x.
    const uint64_t tmp = ix - POW_SQRT_HALF_BITS;
    const int64_t k = static_cast<int64_t>(tmp) >> 52;
    const pow_log_entry &e = POW_LOG[(tmp >> 44) & 255];
    const uint64_t mbits = ix - (static_cast<uint64_t>(k) << 52);
    const double m = std::bit_cast<double>(mbits);
    const double mh = std::bit_cast<double>(mbits & ~((1ull << 26) - 1));
    const double ml = m - mh;
    const double r = (mh * e.c - 1.0) + ml * e.c;  // exact: see make_pow_tables
    const double kd = static_cast<double>(k + kextra);
    const double t0 = kd * POW_LN2_H + e.lh;  // exact: multiples of 2^-42 below 2^11
    const dd a = dd_two_sum(t0, r);
    const dd s = dd_two_prod(r, r);
    const dd b = dd_fast_two_sum(a.hi, -0.5 * s.hi);  // |r^2/2| < |a.hi| / 2^9
    const double r3 = s.hi * r;
    const double p =
        POW_LOG_P[0] +
        r * (POW_LOG_P[1] +
             r * (POW_LOG_P[2] +
                  r * (POW_LOG_P[3] + r * (POW_LOG_P[4] + r * (POW_LOG_P[5] + r * POW_LOG_P[6])))));
    const double log_lo = ((kd * POW_LN2_L + e.ll) + (a.lo + b.lo - 0.5 * s.lo)) + r3 * p;

    // z = y log x.
    const dd yp = dd_two_prod(y, b.hi);
    const dd z = dd_fast_two_sum(yp.hi, yp.lo + y * log_lo);
    if (!(z.hi < 709.7 && z.hi > -745.2)) {
        if (z.hi > 709.79) {
            return {std::numeric_limits<double>::infinity(), true};
        }
        if (z.hi <= -745.2) {
            return {0.0, true};  // below 2^-1075: rounds to +0
        }
        return {0.0, false};  // near overflow
    }

    // exp z.
    constexpr double shift = 0x1.8p52;
    const double nshift = z.hi * POW_INV_LN2N + shift;
    const uint64_t nbits = std::bit_cast<uint64_t>(nshift);
    const double nd = nshift - shift;
    const double t1 = z.hi - nd * POW_LN2N_H;  // exact
    const double t2 = z.lo - nd * POW_LN2N_L;
    const dd t = dd_two_sum(t1, t2);
    const double th2 = t.hi * t.hi;
    const double q =
        th2 * (POW_EXP_Q[0] +
               t.hi * (POW_EXP_Q[1] +
                       t.hi * (POW_EXP_Q[2] + t.hi * (POW_EXP_Q[3] + t.hi * POW_EXP_Q[4]))));
    const double ql = (t.lo + t.hi * t.lo) + q;  // exp(t) - 1 = t.hi + ql
    const pow_exp_entry &te = POW_EXP[nbits & 255];
    const dd pr = dd_two_prod(te.h, t.hi);
    const dd sum = dd_fast_two_sum(te.h, pr.hi);
    const double lo = ((sum.lo + pr.lo) + (te.l + te.l * t.hi)) + te.h * ql;
    const dd res = dd_fast_two_sum(sum.hi, lo);

    // Ziv's test, then the scaling by 2^(n>>8).
    const double rel =
        POW_ERR_EXP + (std::fabs(y * r3) * POW_ERR_CUBIC + std::fabs(z.hi) * POW_ERR_Z);
    const int64_t n = static_cast<int64_t>(nbits & ((1ull << 52) - 1)) - (1ll << 51);
    const int64_t ex = n >> 8;
    if (ex > -1022) {
        return pow_round_normal(res.hi, res.lo, rel, ex);
    }
    return pow_round_subnormal(res.hi, res.lo, rel, ex);
}

// y as an integer: 0 not one, 1 odd, 2 even (every finite |y| >= 2^53, and the infinities).
static int pow_integer_class(double y) {
    const double ay = std::fabs(y);
    if (ay >= 0x1p53) {
        return 2;
    }
    if (std::floor(ay) != ay) {
        return 0;
    }
    return (static_cast<int64_t>(ay) & 1) != 0 ? 1 : 2;
}

// Every input outside the common case: zeros, infinities, NaNs, negative and subnormal x, and
// |y| outside [2^-80, 2^64), after C's Annex F.
[[gnu::noinline]] static double pow_special(double x, double y) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (y == 0 || x == 1.0) {
        return 1.0;  // even for a NaN x or y
    }
    if (x != x || y != y) {
        return x + y;
    }
    const int yclass = pow_integer_class(y);
    double ax = std::fabs(x);
    const double ay = std::fabs(y);
    if (ay == inf) {
        if (ax == 1.0) {
            return 1.0;
        }
        return (ax < 1.0) == (y < 0) ? inf : 0.0;
    }
    if (x == 0) {
        if (y < 0) {
            return yclass == 1 ? 1.0 / x : inf;
        }
        return yclass == 1 ? x : 0.0;
    }
    if (ax == inf) {
        const double v = y < 0 ? 0.0 : inf;
        return x < 0 && yclass == 1 ? -v : v;
    }
    double sign = 1.0;
    if (x < 0) {
        if (yclass == 0) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        sign = yclass == 1 ? -1.0 : 1.0;
    }
    if (ax == 1.0) {
        return sign;
    }
    if (ay < 0x1p-80) {
        return 1.0;  // |y log x| < 2^-70 (x > 0 here: y is no integer)
    }
    if (ay >= 0x1p64) {
        return sign * ((ax > 1.0) == (y > 0) ? inf : 0.0);  // |y log x| > 2^11
    }
    uint64_t ia = std::bit_cast<uint64_t>(ax);
    int64_t kextra = 0;
    if (ia < 0x0010000000000000ull) {
        ia = std::bit_cast<uint64_t>(ax * 0x1p64);
        kextra = -64;
    }
    const pow_fast_result f = pow_fast(ia, kextra, y);
    return sign * (f.decided ? f.value : math_slow_pow(ax, y));
}

// Whether (x, y) is the common case: x positive normal, 2^-80 <= |y| < 2^64.
static inline bool pow_common(uint64_t ix, uint64_t iy) {
    const uint64_t ey = (iy >> 52) & 0x7FF;
    return ix - 0x0010000000000000ull < 0x7FE0000000000000ull && ey - (1023 - 80) < 80 + 64;
}

double math_pow(double x, double y) {
    const uint64_t ix = std::bit_cast<uint64_t>(x);
    if (pow_common(ix, std::bit_cast<uint64_t>(y))) {
        const pow_fast_result f = pow_fast(ix, 0, y);
        return f.decided ? f.value : math_slow_pow(x, y);
    }
    return pow_special(x, y);
}
