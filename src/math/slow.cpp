// The accurate path: numbers of a few to 64 limbs of 64 bits, integer arithmetic only (the same
// bits on every compiler and processor), series for log, exp, sin, cos and atan, and Ziv's loop:
// each evaluation carries a bound on its error, and when the interval around it still holds a
// rounding boundary (a midpoint between two doubles) the evaluation is repeated with twice the
// limbs. pow's exact midpoints, which no precision would decide, are recognised exactly.
#include "math/slow.h"

#include "math/slow_levels.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "math/slow_tables.inc"

using u64 = uint64_t;
using u128 = unsigned __int128;

// The working precisions, in limbs; the most limbs a number holds.
static constexpr int slow_levels[] = {2, 4, 8, 16, 32, 64};
static constexpr int slow_max_limbs = 64;

// sign * 0.m[0] m[1] ... m[n-1] (binary) * 2^e, m[0]'s top bit set; sign 0 for zero (m and e
// then unused). The precision n is every operation's template parameter: only n limbs are
// touched.
struct slow_num {
    int sign;
    int64_t e;
    u64 m[slow_max_limbs];
};

// The error bound of a result, relative: |computed - exact| < 2^(c - 64n) * |computed| at n
// limbs (see the bounds at each function).
static constexpr int slow_err_trig = 32;
static constexpr int slow_err_pow = 40;

static int slow_clz(u64 v) { return std::countl_zero(v); }

template <int n>
static void slow_zero(slow_num *r) {
    r->sign = 0;
    r->e = 0;
    for (int i = 0; i < n; ++i) r->m[i] = 0;
}

template <int n>
static void slow_copy(slow_num *r, const slow_num *a) {
    r->sign = a->sign;
    r->e = a->e;
    for (int i = 0; i < n; ++i) r->m[i] = a->m[i];
}

