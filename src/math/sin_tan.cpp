// Correctly rounded sine and tangent.
//
// Fast path, for 2^-27 <= |x| < 2^20: x = k pi/1024 + r with |r| <= pi/2048, the reduction in
// double-double with pi/1024 in three parts (Cody and Waite). With k = 512 (4m + q) + j, x is
// q quarter turns plus theta = j pi/1024 + r.
//
// sin: sin theta = S cos r + C sin r (cos theta = C cos r - S sin r for odd q), S and C =
// sin and cos of j pi/1024 from a table (a 26-bit leading part and a double, 2^-79). The
// leading terms S + C r27 (r27: the top 26 bits of r, so the product is exact) are summed
// exactly; the rest (below 2^-19 of the value) in double, with short Taylor polynomials for
// cos r - 1 and sin r - r.
// tan: within 62 degrees of a multiple of pi (or, as -tan(pi/2 - theta), of an odd multiple of
// pi/2) the Taylor polynomial of tan about j pi/1024 from a table, c0 + c1 r exact as above
// and the rest in double; elsewhere the quotient of sin theta and cos theta, both as above,
// by a remainder in double-double.
//
// The result hi + lo is within eps |hi| + e_red (times the slope 1 + tan^2, for tan) of the
// exact value: eps bounds the evaluation, e_red the reduction (pi/1024 is known to 2^-139, so
// k pi/1024 to k 2^-136). If every value within that bound rounds alike, that is the answer
// (Ziv's test); otherwise, and for |x| >= 2^20, the accurate path decides.
//
// Relative error of the evaluation (eps): the polynomials' truncation is below 2^-80. For sin,
// the rounding errors of the double terms are below 2^-52 (5 roundings) times 2^-19.7
// (cos r - 1) or 2^-21 (sin r - r) of the value, which is at least half of |S| (j > 0) or
// about |r| (j = 0); the cancellation in cos theta for j near 512 is at most a factor of 2
// (theta <= pi/2 - pi/2048): below 2^-68.3 in all, the test uses 2^-67.5. The quotient for
// tan: below 2^-67.3, the test uses 2^-66.5. tan's Taylor polynomial: the part in double is
// below (1 + tan^2 a) r^2 < 2^-16.5 of the value, its rounding errors below 6 2^-53 of it,
// the sums' below 3 2^-53 of 2^-16.4: 2^-66.3, the test uses 2^-66. The largest errors
// measured against MPFR over millions of arguments: 2^-70.0 (sin), 2^-70.2 (quotient),
// 2^-67.1 (Taylor).
//
// Tiny arguments: for |x| < 2^-26, sin x = x - x^3/6 + ... lies within x^2/6 < 2^-54 relative
// of x, less than half an ulp even where x is a power of two (the ulp below it is half as
// wide), so it rounds to x; for |x| < 2^-27, tan x = x + x^3/3 + ... lies within x^2/3 < 2^-55
// relative above x, so it rounds to x too. That includes the subnormals and keeps the sign of
// zero.
#include <bit>
#include <cmath>
#include <cstdint>

#include "math/dd.h"
#include "math/maths.h"
#include "math/slow.h"

#include "math/trig_tables.inc"

// The reduced argument: |x| = k pi/1024 + r (r as rh + rl, |rl| below 2^-52 |rh| + 2^-68: below
// 2^9 the sum is left unnormalised), n = k as an integer.
struct trig_reduced {
    double rh;
    double rl;
    double k;
    uint32_t n;
};

// ax in [2^-27, 2^20): k = ax 1024/pi rounded (k < 2^29), r = ax - k pi/1024. ax - k part1 is
// exact (k part1 has at most 53 bits and lies within a factor of 2 of ax, or k = 0). Below 2^9
// (k < 2^18) the second product is exact too; above, it is taken exactly as a double-double.
// Either way the error left is below k 2^-136 + 2^-104 |r|.
[[gnu::always_inline]] static inline trig_reduced trig_reduce(double ax) {
    const double shifter = 0x1.8p52;
    const double t = ax * trig_inv_step + shifter;
    const uint32_t n = static_cast<uint32_t>(std::bit_cast<uint64_t>(t));
    const double k = t - shifter;
    if (ax < 0x1p9) {
        const dd s = dd_two_sum(ax - k * trig_near1, -(k * trig_near2));
        return {s.hi, s.lo - k * trig_near3, k, n};
    }
    const double a = ax - k * trig_step1;
    const dd p = dd_two_prod(k, trig_step2);
    const dd s = dd_two_sum(a, -p.hi);
    const double lo = (s.lo - p.lo) - k * trig_step3;
    const dd r = dd_two_sum(s.hi, lo);
    return {r.hi, r.lo, k, n};
}

// v cut to its leading 26 bits (the rest dropped, toward zero): a product of two such numbers,
// or of one with a 27-bit number, is exact. Bit operations, beside the floating-point sums.
static inline double trig_top26(double v) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(v) & 0xfffffffff8000000u);
}

