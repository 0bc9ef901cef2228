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
// The exact steps (Dekker's product, and the few products with a sum whose value is a double)
// use fused multiply-adds where the processor has them (x86-64 with AVX2 and FMA, chosen at run
// time; arm64 always): each gives the same double as the portable step, so every build and
// every processor gives the same bits. No other expression is fused (-ffp-contract=off).
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "math/dd.h"
#include "math/maths.h"
#include "math/pow_paths.h"
#include "math/slow.h"

// The functions on four-lane vectors are inlined into the one compiled for AVX2, so GCC's note
// on their calling convention without AVX does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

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
// 2^-68, plus 745.2 2^-80 for |z| 2^-80, plus 2^-71.5 for the rounding of lo +- err in the
// rounding test (|lo| < 2^-18.9: hi + lo is left unnormalised).
static constexpr double POW_ERR_EXP = 0x1.6p-68;
static constexpr double POW_ERR_CUBIC = 0x1p-50;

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

// Two lanes of doubles and of their bits: one SSE2 or NEON register, the operations lane by
// lane, each the same IEEE operation as the scalar code's.
typedef double pow_v2d __attribute__((vector_size(16)));
typedef uint64_t pow_v2u __attribute__((vector_size(16)));

// c as a double or in both lanes.
template <class D>
[[gnu::always_inline]] static inline D pow_splat(double c) {
    if constexpr (sizeof(D) == sizeof(double)) {
        return c;
    } else if constexpr (sizeof(D) == 2 * sizeof(double)) {
        return D{c, c};
    } else {
        return D{c, c, c, c};
    }
}

// The double-double steps of dd.h, for a double or a pair of them.
template <class D>
struct pow_dd {
    D hi;
    D lo;
};