// Makes r from the big-endian limbs p[0..len), value 0.p * 2^e, normalised and truncated to n
// limbs.
template <int n>
static void slow_pack(slow_num *r, int sign, int64_t e, const u64 *p, int len) {
    int first = 0;
    while (first < len && p[first] == 0) ++first;
    if (first == len) {
        slow_zero<n>(r);
        return;
    }
    const int bits = slow_clz(p[first]);
    r->sign = sign;
    r->e = e - 64 * static_cast<int64_t>(first) - bits;
    // (lo >> 1) >> (63 - bits) is lo >> (64 - bits), and 0 for bits = 0.
    if (first + n < len) {
        for (int i = 0; i < n; ++i) {
            r->m[i] = (p[first + i] << bits) | ((p[first + i + 1] >> 1) >> (63 - bits));
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        const int k = first + i;
        const u64 hi = k < len ? p[k] : 0;
        const u64 lo = k + 1 < len ? p[k + 1] : 0;
        r->m[i] = (hi << bits) | ((lo >> 1) >> (63 - bits));
    }
}

// A double's value, exactly (53 bits fit in any precision).
template <int n>
static void slow_from_double(slow_num *r, double x) {
    const u64 bits = std::bit_cast<u64>(x);
    const int sign = bits >> 63 ? -1 : 1;
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    u64 mant = bits & ((u64{1} << 52) - 1);
    int64_t e;  // x = mant * 2^e
    if (field == 0) {
        e = -1074;
    } else {
        mant |= u64{1} << 52;
        e = field - 1075;
    }
    u64 p[1] = {mant};
    for (int i = 0; i < n; ++i) r->m[i] = 0;
    slow_pack<n>(r, sign, e + 64, p, 1);
}

template <int n>
static void slow_from_u64(slow_num *r, u64 v) {
    u64 p[1] = {v};
    for (int i = 0; i < n; ++i) r->m[i] = 0;
    slow_pack<n>(r, 1, 64, p, 1);
}

// A constant of the table, truncated to n limbs.
template <int n>
static void slow_constant(slow_num *r, const u64 *limbs, int e) {
    r->sign = 1;
    r->e = e;
    for (int i = 0; i < n; ++i) r->m[i] = limbs[i];
}

// Compares |a| and |b| (both nonzero).
template <int n>
static int slow_cmp_abs(const slow_num *a, const slow_num *b) {
    if (a->e != b->e) return a->e > b->e ? 1 : -1;
    for (int i = 0; i < n; ++i) {
        if (a->m[i] != b->m[i]) return a->m[i] > b->m[i] ? 1 : -1;
    }
    return 0;
}

// r = a + b. The smaller operand is aligned into n + 1 limbs (its bits below are dropped), the
// sum truncated to n limbs: the error is below 2 units of the last limb of the larger operand
// or of the result, whichever is larger.
template <int n>
static void slow_add(slow_num *r, const slow_num *a, const slow_num *b) {
    if (b->sign == 0) {
        slow_copy<n>(r, a);
        return;
    }
    if (a->sign == 0) {
        slow_copy<n>(r, b);
        return;
    }
    if (slow_cmp_abs<n>(a, b) < 0) {
        const slow_num *t = a;
        a = b;
        b = t;
    }
    u64 A[slow_max_limbs + 2];
    u64 B[slow_max_limbs + 2];
    for (int i = 0; i < n; ++i) A[i + 1] = a->m[i];
    A[0] = 0;
    A[n + 1] = 0;
    const int64_t d = a->e - b->e;
    const int len = n + 2;  // A[0] takes the carry
    for (int i = 0; i < len; ++i) B[i] = 0;
    if (d < 64 * static_cast<int64_t>(n + 1)) {
        const int ls = static_cast<int>(d / 64);
        const int bs = static_cast<int>(d % 64);
        // b's limbs between zeros: bb[j + 1] = b->m[j].
        u64 bb[slow_max_limbs + 2];
        bb[0] = 0;
        for (int i = 0; i < n; ++i) bb[i + 1] = b->m[i];
        bb[n + 1] = 0;
        // b's limb src lands at k = src + 1 + ls, shifted right by bs bits.
        for (int k = 1 + ls; k < len; ++k) {
            const int src = k - 1 - ls;
            B[k] = (bb[src + 1] >> bs) | ((bb[src] << 1) << (63 - bs));
        }
    }
    if (a->sign == b->sign) {
        u64 carry = 0;
        for (int k = len - 1; k >= 0; --k) {
            const u128 s = static_cast<u128>(A[k]) + B[k] + carry;
            A[k] = static_cast<u64>(s);
            carry = static_cast<u64>(s >> 64);
        }
        // The top bit of A[1] stays set (a's is) unless the sum carried into A[0].
        const int sign = a->sign;
        const int64_t e = a->e;
        if (A[0] != 0) {
            for (int i = 0; i < n; ++i) r->m[i] = (A[i] << 63) | (A[i + 1] >> 1);
            r->e = e + 1;
        } else {
            for (int i = 0; i < n; ++i) r->m[i] = A[i + 1];
            r->e = e;
        }
        r->sign = sign;
        return;
    } else {
        u64 borrow = 0;
        for (int k = len - 1; k >= 0; --k) {
            const u128 s = static_cast<u128>(A[k]) - B[k] - borrow;
            A[k] = static_cast<u64>(s);
            borrow = static_cast<u64>(s >> 64) & 1;
        }
    }
    slow_pack<n>(r, a->sign, a->e + 64, A, len);
}

static void slow_neg(slow_num *r) { r->sign = -r->sign; }

template <int n>
static void slow_sub(slow_num *r, const slow_num *a, const slow_num *b) {
    slow_num nb;
    slow_copy<n>(&nb, b);
    slow_neg(&nb);
    slow_add<n>(r, a, &nb);
}

// r = a * b, truncated: relative error below 2^(1 - 64n).
template <int n>
static void slow_mul(slow_num *r, const slow_num *a, const slow_num *b) {
    if (a->sign == 0 || b->sign == 0) {
        slow_zero<n>(r);
        return;
    }
    u64 p[2 * slow_max_limbs];
    for (int i = 0; i < 2 * n; ++i) p[i] = 0;
    for (int i = n - 1; i >= 0; --i) {
        u64 carry = 0;
        const u64 ai = a->m[i];
        for (int j = n - 1; j >= 0; --j) {
            const u128 t = static_cast<u128>(ai) * b->m[j] + p[i + j + 1] + carry;
            p[i + j + 1] = static_cast<u64>(t);
            carry = static_cast<u64>(t >> 64);
        }
        p[i] = carry;
    }
    // Both in [1/2, 1): the product is in [1/4, 1), its top bit in p[0]'s first or second place.
    const int bits = static_cast<int>(1 - (p[0] >> 63));
    r->sign = a->sign * b->sign;
    r->e = a->e + b->e - bits;
    for (int i = 0; i < n; ++i) r->m[i] = (p[i] << bits) | ((p[i + 1] >> 1) >> (63 - bits));
}

// r = a * v for an integer v > 0, truncated: relative error below 2^(1 - 64n).
template <int n>
static void slow_mul_u64(slow_num *r, const slow_num *a, u64 v) {
    if (a->sign == 0) {
        slow_zero<n>(r);
        return;
    }
    u64 p[slow_max_limbs + 1];
    u64 carry = 0;
    for (int i = n - 1; i >= 0; --i) {
        const u128 t = static_cast<u128>(a->m[i]) * v + carry;
        p[i + 1] = static_cast<u64>(t);
        carry = static_cast<u64>(t >> 64);
    }
    p[0] = carry;
    slow_pack<n>(r, a->sign, a->e + 64, p, n + 1);
}

// r = a / v for an integer v > 0, truncated: relative error below 2^(1 - 64n).
template <int n>
static void slow_div_u64(slow_num *r, const slow_num *a, u64 v) {
    if (a->sign == 0) {
        slow_zero<n>(r);
        return;
    }
    u64 q[slow_max_limbs + 1];
    u64 rem = 0;
    for (int i = 0; i <= n; ++i) {
        const u128 cur = (static_cast<u128>(rem) << 64) | (i < n ? a->m[i] : 0);
        q[i] = static_cast<u64>(cur / v);
        rem = static_cast<u64>(cur) - q[i] * v;
    }
    slow_pack<n>(r, a->sign, a->e, q, n + 1);
}

// 1/d for the first level's series, computed at compile time: 0.m0 m1 * 2^e, truncated.
struct slow_inverse {
    int64_t e;
    u64 m0, m1;
};

static constexpr slow_inverse slow_inverse_of(u64 d) {
    const int bits = 64 - std::countl_zero(d);  // 2^(bits - 1) <= d < 2^bits
    if ((d & (d - 1)) == 0) return {2 - bits, u64{1} << 63, 0};
    // floor(2^(127 + bits) / d), 128 bits with the top one set, by long division.
    u128 rem = u128{1} << (bits - 1);
    const u64 m0 = static_cast<u64>((rem << 64) / d);
    rem = (rem << 64) % d;
    const u64 m1 = static_cast<u64>((rem << 64) / d);
    return {1 - bits, m0, m1};
}

// The divisors of the series: 2k + 1 (atan, atanh), j (exp), (2k)(2k + 1) (sin) and
// (2k - 1)(2k) (cos), for k, j below 32: more than the first level's series take.
struct slow_inverses {
    slow_inverse linear[64], sin[32], cos[32];
};

static constexpr slow_inverses slow_make_inverses() {
    slow_inverses t{};
    for (u64 d = 1; d < 64; ++d) t.linear[d] = slow_inverse_of(d);
    for (u64 k = 1; k < 32; ++k) {
        t.sin[k] = slow_inverse_of((2 * k) * (2 * k + 1));
        t.cos[k] = slow_inverse_of((2 * k - 1) * (2 * k));
    }
    return t;
}

static constexpr slow_inverses slow_series_inverses = slow_make_inverses();

// r = a / d, at the first level by a product with the inverse from the table (entry `index` of
// `table` with `size` entries; relative error below 2^(2 - 64n)), else by division.
template <int n>
static void slow_div_small(slow_num *r, const slow_num *a, u64 d, const slow_inverse *table,
                           u64 index, u64 size) {
    if constexpr (n == 2) {
        if (index < size) {
            slow_num inv;
            inv.sign = 1;
            inv.e = table[index].e;
            inv.m[0] = table[index].m0;
            inv.m[1] = table[index].m1;
            slow_mul<n>(r, a, &inv);
            return;
        }
    }
    slow_div_u64<n>(r, a, d);
}

// 2^k * (top 53 bits of a), an approximation within 2^-52 relative, for starting Newton's
// iterations: returns the 53-bit integer and sets *scale so that a ~ top * 2^scale.
static u64 slow_top53(const slow_num *a, int64_t *scale) {
    *scale = a->e - 53;
    return a->m[0] >> 11;
}

// A double 2^k for -1022 <= k <= 1023.
static double slow_pow2(int k) { return std::bit_cast<double>(static_cast<u64>(k + 1023) << 52); }

// r = 1/b (b nonzero): Newton's iteration r += r (1 - b r) from a double's 51 correct bits, each
// step doubling them less 2 for the roundings, until past 64n + 2 bits: relative error below
// 2^(3 - 64n).
template <int n>
static void slow_recip(slow_num *r, const slow_num *b) {
    int64_t scale;
    const u64 top = slow_top53(b, &scale);
    slow_num x;
    slow_from_double<n>(&x, 1.0 / static_cast<double>(top));
    x.e -= scale;
    x.sign = b->sign;
    slow_num one, t;
    slow_from_u64<n>(&one, 1);
    for (int bits = 51; bits < 64 * n + 2; bits = 2 * bits - 2) {
        slow_mul<n>(&t, b, &x);
        slow_sub<n>(&t, &one, &t);
        slow_mul<n>(&t, &x, &t);
        slow_add<n>(&x, &x, &t);
    }
    slow_copy<n>(r, &x);
}

// r = a / b.
template <int n>
static void slow_div(slow_num *r, const slow_num *a, const slow_num *b) {
    slow_num inv;
    slow_recip<n>(&inv, b);
    slow_mul<n>(r, a, &inv);
}

// r = 1/sqrt(a) (a > 0): Newton's iteration y += y (1 - a y^2) / 2 from a double's 51 bits:
// relative error below 2^(4 - 64n).
template <int n>
static void slow_rsqrt(slow_num *r, const slow_num *a) {
    int64_t scale;
    u64 top = slow_top53(a, &scale);
    if (scale % 2 != 0) {
        top <<= 1;
        scale -= 1;
    }
    // 1/sqrt(top) in double: two correctly rounded operations, 51 bits.
    const double y0 = 1.0 / std::sqrt(static_cast<double>(top));
    slow_num y, one, t;
    slow_from_double<n>(&y, y0);
    y.e -= scale / 2;
    slow_from_u64<n>(&one, 1);
    for (int bits = 51; bits < 64 * n + 2; bits = 2 * bits - 2) {
        slow_mul<n>(&t, &y, &y);
        slow_mul<n>(&t, &t, a);
        slow_sub<n>(&t, &one, &t);
        slow_mul<n>(&t, &y, &t);
        t.e -= 1;
        slow_add<n>(&y, &y, &t);
    }
    slow_copy<n>(r, &y);
}

// An approximation of a as a double, for choosing reductions: within 2^-52 relative for
// 2^-900 < |a| < 2^20; 0 below, +-2^40 above.
static double slow_approx(const slow_num *a) {
    if (a->sign == 0 || a->e < -900) return 0.0;
    if (a->e > 20) return a->sign * 1099511627776.0;
    const double v = static_cast<double>(a->m[0] >> 11) * slow_pow2(static_cast<int>(a->e) - 53);
    return a->sign * v;
}

// Rounding to the nearest double with Ziv's test. a's error is below 2^(c - 64n) |a|, so below
// 2^(c + a.e - 64n), which is less than a quarter of a double's unit at a's size. Returns false
// when a midpoint between two doubles lies within that error (then *q and *u give the midpoint
// (2q + 1) 2^(u - 1), for the exact test of pow), else true; *out is the nearest double to a.
template <int n>
static bool slow_round(const slow_num *a, int c, double *out, u64 *q, int64_t *u) {
    const u64 sign = a->sign < 0 ? u64{1} << 63 : 0;
    if (a->e > 1024) {  // |a| >= 2^1024
        *out = std::bit_cast<double>(sign | 0x7ff0000000000000ull);
        return true;
    }
    const int64_t kept = a->e + 1074 < 53 ? a->e + 1074 : 53;  // bits above 2^-1074
    if (kept < -1) {                                           // |a| < 2^-1076
        *out = std::bit_cast<double>(sign);
        return true;
    }
    // The bits below the double's unit: s of them; the midpoint is bit s - 1.
    const int64_t s = 64 * static_cast<int64_t>(n) - kept;
    auto bit = [&](int64_t i) -> u64 {  // bit i of the mantissa, 0 the lowest
        if (i >= 64 * n) return 0;
        return (a->m[n - 1 - i / 64] >> (i % 64)) & 1;
    };
    const u64 half = bit(s - 1);
    // Undecided when bits [c, s - 1) all equal !half: then a is within 2^c units of the midpoint.
    bool near = true;
    for (int64_t i = c; i < s - 1 && near; ++i) {
        if (i % 64 == 0 && i + 64 <= s - 1) {
            const u64 limb = a->m[n - 1 - i / 64];
            near = limb == (half ? 0 : ~u64{0});
            i += 63;
        } else {
            near = bit(i) != half;
        }
    }
    const u64 top = kept >= 1 ? a->m[0] >> (64 - kept) : 0;
    *q = top;
    *u = a->e - kept;
    const u64 rounded = top + half;
    // rounded * 2^u with u >= -1074: the bit pattern is ((u + 1074) << 52) + rounded, which
    // carries into the exponent or to infinity as it should.
    const u64 bits = (static_cast<u64>(*u + 1074) << 52) + rounded;
    *out = std::bit_cast<double>(sign |
                                 (bits >= 0x7ff0000000000000ull ? 0x7ff0000000000000ull : bits));
    return !near;
}

// ---- sin and tan ----

// sin r and cos r by their Taylor series, |r| < 0.8: the terms fall by a factor of at least 7,
// the sums stay above 0.69 and 0.7 times their first terms, and the series stop when the term
// is below 2^(-64n - 9) of the sum; with the roundings the relative error is below 2^(12 - 64n).
template <int n>
static void slow_sin_series(slow_num *r, const slow_num *x) {
    slow_num x2, term, sum;
    slow_mul<n>(&x2, x, x);
    slow_copy<n>(&term, x);
    slow_copy<n>(&sum, x);
    for (u64 k = 1;; ++k) {
        slow_mul<n>(&term, &term, &x2);
        slow_div_small<n>(&term, &term, (2 * k) * (2 * k + 1), slow_series_inverses.sin, k, 32);
        slow_neg(&term);
        if (term.sign == 0 || term.e < sum.e - 64 * n - 10) break;
        slow_add<n>(&sum, &sum, &term);
    }
    slow_copy<n>(r, &sum);
}

template <int n>
static void slow_cos_series(slow_num *r, const slow_num *x) {
    slow_num x2, term, sum;
    slow_mul<n>(&x2, x, x);
    slow_from_u64<n>(&term, 1);
    slow_from_u64<n>(&sum, 1);
    for (u64 k = 1;; ++k) {
        slow_mul<n>(&term, &term, &x2);
        slow_div_small<n>(&term, &term, (2 * k - 1) * (2 * k), slow_series_inverses.cos, k, 32);
        slow_neg(&term);
        if (term.sign == 0 || term.e < sum.e - 64 * n - 10) break;
        slow_add<n>(&sum, &sum, &term);
    }
    slow_copy<n>(r, &sum);
}

// Reduces |x| (finite, nonzero) to r = |x| - k pi/2, |r| <= pi/4 (a little more at the
// boundary), returning k mod 4. Below pi/4, r = |x|. Above, |x| = m 2^E with an integer m < 2^53,
// and |x| 2/pi is m times the bits of 2/pi from the first one worth less than 4 in the product
// onwards (the earlier ones give multiples of 4), W = 64n + 192 of them: the neglected bits
// change the product by less than 2^(55 - W), and its fraction, at least 2^-64 away from an
// integer for any double (the nearest a double comes to a multiple of pi/2 is about 2^-61 of
// it), keeps more than 64n + 70 correct bits.
template <int n>
static int slow_reduce(slow_num *r, double x) {
    const u64 bits = std::bit_cast<u64>(x) & 0x7fffffffffffffffull;
    if (bits < 0x3fe921fb54442d18ull) {  // below pi/4
        slow_from_double<n>(r, std::bit_cast<double>(bits));
        return 0;
    }
    const u64 m = (bits & ((u64{1} << 52) - 1)) | (u64{1} << 52);
    const int64_t E = static_cast<int64_t>(bits >> 52) - 1075;
    const int64_t i0 = E - 1 > 1 ? E - 1 : 1;  // first bit b(i0) of 2/pi = 0.b1 b2 ...
    const int wl = n + 3;                      // W = 64 wl bits
    // The window of W bits from b(i0), as big-endian limbs.
    u64 w[slow_max_limbs + 3];
    const int64_t start = i0 - 1;
    const int sl = static_cast<int>(start / 64);
    const int sb = static_cast<int>(start % 64);
    for (int j = 0; j < wl; ++j) {
        const u64 hi = slow_two_over_pi[sl + j];
        const u64 lo = slow_two_over_pi[sl + j + 1];
        w[j] = sb == 0 ? hi : (hi << sb) | (lo >> (64 - sb));
    }
    // P = m * window, wl + 1 limbs big-endian; |x| 2/pi = P 2^-S modulo 4.
    u64 p[slow_max_limbs + 4];
    u64 carry = 0;
    for (int j = wl - 1; j >= 0; --j) {
        const u128 t = static_cast<u128>(w[j]) * m + carry;
        p[j + 1] = static_cast<u64>(t);
        carry = static_cast<u64>(t >> 64);
    }
    p[0] = carry;
    const int len = wl + 1;
    const int64_t S = i0 + 64 * wl - 1 - E;
    auto bit = [&](int64_t i) -> u64 {  // bit i of P, 0 the lowest
        if (i >= 64 * len) return 0;
        return (p[len - 1 - i / 64] >> (i % 64)) & 1;
    };
    int k = static_cast<int>(bit(S) | (bit(S + 1) << 1));
    // Keep the fraction: clear the bits from S up.
    for (int64_t i = S; i < 64 * len; ++i) {
        if (i % 64 == 0) {
            for (int64_t l = i / 64; l < len; ++l) p[len - 1 - l] = 0;
            break;
        }
        p[len - 1 - i / 64] &= ~(u64{1} << (i % 64));
    }
    int sign = 1;
    if (bit(S - 1)) {  // fraction >= 1/2: r = -(1 - fraction) pi/2, one more quarter turn
        k = (k + 1) & 3;
        sign = -1;
        // p = 2^S - p, over the S bits.
        u64 borrow = 0;
        for (int l = len - 1; l >= 0; --l) {
            const u128 d = static_cast<u128>(0) - p[l] - borrow;
            p[l] = static_cast<u64>(d);
            borrow = static_cast<u64>(d >> 64) & 1;
        }
        for (int64_t i = S; i < 64 * len; ++i) {
            if (i % 64 == 0) {
                for (int64_t l = i / 64; l < len; ++l) p[len - 1 - l] = 0;
                break;
            }
            p[len - 1 - i / 64] &= ~(u64{1} << (i % 64));
        }
    }
    slow_num f, half_pi;
    slow_pack<n>(&f, sign, 64 * len - S, p, len);
    slow_constant<n>(&half_pi, slow_half_pi, slow_half_pi_exponent);
    slow_mul<n>(r, &f, &half_pi);
    return k;
}

// sin x, or tan x, at n limbs, with error below 2^(32 - 64n) relative: the reduced argument
// within 2^(3 - 64n), each series within 2^(12 - 64n), 1 - s^2 within 2^(14 - 64n), its
// inverse square root within 2^(4 - 64n) beside half of that, the quotient 2^(4 - 64n): in
// all below 2^(18 - 64n).
template <int n>
static void slow_sin_tan_at(slow_num *r, double x, bool tangent) {
    slow_num red, s, c;
    const int k = slow_reduce<n>(&red, x);
    if (!tangent) {
        if (k % 2 == 0) {
            slow_sin_series<n>(r, &red);
        } else {
            slow_cos_series<n>(r, &red);
        }
        if (k >= 2) slow_neg(r);
    } else {
        // cos r = (1 - s^2) / sqrt(1 - s^2) with s = sin r, s^2 <= 0.52 (no cancellation).
        slow_num one, y;
        slow_sin_series<n>(&s, &red);
        slow_mul<n>(&c, &s, &s);
        slow_from_u64<n>(&one, 1);
        slow_sub<n>(&c, &one, &c);
        slow_rsqrt<n>(&y, &c);
        if (k % 2 == 0) {
            slow_mul<n>(r, &s, &y);  // tan r = s / sqrt(1 - s^2)
        } else {
            slow_mul<n>(&c, &c, &y);  // -cot r = -cos r / s
            slow_div<n>(r, &c, &s);
            slow_neg(r);
        }
    }
    if (x < 0) slow_neg(r);
}

// The precision level of `limbs` limbs: f.template operator()<n>() for that n (the larger
// level for a count between two).
template <typename F>
static bool slow_at_level(int limbs, const F &f) {
    if (limbs <= 2) return f.template operator()<2>();
    if (limbs <= 4) return f.template operator()<4>();
    if (limbs <= 8) return f.template operator()<8>();
    if (limbs <= 16) return f.template operator()<16>();
    if (limbs <= 32) return f.template operator()<32>();
    return f.template operator()<64>();
}

static bool slow_sin_tan_level(double x, bool tangent, int limbs, double *out) {
    return slow_at_level(limbs, [&]<int n>() {
        slow_num v;
        u64 q;
        int64_t u;
        slow_sin_tan_at<n>(&v, x, tangent);
        return slow_round<n>(&v, slow_err_trig, out, &q, &u);
    });
}

bool math_slow_sin_level(double x, int limbs, double *out) {
    return slow_sin_tan_level(x, false, limbs, out);
}

bool math_slow_tan_level(double x, int limbs, double *out) {
    return slow_sin_tan_level(x, true, limbs, out);
}

// sin and tan of a double are never this close to a midpoint: the last level is not reached.
double math_slow_sin(double x) {
    double out = 0.0;
    for (const int n : slow_levels) {
        if (slow_sin_tan_level(x, false, n, &out)) break;
    }
    return out;
}

double math_slow_tan(double x) {
    double out = 0.0;
    for (const int n : slow_levels) {
        if (slow_sin_tan_level(x, true, n, &out)) break;
    }
    return out;
}

// ---- atan2 ----

// atan t for |t| <= 1/14 by its series t - t^3/3 + ..., the terms falling by 196 at least:
// within 2^(6 - 64n) relative beside t's own error.
template <int n>
static void slow_atan_series(slow_num *r, const slow_num *t) {
    slow_num t2, power, term, sum;
    slow_mul<n>(&t2, t, t);
    slow_copy<n>(&power, t);
    slow_copy<n>(&sum, t);
    for (u64 k = 1;; ++k) {
        slow_mul<n>(&power, &power, &t2);
        slow_neg(&power);
        slow_div_small<n>(&term, &power, 2 * k + 1, slow_series_inverses.linear, 2 * k + 1, 64);
        if (term.sign == 0 || term.e < sum.e - 64 * n - 10) break;
        slow_add<n>(&sum, &sum, &term);
    }
    slow_copy<n>(r, &sum);
}

// atan(a/b) for doubles 0 < a <= b. Below a/b = 1/16 by the series of a/b (the quotient within
// 2^(3 - 64n)); above, with c = i/8 nearest a/b, atan c from the table plus atan u,
// u = (a - c b)/(b + c a), |u| < 1/14, whose numerator and denominator are exact (terms of
// 61 bits at most, of exponents within 4 of each other). atan c >= 0.124 > 1.8 |atan u|, so the
// sum is within 2^(8 - 64n) relative.
template <int n>
static void slow_atan_ratio(slow_num *r, double a, double b) {
    slow_num na, nb, t;
    slow_from_double<n>(&na, a);
    slow_from_double<n>(&nb, b);
    const int i = static_cast<int>(a / b * 8 + 0.5);
    if (i == 0) {
        slow_div<n>(&t, &na, &nb);
        slow_atan_series<n>(r, &t);
        return;
    }
    slow_num cb, ca, num, den, u, centre;
    slow_mul_u64<n>(&cb, &nb, static_cast<u64>(i));
    cb.e -= 3;
    slow_mul_u64<n>(&ca, &na, static_cast<u64>(i));
    ca.e -= 3;
    slow_sub<n>(&num, &na, &cb);
    slow_add<n>(&den, &nb, &ca);
    slow_constant<n>(&centre, slow_atan_eighths[i - 1], slow_atan_eighths_exponent[i - 1]);
    if (num.sign == 0) {
        slow_copy<n>(r, &centre);
        return;
    }
    slow_div<n>(&u, &num, &den);
    slow_atan_series<n>(&t, &u);
    slow_add<n>(r, &centre, &t);
}

// atan2(y, x) at n limbs: atan of min/max of |y|, |x| within 2^(8 - 64n), then pi/2 - a and
// pi - a, which stay above a half of pi/2 and pi: within 2^(11 - 64n) relative.
template <int n>
static void slow_atan2_at(slow_num *r, double y, double x) {
    const double a = y < 0 ? -y : y;
    const double b = x < 0 ? -x : x;
    slow_num half_pi, angle;
    const bool swap = a > b;
    if (swap) {
        slow_atan_ratio<n>(&angle, b, a);
    } else {
        slow_atan_ratio<n>(&angle, a, b);
    }
    slow_constant<n>(&half_pi, slow_half_pi, slow_half_pi_exponent);
    if (swap) slow_sub<n>(&angle, &half_pi, &angle);
    if (x < 0) {
        half_pi.e += 1;  // pi
        slow_sub<n>(&angle, &half_pi, &angle);
    }
    if (y < 0) slow_neg(&angle);
    slow_copy<n>(r, &angle);
}

bool math_slow_atan2_level(double y, double x, int limbs, double *out) {
    return slow_at_level(limbs, [&]<int n>() {
        slow_num v;
        u64 q;
        int64_t u;
        slow_atan2_at<n>(&v, y, x);
        return slow_round<n>(&v, slow_err_trig, out, &q, &u);
    });
}

// atan of a nonzero rational is transcendental: the last level is not reached.
double math_slow_atan2(double y, double x) {
    double out = 0.0;
    for (const int n : slow_levels) {
        if (math_slow_atan2_level(y, x, n, &out)) break;
    }
    return out;
}

// ---- pow ----

// log x for a finite x > 0, x != 1: x = 2^E m with m in [0.707, 1.414], c = i/32 nearest m,
// log m = log c + 2 atanh z with z = (m - c)/(m + c), whose terms are exact (m has 53 bits, c
// 6 bits), |z| < 0.0114, by its series (terms falling by 7700 at least). Where c != 1,
// |log c| >= 0.0307 and |2 atanh z| <= 0.0227, a cancellation by 7 at most; E log 2 + log m,
// where |E log 2| >= 2 |log m| when E != 0, by 3 at most: within 2^(12 - 64n) relative.
template <int n>
static void slow_log(slow_num *r, double x) {
    u64 bits = std::bit_cast<u64>(x);
    int64_t E = static_cast<int64_t>(bits >> 52) - 1023;
    if ((bits >> 52) == 0) {  // subnormal: scale by 2^64 first
        bits = std::bit_cast<u64>(x * 18446744073709551616.0);
        E = static_cast<int64_t>(bits >> 52) - 1023 - 64;
    }
    bits = (bits & ((u64{1} << 52) - 1)) | (u64{1023} << 52);  // m in [1, 2)
    if (bits > 0x3ff6a09e667f3bcdull) {                        // m > sqrt 2: m / 2
        bits -= u64{1} << 52;
        E += 1;
    }
    const double md = std::bit_cast<double>(bits);
    const int i = static_cast<int>(md * 32 + 0.5);  // 23 .. 45
    slow_num m, c, num, den, z, z2, power, term, sum;
    slow_from_double<n>(&m, md);
    slow_from_u64<n>(&c, static_cast<u64>(i));
    c.e -= 5;
    slow_sub<n>(&num, &m, &c);
    slow_add<n>(&den, &m, &c);
    if (num.sign == 0) {
        slow_zero<n>(&sum);
    } else {
        slow_div<n>(&z, &num, &den);
        slow_mul<n>(&z2, &z, &z);
        slow_copy<n>(&power, &z);
        slow_copy<n>(&sum, &z);
        for (u64 k = 1;; ++k) {
            slow_mul<n>(&power, &power, &z2);
            slow_div_small<n>(&term, &power, 2 * k + 1, slow_series_inverses.linear, 2 * k + 1, 64);
            if (term.sign == 0 || term.e < sum.e - 64 * n - 10) break;
            slow_add<n>(&sum, &sum, &term);
        }
        sum.e += 1;
    }
    if (i != 32) {
        slow_num centre;
        slow_constant<n>(&centre, slow_log_32nds[i - 22], slow_log_32nds_exponent[i - 22]);
        if (i < 32) slow_neg(&centre);
        slow_add<n>(&sum, &centre, &sum);
    }
    if (E != 0) {
        slow_num l2;
        slow_constant<n>(&l2, slow_log2, slow_log2_exponent);
        slow_mul_u64<n>(&l2, &l2, static_cast<u64>(E < 0 ? -E : E));
        if (E < 0) slow_neg(&l2);
        slow_add<n>(&sum, &l2, &sum);
    }
    slow_copy<n>(r, &sum);
}

// exp t for |t| < 746: t = k log 2 + r, |r| < 0.35, absolute error of r that of t plus
// 2^(12 - 64n); exp(r / 256) by its series, squared 8 times (each squaring adds 2^(1 - 64n) and
// doubles the relative error): within 2^(20 - 64n) plus the absolute error of t, relative.
template <int n>
static void slow_exp(slow_num *r, const slow_num *t) {
    const double approx = slow_approx(t);
    const double kd = approx * 1.4426950408889634;
    const int64_t k = static_cast<int64_t>(kd < 0 ? kd - 0.5 : kd + 0.5);
    slow_num red;
    slow_copy<n>(&red, t);
    if (k != 0) {
        slow_num l2;
        slow_constant<n>(&l2, slow_log2, slow_log2_exponent);
        slow_mul_u64<n>(&l2, &l2, static_cast<u64>(k < 0 ? -k : k));
        if (k < 0) slow_neg(&l2);
        slow_sub<n>(&red, t, &l2);
    }
    slow_num sum, term;
    slow_from_u64<n>(&sum, 1);
    if (red.sign != 0) {
        red.e -= 8;
        slow_from_u64<n>(&term, 1);
        for (u64 j = 1;; ++j) {
            slow_mul<n>(&term, &term, &red);
            slow_div_small<n>(&term, &term, j, slow_series_inverses.linear, j, 64);
            if (term.sign == 0 || term.e < sum.e - 64 * n - 10) break;
            slow_add<n>(&sum, &sum, &term);
        }
        for (int i = 0; i < 8; ++i) slow_mul<n>(&sum, &sum, &sum);
    }
    sum.e += k;
    slow_copy<n>(r, &sum);
}

// |v| = odd 2^exp2 with odd odd (v finite, nonzero).
static void slow_odd_parts(double v, u64 *odd, int64_t *exp2) {
    u64 bits = std::bit_cast<u64>(v) & 0x7fffffffffffffffull;
    const int field = static_cast<int>(bits >> 52);
    u64 mant = bits & ((u64{1} << 52) - 1);
    int64_t e = -1074;
    if (field != 0) {
        mant |= u64{1} << 52;
        e = field - 1075;
    }
    const int tz = std::countr_zero(mant);
    *odd = mant >> tz;
    *exp2 = e + tz;
}

// Whether x^y is exactly the midpoint mid 2^em (mid odd, below 2^55). With x = a 2^ex and
// y = p / 2^j (a and p odd), x^y = mid 2^em means x^p = (mid 2^em)^(2^j): for a > 1, a must be
// r^(2^j) and mid = r^p (so j <= 5, p > 0) and ex p = em 2^j; for a = 1, mid = 1 and
// ex p = em 2^j.
static bool slow_pow_is_midpoint(double x, double y, u64 mid, int64_t em) {
    u64 a, py;
    int64_t ex, ey;
    slow_odd_parts(x, &a, &ex);
    slow_odd_parts(y, &py, &ey);
    // y = py 2^ey; an integer y beyond 2^11 makes |ex y| or a^y far too large.
    int64_t p, j;
    if (ey >= 0) {
        if (ey > 11 || (py << ey) > 2048) return false;
        p = static_cast<int64_t>(py << ey);
        j = 0;
    } else {
        if (-ey > 11) return false;
        p = static_cast<int64_t>(py);
        j = -ey;
    }
    // |ex p| = |em| 2^j <= 2^22 (|em| < 2^11, j <= 11).
    if (p > (int64_t{1} << 22)) return false;
    if (y < 0) p = -p;
    // ex p = em 2^j
    if (ex * p != em * (int64_t{1} << j)) return false;
    if (a == 1) return mid == 1;
    if (p < 0 || j > 5) return false;
    u64 root = a;
    for (int64_t i = 0; i < j; ++i) {
        u64 s = static_cast<u64>(std::sqrt(static_cast<double>(root)));
        while (s * s > root) --s;
        while ((s + 1) * (s + 1) <= root) ++s;
        if (s * s != root) return false;
        root = s;
    }
    u64 power = 1;
    for (int64_t i = 0; i < p; ++i) {
        if (power > (u64{1} << 56) / root) return false;
        power *= root;
    }
    return power == mid;
}

// x^y at n limbs; *q and *u as slow_round gives them when undecided.
template <int n>
static bool slow_pow_at(double x, double y, double *out, u64 *q, int64_t *u) {
    slow_num l, yv, t, v;
    slow_log<n>(&l, x);
    slow_from_double<n>(&yv, y);
    slow_mul<n>(&t, &l, &yv);
    // x^y beyond e^710 > 2^1024 overflows; below e^-746 < 2^-1076 it rounds to 0.
    const double ta = slow_approx(&t);
    if (ta > 710.0) {
        *out = std::bit_cast<double>(0x7ff0000000000000ull);
        return true;
    }
    if (ta < -746.0) {
        *out = 0.0;
        return true;
    }
    // The error of t: 2^(12 - 64n) relative from log, 2^(1 - 64n) from the product, times
    // |t| < 2^10: exp's result is within 2^(26 - 64n) relative.
    slow_exp<n>(&v, &t);
    return slow_round<n>(&v, slow_err_pow, out, q, u);
}

static bool slow_pow_level(double x, double y, int limbs, double *out, u64 *q, int64_t *u) {
    return slow_at_level(limbs, [&]<int n>() { return slow_pow_at<n>(x, y, out, q, u); });
}

bool math_slow_pow_level(double x, double y, int limbs, double *out) {
    u64 q;
    int64_t u;
    return slow_pow_level(x, y, limbs, out, &q, &u);
}

// An exact midpoint is undecided at every level: it is recognised after the first.
double math_slow_pow(double x, double y) {
    double out = 0.0;
    u64 q = 0;
    int64_t u = 0;
    for (const int n : slow_levels) {
        if (slow_pow_level(x, y, n, &out, &q, &u)) break;
        if (n == slow_levels[0] && slow_pow_is_midpoint(x, y, 2 * q + 1, u - 1)) {
            const u64 even = q + (q & 1);
            const u64 bits = (static_cast<u64>(u + 1074) << 52) + even;
            return std::bit_cast<double>(bits >= 0x7ff0000000000000ull ? 0x7ff0000000000000ull
                                                                       : bits);
        }
    }
    return out;
}