// What the sums need of r: r = r27 + rt with r27 of 26 bits (so b.hi r27 is exact for a table
// value b), c = cos r - 1 and u = sin r - r, from rh alone (rl moves them by 2^-50 of
// themselves, or, where r is tiny, by far less than 2^-80 of the value). Taylor to r^6; the
// next terms are below 2^-80.
struct trig_arg {
    double rh;
    double r27;
    double rt;
    double c;
    double u;
};

[[gnu::always_inline]] static inline trig_arg trig_arg_eval(trig_reduced red) {
    const double rh = red.rh;
    const double r27 = trig_top26(rh);
    const double rt = (rh - r27) + red.rl;
    const double r2 = rh * rh;
    const double c = r2 * (-0.5 + r2 * (0x1.5555555555555p-5 + r2 * -0x1.6c16c16c16c17p-10));
    const double s =
        r2 * (-0x1.5555555555555p-3 + r2 * (0x1.1111111111111p-7 + r2 * -0x1.a01a01a01a01ap-13));
    return {rh, r27, rt, c, rh * s};
}

// a cos r + b sin r as hi + lo, lo below 2^-19 of hi, for table values a = a.hi + a.lo (ad as a
// double) and b, with |a| >= |b r| (a = 0, or |a| >= sin(pi/1024) > |r|):
//   a + b r27 (exact)  +  a.lo + ad c + bd u + b.hi rt + b.lo rh.
[[gnu::always_inline]] static inline dd trig_combine(dd a, double ad, dd b, double bd,
                                                     const trig_arg &g) {
    const dd sum = dd_fast_two_sum(a.hi, b.hi * g.r27);
    const double small = (ad * g.c + bd * g.u) + (b.hi * g.rt + b.lo * g.rh);
    return {sum.hi, (small + a.lo) + sum.lo};
}

// hi if every value within err of hi + lo rounds to it, else NaN. With lo at most half an ulp
// of hi and err below 2^-54 |hi| (less than half the gap to either neighbour of hi), only
// the side of lo can cross a midpoint, so one sum tells.
static double trig_round(dd v, double err) {
    const double w = v.lo + std::copysign(err, v.lo);
    const bool decided = (v.hi + w == v.hi) & (err < 0x1p-54 * std::fabs(v.hi));
    return decided ? v.hi : NAN;
}

// sin or tan of an infinity or a NaN, by x - x: an infinity raises the invalid operation, a NaN
// comes back quieted with its sign and payload on every processor. The NaN an infinity makes
// is negative on x86-64 and positive on arm64, so its sign is cleared: the same bits on both.
static double trig_not_finite(double x, uint64_t abits) {
    const uint64_t nan = std::bit_cast<uint64_t>(x - x);
    return std::bit_cast<double>(abits == 0x7ff0000000000000u ? nan & 0x7fffffffffffffffu : nan);
}

static double trig_flip(double v, uint64_t sign) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(v) ^ (sign << 63));
}

double math_sin(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t abits = bits & 0x7fffffffffffffffu;
    if (abits < 0x3e50000000000000u)  // |x| < 2^-26, zeros and subnormals included
        return x;
    if (abits >= 0x4130000000000000u) {  // |x| >= 2^20, infinities and NaNs
        if (abits >= 0x7ff0000000000000u) return trig_not_finite(x, abits);
        return math_slow_sin(x);
    }
    const trig_reduced red = trig_reduce(std::bit_cast<double>(abits));
    const uint32_t j = red.n & 511;
    const uint32_t odd = (red.n >> 9) & 1;
    // sin of theta plus q quarter turns: sin, cos, -sin, -cos of theta. For odd q, a = C and
    // b = -S, so the table index of a moves from j to 512 - j.
    const uint32_t ia = odd ? 512 - j : j;
    const dd a = trig_sin_table[ia];
    const dd bt = trig_sin_table[512 - ia];
    const dd b = {trig_flip(bt.hi, odd), trig_flip(bt.lo, odd)};
    const dd w = trig_combine(a, a.hi + a.lo, b, b.hi + b.lo, trig_arg_eval(red));
    const dd v = dd_fast_two_sum(w.hi, w.lo);
    const double err = 0x1.6a09e667f3bcdp-68 * std::fabs(v.hi) + red.k * 0x1p-136;
    const double y = trig_round(v, err);
    if (y != y) return math_slow_sin(x);
    return trig_flip(y, ((red.n >> 10) ^ (bits >> 63)) & 1);
}

// tan(a + r) for a = i pi/1024, i <= 352 (a below 62 degrees, at least 0.49 from the pole),
// by the Taylor polynomial about a to r^9 (the rest below 2^-83 of the value): c0 + c1 r
// exact as far as the table holds them (c0 and c1 with 26-bit leading parts, r27 of 26 bits),
// the rest in double, below 2^-16 of the value.
[[gnu::always_inline]] static inline dd trig_tan_taylor(const double *c, double rh, double rl) {
    const double r27 = trig_top26(rh);
    const double rt = (rh - r27) + rl;
    const dd sum = dd_fast_two_sum(c[0], c[2] * r27);
    const double r2 = rh * rh;
    const double tail =
        r2 * ((c[4] + rh * c[5]) +
              r2 * ((c[6] + rh * c[7]) + r2 * ((c[8] + rh * c[9]) + r2 * (c[10] + rh * c[11]))));
    const double lo = ((tail + (c[2] * rt + c[3] * rh)) + c[1]) + sum.lo;
    return dd_fast_two_sum(sum.hi, lo);
}