template <class D>
[[gnu::always_inline]] static inline pow_dd<D> pow_two_sum(D a, D b) {
    const D s = a + b;
    const D bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

template <class D>
[[gnu::always_inline]] static inline pow_dd<D> pow_fast_two_sum(D a, D b) {
    const D s = a + b;
    return {s, b - (s - a)};
}

// a b + c rounded once, lane by lane (GCC makes one instruction of the lanes). Only in
// functions compiled for FMA (or on arm64), where __builtin_fma is the instruction, never
// libm's fma; only for the exact steps below.
template <class D>
[[gnu::always_inline]] static inline D pow_fma(D a, D b, D c) {
    if constexpr (sizeof(D) == sizeof(double)) {
        return __builtin_fma(a, b, c);
    } else if constexpr (sizeof(D) == 2 * sizeof(double)) {
        return D{__builtin_fma(a[0], b[0], c[0]), __builtin_fma(a[1], b[1], c[1])};
    } else {
        return D{__builtin_fma(a[0], b[0], c[0]), __builtin_fma(a[1], b[1], c[1]),
                 __builtin_fma(a[2], b[2], c[2]), __builtin_fma(a[3], b[3], c[3])};
    }
}

// a b exactly, as the rounded product and its error. Fused: the error is a b - p rounded once,
// which is the exact error whenever that is a double: here |a| >= 2^-80 (y) and b is log x's
// high part (|b| >= 2^-63 or 0: r is a multiple of 2^-62, t0 of 2^-42), so the error, a
// multiple of ulp(a) ulp(b) >= 2^-247, is far above the subnormals, and nothing overflows
// (|a b| < 2^74, Veltkamp's split below 2^92). Dekker's form gives the exact error too,
// so both give the same two doubles; an exact zero error is +0 in both (a nonzero sum that
// cancels, or x - x, rounds to +0).
template <bool FUSED, class D>
[[gnu::always_inline]] static inline pow_dd<D> pow_two_prod(D a, D b) {
    const D p = a * b;
    if constexpr (FUSED) {
        return {p, pow_fma(a, b, -p)};
    }
    const D ca = pow_splat<D>(134217729.0) * a;  // Veltkamp's split, 2^27 + 1
    const D ah = ca - (ca - a);
    const D al = a - ah;
    const D cb = pow_splat<D>(134217729.0) * b;
    const D bh = cb - (cb - b);
    const D bl = b - bh;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

[[gnu::always_inline]] static inline double pow_as_double(uint64_t u) {
    return std::bit_cast<double>(u);
}
[[gnu::always_inline]] static inline pow_v2d pow_as_double(pow_v2u u) { return (pow_v2d)u; }
[[gnu::always_inline]] static inline uint64_t pow_as_bits(double d) {
    return std::bit_cast<uint64_t>(d);
}
[[gnu::always_inline]] static inline pow_v2u pow_as_bits(pow_v2d d) { return (pow_v2u)d; }

// The log table's entries for x's bits (the index of m's interval, bits 44 to 51 of
// bits - bits of sqrt(1/2)) and the exp table's for n (its low 8 bits). The vector forms take
// each lane's index from its own element, so that the indices come from the integer registers
// the lanes were built from rather than out of the vector.
[[gnu::always_inline]] static inline uint64_t pow_log_index(uint64_t ix) {
    return ((ix - POW_SQRT_HALF_BITS) >> 44) & 255;
}

[[gnu::always_inline]] static inline void pow_gather_log(uint64_t ix, double *c, double *lh,
                                                         double *ll) {
    const pow_log_entry &e = POW_LOG[pow_log_index(ix)];
    *c = e.c;
    *lh = e.lh;
    *ll = e.ll;
}

[[gnu::always_inline]] static inline void pow_gather_exp(uint64_t nbits, double *th, double *tl) {
    *th = POW_EXP[nbits & 255].h;
    *tl = POW_EXP[nbits & 255].l;
}

template <class D, class U>
[[gnu::always_inline]] static inline void pow_gather_log(U ix, D *c, D *lh, D *ll) {
    for (unsigned l = 0; l < sizeof(D) / sizeof(double); l++) {
        const pow_log_entry &e = POW_LOG[pow_log_index(ix[l])];
        (*c)[l] = e.c;
        (*lh)[l] = e.lh;
        (*ll)[l] = e.ll;
    }
}

template <class D, class U>
[[gnu::always_inline]] static inline void pow_gather_exp(U nbits, D *th, D *tl) {
    for (unsigned l = 0; l < sizeof(D) / sizeof(double); l++) {
        (*th)[l] = POW_EXP[nbits[l] & 255].h;
        (*tl)[l] = POW_EXP[nbits[l] & 255].l;
    }
}

// Four lanes, for AVX2's registers (x86-64 with GCC only: see math_pow4; clang refuses 32-byte
// vectors between functions not compiled for AVX, which the templates below are).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(_WIN32)
#define POW_HAVE_QUAD 1
typedef double pow_v4d __attribute__((vector_size(32)));
typedef uint64_t pow_v4u __attribute__((vector_size(32)));

[[gnu::always_inline]] static inline pow_v4d pow_as_double(pow_v4u u) { return (pow_v4d)u; }
[[gnu::always_inline]] static inline pow_v4u pow_as_bits(pow_v4d d) { return (pow_v4u)d; }

#endif

// What the fast path computes before its decisions: z = y log x (its high part), n as
// nd = round(z 256 / ln 2) and in the low bits of nbits, x^y = (hi + lo) 2^(n>>8) within
// rel hi.
template <class D, class U>
struct pow_core_out {
    D zh;
    D nd;
    U nbits;
    D hi;
    D lo;
    D rel;
};

// The fast path's arithmetic on (bits of) positive normal x and 2^-80 <= |y| < 2^64, for a
// double or a pair; kd_extra is added to x's exponent (subnormal x scaled up). The log table
// and the exp table are read in two steps, the second once n is known.
// FUSED: the exact steps as fused multiply-adds, the same doubles (see each).
template <bool SHORT_Y, bool FUSED, class D, class U>
[[gnu::always_inline]] static inline pow_core_out<D, U> pow_core(U ix, D y, D kd_extra) {
    constexpr double shift = 0x1.8p52;
    // log x: k = (bits - bits of sqrt(1/2)) >> 52 as a signed 12-bit number, as a double.
    const U tmp = ix - POW_SQRT_HALF_BITS;
    const U ku = tmp >> 52;
    const U kbias = (ku + 2048) & 4095;  // k + 2048
    const D kd =
        (pow_as_double(kbias | 0x4330000000000000ull) - pow_splat<D>(0x1p52 + 2048)) + kd_extra;
    const U mbits = ix - (ku << 52);
    const D m = pow_as_double(mbits);
    D c, lh, ll, th, tl;
    pow_gather_log(ix, &c, &lh, &ll);
    // r = m c - 1 and t0 are exact (doubles), so rounding them once, fused, changes nothing;
    // an exact zero is +0 both ways.
    D r, t0;
    if constexpr (FUSED) {
        r = pow_fma(m, c, pow_splat<D>(-1.0));
        t0 = pow_fma(kd, pow_splat<D>(POW_LN2_H), lh);
    } else {
        const D mh = pow_as_double(mbits & ~((1ull << 26) - 1));
        const D ml = m - mh;
        r = (mh * c - pow_splat<D>(1.0)) + ml * c;  // exact: see make_pow_tables
        t0 = kd * pow_splat<D>(POW_LN2_H) + lh;     // exact: multiples of 2^-42 below 2^11
    }
    const pow_dd<D> a = pow_two_sum(t0, r);
    // r^2 = rh^2 + rl (r + rh), rh of 26 bits: the first exact, the second below 2^-25 r^2.
    const D rh = pow_as_double(pow_as_bits(r) & ~((1ull << 27) - 1));
    const D rl = r - rh;
    const D r2 = rh * rh;
    const pow_dd<D> b = pow_fast_two_sum(a.hi, pow_splat<D>(-0.5) * r2);  // |r^2/2| < |a.hi| / 2^9
    const D rr = r * r;
    const D r3 = rr * r;
    const D p = (pow_splat<D>(POW_LOG_P[0]) + r * pow_splat<D>(POW_LOG_P[1])) +
                rr * ((pow_splat<D>(POW_LOG_P[2]) + r * pow_splat<D>(POW_LOG_P[3])) +
                      rr * (pow_splat<D>(POW_LOG_P[4]) + r * pow_splat<D>(POW_LOG_P[5])));
    const D log_lo = ((kd * pow_splat<D>(POW_LN2_L) + ll) +
                      (a.lo + b.lo - pow_splat<D>(0.5) * (rl * (r + rh)))) +
                     r3 * p;

    // z = y log x. A y of at most 26 significant bits (an integer shininess) times the halves
    // of b.hi, 27 and 26 bits, is exact without Dekker's product: the rounded product and its
    // exact error, as Dekker's or the fused product gives. An exact zero error here is -0 when
    // y < 0 and b.hi has at most 27 bits, +0 fused: a zero's sign no later step can see (the
    // zeros it reaches are only added and multiplied, and compared, before lo + err, err > 0).
    pow_dd<D> yp;
    if constexpr (FUSED) {
        yp = pow_two_prod<true>(y, b.hi);
    } else if constexpr (SHORT_Y) {
        const D bh = pow_as_double(pow_as_bits(b.hi) & ~((1ull << 26) - 1));
        yp = pow_fast_two_sum(y * bh, y * (b.hi - bh));
    } else {
        yp = pow_two_prod<false>(y, b.hi);
    }
    const pow_dd<D> z = pow_fast_two_sum(yp.hi, yp.lo + y * log_lo);

    // exp z.
    const D nshift = z.hi * pow_splat<D>(POW_INV_LN2N) + pow_splat<D>(shift);
    const U nbits = pow_as_bits(nshift);
    const D nd = nshift - pow_splat<D>(shift);
    const D t1 = FUSED ? pow_fma(-nd, pow_splat<D>(POW_LN2N_H), z.hi)  // exact, the same
                       : z.hi - nd * pow_splat<D>(POW_LN2N_H);
    const D t2 = z.lo - nd * pow_splat<D>(POW_LN2N_L);
    const pow_dd<D> t = pow_two_sum(t1, t2);
    const D th2 = t.hi * t.hi;
    const D q = th2 * ((pow_splat<D>(POW_EXP_Q[0]) + t.hi * pow_splat<D>(POW_EXP_Q[1])) +
                       th2 * ((pow_splat<D>(POW_EXP_Q[2]) + t.hi * pow_splat<D>(POW_EXP_Q[3])) +
                              th2 * pow_splat<D>(POW_EXP_Q[4])));
    const D ql = (t.lo + t.hi * t.lo) + q;  // exp(t) - 1 = t.hi + ql
    pow_gather_exp(nbits, &th, &tl);
    // 2^(j/256) (1 + t.hi + ql): th's top 27 bits times t.hi's top 26 bits is exact, the rest
    // of th t.hi is below 2^-25 of it.
    const D thh = pow_as_double(pow_as_bits(th) & ~((1ull << 26) - 1));
    const D tq = pow_as_double(pow_as_bits(t.hi) & ~((1ull << 27) - 1));
    const D prh = thh * tq;
    const D prl = (th - thh) * tq + th * (t.hi - tq);
    const pow_dd<D> sum = pow_fast_two_sum(th, prh);
    const D lo = ((sum.lo + prl) + (tl + tl * t.hi)) + th * ql;
    const D ar3 = pow_as_double(pow_as_bits(y * r3) & 0x7FFFFFFFFFFFFFFFull);
    return {z.hi,   nd, nbits,
            sum.hi, lo, pow_splat<D>(POW_ERR_EXP) + ar3 * pow_splat<D>(POW_ERR_CUBIC)};
}

// 2^(n>>8) from nbits, for n>>8 in [-1022, 1023].
template <class U>
[[gnu::always_inline]] static inline U pow_scale_bits(U nbits) {
    return (((nbits & ((1ull << 52) - 1)) >> 8) - (1ull << 43) + 1023) << 52;
}

// (bits of a positive normal double) times 2^kextra, raised to y with 2^-80 <= |y| < 2^64.
template <bool SHORT_Y, bool FUSED>
[[gnu::always_inline]] static inline pow_fast_result pow_fast(uint64_t ix, double kd_extra,
                                                              double y) {
    const pow_core_out<double, uint64_t> o = pow_core<SHORT_Y, FUSED>(ix, y, kd_extra);
    if (!(o.zh < 709.7 && o.zh > -745.2)) {
        if (o.zh > 709.79) {
            return {std::numeric_limits<double>::infinity(), true};
        }
        if (o.zh <= -745.2) {
            return {0.0, true};  // below 2^-1075: rounds to +0
        }
        return {0.0, false};  // near overflow
    }
    if (o.nd >= -1021 * 256.0) {
        const double err = o.rel * o.hi;
        const double up = o.hi + (o.lo + err);
        const double down = o.hi + (o.lo - err);
        if (up != down) {
            return {0.0, false};
        }
        return {up * std::bit_cast<double>(pow_scale_bits(o.nbits)), true};
    }
    const int64_t ex = static_cast<int64_t>((o.nbits & ((1ull << 52) - 1)) >> 8) - (1ll << 43);
    return pow_round_subnormal(o.hi, o.lo, o.rel, ex);
}

// Whether y has at most 26 significant bits.
static inline bool pow_short(uint64_t iy) { return (iy & ((1ull << 27) - 1)) == 0; }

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
    double kd_extra = 0;
    if (ia < 0x0010000000000000ull) {
        ia = std::bit_cast<uint64_t>(ax * 0x1p64);
        kd_extra = -64;
    }
    const pow_fast_result f = pow_fast<false, false>(ia, kd_extra, y);
    return sign * (f.decided ? f.value : math_slow_pow(ax, y));
}

// Whether (x, y) is the common case: x positive normal, 2^-80 <= |y| < 2^64.
static inline bool pow_common(uint64_t ix, uint64_t iy) {
    const uint64_t ey = (iy >> 52) & 0x7FF;
    return ix - 0x0010000000000000ull < 0x7FE0000000000000ull && ey - (1023 - 80) < 80 + 64;
}

// x^y with the exact steps fused or not.
template <bool FUSED>
[[gnu::always_inline]] static inline double pow_scalar_body(double x, double y) {
    const uint64_t ix = std::bit_cast<uint64_t>(x);
    const uint64_t iy = std::bit_cast<uint64_t>(y);
    if (pow_common(ix, iy)) {
        // Fused, Dekker's product costs what the short one does.
        const pow_fast_result f = FUSED || pow_short(iy) ? pow_fast<true, FUSED>(ix, 0.0, y)
                                                         : pow_fast<false, FUSED>(ix, 0.0, y);
        return f.decided ? f.value : math_slow_pow(x, y);
    }
    return pow_special(x, y);
}

double math_pow_portable(double x, double y) { return pow_scalar_body<false>(x, y); }

// The fused arithmetic: on x86-64 in functions compiled for AVX2 and FMA, called on the
// processors that have both; on arm64 everywhere (FMA is part of its base instruction set).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define POW_FUSED_X86 1
#define POW_FUSED_TARGET [[gnu::target("avx2,fma")]]
static bool pow_have_fused() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
#elif defined(__aarch64__)
#define POW_FUSED_ARM 1
#define POW_FUSED_TARGET
#endif

#if defined(POW_FUSED_TARGET)
POW_FUSED_TARGET static double pow_fused(double x, double y) { return pow_scalar_body<true>(x, y); }
#endif

double math_pow(double x, double y) {
#if defined(POW_FUSED_X86)
    if (pow_have_fused()) {
        return pow_fused(x, y);
    }
#elif defined(POW_FUSED_ARM)
    return pow_fused(x, y);
#endif
    return math_pow_portable(x, y);
}

// One lane's power outside the lanes' arithmetic, fused or not.
template <bool FUSED>
static inline double pow_one(double x, double y) {
#if defined(POW_FUSED_TARGET)
    if constexpr (FUSED) {
        return pow_fused(x, y);
    }
#endif
    return math_pow_portable(x, y);
}
// One lane of a pair: x's bits without the sign and the sign of the result, when (|x|, y) is the
// common case and x < 0 has an integer y.
static inline bool pow_lane(double x, double y, uint64_t *ia, double *sign) {
    uint64_t ix = std::bit_cast<uint64_t>(x);
    *sign = 1.0;
    if ((ix >> 63) != 0) {
        const int yclass = pow_integer_class(y);
        if (yclass == 0) {
            return false;
        }
        *sign = yclass == 1 ? -1.0 : 1.0;
        ix &= ~(1ull << 63);
    }
    *ia = ix;
    return pow_common(ix, std::bit_cast<uint64_t>(y));
}

// The lanes' powers from the fast path's output: sign[l] x^y where the bound leaves one
// rounding and z and the result are within the normal range, else the lane on its own.
template <bool FUSED, int N, class D, class U>
[[gnu::always_inline]] static inline void pow_lanes_finish(const pow_core_out<D, U> &o,
                                                           const double *x, const double *y,
                                                           const double *sign, double *out) {
    const D err = o.rel * o.hi;
    const D up = o.hi + (o.lo + err);
    const D down = o.hi + (o.lo - err);
    const auto ok = (o.zh < 709.7) & (o.zh > -745.2) & (o.nd >= -1021 * 256.0) & (up == down);
    const D v = up * pow_as_double(pow_scale_bits(o.nbits));
    for (int l = 0; l < N; l++) {
        out[l] = ok[l] != 0 ? sign[l] * v[l] : pow_one<FUSED>(x[l], y[l]);
    }
}

// Two powers through the pair arithmetic; a lane it cannot decide goes to math_pow.
template <bool FUSED>
[[gnu::always_inline]] static inline void pow_pair_body(const double *x, const double *y,
                                                        double *out) {
    uint64_t ia0 = 0;
    uint64_t ia1 = 0;
    double s0 = 1.0;
    double s1 = 1.0;
    const bool common0 = pow_lane(x[0], y[0], &ia0, &s0);
    const bool common1 = pow_lane(x[1], y[1], &ia1, &s1);
    if (common0 && common1) {
        const pow_v2u ia = {ia0, ia1};
        const pow_v2d yv = {y[0], y[1]};
        const pow_v2d zero = {0.0, 0.0};
        const pow_core_out<pow_v2d, pow_v2u> o =
            FUSED || pow_short(std::bit_cast<uint64_t>(y[0]) | std::bit_cast<uint64_t>(y[1]))
                ? pow_core<true, FUSED>(ia, yv, zero)
                : pow_core<false, FUSED>(ia, yv, zero);
        const double sign[2] = {s0, s1};
        pow_lanes_finish<FUSED, 2>(o, x, y, sign, out);
        return;
    }
    out[0] = pow_one<FUSED>(x[0], y[0]);
    out[1] = pow_one<FUSED>(x[1], y[1]);
}

static void pow_pair(const double *x, const double *y, double *out) {
    pow_pair_body<false>(x, y, out);
}

#if defined(POW_FUSED_TARGET)
POW_FUSED_TARGET static void pow_pair_fused(const double *x, const double *y, double *out) {
    pow_pair_body<true>(x, y, out);
}
#endif

// The same in AVX2's three-operand encoding, on the processors that have it: the same IEEE
// operations on the same two lanes (no fused multiply-add), so the same bits.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define POW_HAVE_AVX2 1
[[gnu::target("avx2")]] static void pow_pair_avx2(const double *x, const double *y, double *out) {
    pow_pair_body<false>(x, y, out);
}
#endif

#if defined(POW_HAVE_QUAD)
// Four powers in AVX2's four-lane registers, on the processors that have it; a lane it cannot
// decide goes to math_pow. Not on Windows, whose compilers do not align the stack for
// 32-byte spills.
template <bool FUSED>
[[gnu::always_inline]] static inline void pow_quad_body(const double *x, const double *y,
                                                        double *out) {
    uint64_t ia[4] = {0, 0, 0, 0};
    double sign[4] = {1.0, 1.0, 1.0, 1.0};
    bool common = true;
    for (int l = 0; l < 4; l++) {
        common &= pow_lane(x[l], y[l], &ia[l], &sign[l]);
    }
    if (common) {
        const pow_v4u iv = {ia[0], ia[1], ia[2], ia[3]};
        const pow_v4d yv = {y[0], y[1], y[2], y[3]};
        const pow_v4d zero = {0.0, 0.0, 0.0, 0.0};
        const uint64_t ybits = std::bit_cast<uint64_t>(y[0]) | std::bit_cast<uint64_t>(y[1]) |
                               std::bit_cast<uint64_t>(y[2]) | std::bit_cast<uint64_t>(y[3]);
        const pow_core_out<pow_v4d, pow_v4u> o = FUSED || pow_short(ybits)
                                                     ? pow_core<true, FUSED>(iv, yv, zero)
                                                     : pow_core<false, FUSED>(iv, yv, zero);
        pow_lanes_finish<FUSED, 4>(o, x, y, sign, out);
        return;
    }
    for (int l = 0; l < 4; l++) {
        out[l] = pow_one<FUSED>(x[l], y[l]);
    }
}

[[gnu::target("avx2")]] static void pow_quad_avx2(const double *x, const double *y, double *out) {
    pow_quad_body<false>(x, y, out);
}

[[gnu::target("avx2,fma")]] static void pow_quad_fused(const double *x, const double *y,
                                                       double *out) {
    pow_quad_body<true>(x, y, out);
}
#endif

// math_pow4 with the fused arithmetic where allowed and the processor has it.
[[gnu::noinline]] static void pow_lanes(const double *x, const double *y, double *out,
                                        uint32_t count, bool allow_fused) {
    uint32_t i = 0;
#if defined(POW_HAVE_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        const bool fused = allow_fused && __builtin_cpu_supports("fma");
#if defined(POW_HAVE_QUAD)
        if (count == 4) {
            if (fused) {
                pow_quad_fused(x, y, out);
            } else {
                pow_quad_avx2(x, y, out);
            }
            return;
        }
#endif
        for (; i + 2 <= count; i += 2) {
            if (fused) {
                pow_pair_fused(x + i, y + i, out + i);
            } else {
                pow_pair_avx2(x + i, y + i, out + i);
            }
        }
    }
#elif defined(POW_FUSED_ARM)
    if (allow_fused) {
        for (; i + 2 <= count; i += 2) {
            pow_pair_fused(x + i, y + i, out + i);
        }
    }
#endif
    for (; i + 2 <= count; i += 2) {
        pow_pair(x + i, y + i, out + i);
    }
    if (i < count) {
        out[i] = allow_fused ? math_pow(x[i], y[i]) : math_pow_portable(x[i], y[i]);
    }
}

void math_pow4(const double *x, const double *y, double *out, uint32_t count) {
#if defined(POW_FUSED_X86)
    // The shading's groups (two or four lights) straight to their lanes, without pow_lanes'
    // frame: its registers and stack cost about a nanosecond a call.
    if (pow_have_fused()) {
#if defined(POW_HAVE_QUAD)
        if (count == 4) {
            pow_quad_fused(x, y, out);
            return;
        }
#endif
        if (count == 2) {
            pow_pair_fused(x, y, out);
            return;
        }
    }
#endif
    pow_lanes(x, y, out, count, true);
}

void math_pow4_portable(const double *x, const double *y, double *out, uint32_t count) {
    pow_lanes(x, y, out, count, false);
}