double math_tan(double x) {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const uint64_t abits = bits & 0x7fffffffffffffffu;
    if (abits < 0x3e40000000000000u)  // |x| < 2^-27, zeros and subnormals included
        return x;
    if (abits >= 0x4130000000000000u) {
        if (abits >= 0x7ff0000000000000u) return trig_not_finite(x, abits);
        return math_slow_tan(x);
    }
    const trig_reduced red = trig_reduce(std::bit_cast<double>(abits));
    const uint32_t j = red.n & 511;
    const uint32_t odd = (red.n >> 9) & 1;
    // Within 62 degrees of a multiple of pi (tan x = tan theta, j <= 352), or within 62 degrees
    // of an odd multiple of pi/2 (tan x = -tan(pi/2 - theta), 512 - j <= 352): the Taylor
    // polynomial. The camera's half field of view, up to 60 degrees, lies in the first.
    if (odd ? j >= 160 : j <= 352) {
        const double *c = trig_tan_table[odd ? 512 - j : j];
        const dd t =
            odd ? trig_tan_taylor(c, -red.rh, -red.rl) : trig_tan_taylor(c, red.rh, red.rl);
        const double at = std::fabs(t.hi);
        const double err = 0x1p-66 * at + red.k * 0x1.01p-136 * (1.0 + at * at);
        const double y = trig_round(t, err);
        if (y != y) return math_slow_tan(x);
        return trig_flip(y, (bits >> 63) ^ odd);
    }
    // Elsewhere sin theta / cos theta or -cos theta / sin theta. The divisor is at least
    // sin(pi/2048), except for q odd and j = 0, within pi/2048 of a pole, where it is sin r.
    const dd s = trig_sin_table[j];
    const dd c = trig_sin_table[512 - j];
    const double sd = s.hi + s.lo;
    const double cd = c.hi + c.lo;
    // The quotient's leading part from sin theta and cos theta to 2^-18 (their first two terms),
    // so that the division runs beside the sums below.
    const double r = red.rh + red.rl;  // rl counts where r is tiny: near a pole
    const double sn0 = sd + cd * r;
    const double cs0 = cd - sd * r;
    // tan x = sin theta / cos theta for q even, -cos theta / sin theta for q odd (a branch:
    // the camera's arguments all lie in one quadrant).
    const double num0 = odd ? -cs0 : sn0;
    const double den0 = odd ? sn0 : cs0;
    const double inv = 1.0 / den0;
    const double q26 = trig_top26(num0 * inv);
    // sin theta = S cos r + C sin r and cos theta = C cos r - S sin r, each as three parts:
    // the table's leading part, its exact product with r27, and the rest (trig_combine's sum
    // left undone: the remainder below takes the parts one by one).
    const trig_arg g = trig_arg_eval(red);
    const double sn_p = c.hi * g.r27;
    const double cs_p = -(s.hi * g.r27);
    const double sn_lo = ((sd * g.c + cd * g.u) + (c.hi * g.rt + c.lo * g.rh)) + s.lo;
    const double cs_lo = ((cd * g.c - sd * g.u) - (s.hi * g.rt + s.lo * g.rh)) + c.lo;
    double num_a = s.hi, num_p = sn_p, num_lo = sn_lo;
    double den_a = c.hi, den_p = cs_p, den_lo = cs_lo;
    if (odd) {
        num_a = -c.hi;
        num_p = -cs_p;
        num_lo = -cs_lo;
        den_a = s.hi;
        den_p = sn_p;
        den_lo = sn_lo;
    }
    // num / den: q26 has 26 bits and lies within 2^-17 of the quotient, d26 is the top 26 bits
    // of den0. Both num and den lie within a factor 2 of their leading parts num_a and den_a
    // (|b r| <= |a| / 2), or den_a = 0 (the pole), so num_a - q26 d26, den_a - d26 and
    // den_a - den0 are exact. The remainder num - q26 den, below 2^-17 of num, is divided by
    // den = den0 (1 + e), |e| below 2^-18, as rem / den0 (1 - e + e^2) (the next term below
    // 2^-71 of the quotient).
    const double d26 = trig_top26(den0);
    const double dt = ((den_a - d26) + den_p) + den_lo;
    const double rem = (((num_a - q26 * d26) + num_p) - q26 * dt) + num_lo;
    const double e = (((den_a - den0) + den_p) + den_lo) * inv;
    const dd v = dd_fast_two_sum(q26, (rem * inv) * (1.0 - e * (1.0 - e)));
    // The bound from q26, within 2^-17 of the quotient (the slope 1 + tan^2 with a margin).
    const double aq = std::fabs(q26);
    const double err = 0x1.6a1p-67 * aq + red.k * 0x1.01p-136 * (1.0 + aq * aq);
    const double y = trig_round(v, err);
    if (y != y) return math_slow_tan(x);
    return trig_flip(y, bits >> 63);
}
