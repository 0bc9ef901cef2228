// atan2, correctly rounded. The point is folded into the first octant: with a = min(|x|, |y|)
// and b = max(|x|, |y|), atan2(y, x) = +-(off + s atan(a / b)) with off in {0, pi/2, pi} and
// s = +-1 chosen by the quadrant and by which of |x|, |y| is larger. For t = a / b in [0, 1],
// c = i / 256 is the table point nearest t and
//   atan t = atan c + atan u,   u = (a - c b) / (b + c a),   |u| <= 2^-9 (1 + 2^-11),
// where a - c b is exact (c has at most 9 bits) and b + c a exact to 2^-105; u is the quotient's
// leading 25 bits plus the quotient of the exact residual (to 2^-74 of u), atan u - u =
// u^3 (-1/3 + u^2/5 - u^4/7), and off + s atan c comes from a table of double-doubles, all
// added in double-double. The error bound (see atan2_core) is 2^-72 of u plus 2^-47 of the
// cubic term plus 2^-97 of the result, 2^-66.4 of the result at most; when that interval
// holds a rounding boundary (3 in 2 * 10^7 inputs in [-1, 1]^2, 1 in 2 * 10^7 of the
// texture's) the accurate path decides. Zeros, infinities and NaNs follow C's Annex F; below a
// ratio of 2^-950 the result is +-pi/2 or +-pi as rounded, or the quotient itself rounded with
// ties down (atan t < t), subnormal results included.
#include <bit>
#include <cmath>
#include <cstdint>

#include "math/dd.h"
#include "math/maths.h"
#include "math/slow.h"

#include "math/atan_tables.inc"

// The offsets of the quadrants k = 2 * (|y| > |x|) + (x < 0) are 0, pi, pi/2, pi/2 (in the
// tables); the sign of atan(a / b) in each.
static const double ATAN_SIGN[4] = {1, -1, -1, 1};

static constexpr uint64_t ABS_MASK = 0x7fffffffffffffffULL;
static constexpr uint64_t SIGN_MASK = 0x8000000000000000ULL;
// |x| and |y| in [2^-400, 2^400): every product of the core is exact, no split overflows.
static constexpr uint64_t FAST_LOW = 0x26f0000000000000ULL;   // 2^-400
static constexpr uint64_t FAST_HIGH = 0x58f0000000000000ULL;  // 2^400

// v with the sign bit flipped where sign has it (v's sign for v >= 0).
static double with_sign(double v, uint64_t sign) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(v) ^ sign);
}

// The accurate path, out of line so that the fast path keeps its registers.
[[gnu::noinline, gnu::cold]] static double atan2_undecided(double y, double x) {
    return math_slow_atan2(y, x);
}

// atan2 for 0 < a <= b, b below 2^400 and a / b at least 2^-960 (so that every exact product
// stays clear of underflow), quadrant k as ATAN_SIGN, the sign of y's. y and x, the original
// arguments, go to the accurate path if the rounding is undecided.
[[gnu::always_inline]] static inline double atan2_core(double a, double b, unsigned k, double y,
                                                       double x) {
    const double q = a / b;
    // The nearest table point i / 256, by adding 1.5 * 2^52 to round to an integer; q is
    // scaled by 256 (1 - 2^-20) rather than 256, moving the boundary between 0 and 1/256 up by
    // 2^-29 so that t >= c / 2 holds with a margin for c = 1/256 (the exact subtraction below
    // needs it), and no point by more than 2^-20.
    constexpr double ROUND = 0x1.8p52;
    const double v = q * (256.0 - 0x1p-12) + ROUND;
    const unsigned i = static_cast<unsigned>(std::bit_cast<uint64_t>(v)) & 511u;
    const double c = (v - ROUND) * 0x1p-8;

    // n = a - c b exactly: a and c bh are within a factor 2 of each other (Sterbenz), c bh and
    // c bl exact as c has at most 9 bits.
    const dd bs = dd_split(b);
    const dd as = dd_split(a);
    const double n0 = a - c * bs.hi;
    const dd n = dd_two_sum(n0, -(c * bs.lo));
    // d = b + c a: c a = ph + pl exactly (ph - c ah is exact, and so is the sum with c al as
    // the product's error is a double), b + ph exactly, the last addition's error below
    // 2^-105 d.
    const double ph = c * a;
    const double pl = (c * as.hi - ph) + c * as.lo;
    const dd d0 = dd_fast_two_sum(b, ph);
    const double dh = d0.hi;
    const double dl = d0.lo + pl;

    // u = n / d as uh + ul: uq the quotient to a few ulps, uh its leading 25 bits, so that uh dh
    // is exact as two products with dh's halves, and ul the quotient of the residual, about
    // 2^-25 u, its relative error 2^-52 or so.
    const double inv = 1.0 / dh;
    const double uq = n.hi * inv;
    const double us = uq * 268435457.0;  // 2^28 + 1
    const double uh = us - (us - uq);
    const dd ds = dd_split(dh);
    const double r = (((n.hi - uh * ds.hi) - uh * ds.lo) + n.lo) - uh * dl;
    const double ul = r * inv;

    // atan u - u from uq, so that it need not wait for the correction.
    const double u2 = uq * uq;
    const double term = (uq * u2) * (ATAN_C3 + u2 * (ATAN_C5 + u2 * ATAN_C7));

    // off + s atan t = (off + s atan c) + s u + s term, the first from the quadrant's table.
    const dd tab = ATAN_TABLE[k][i];
    const double s = ATAN_SIGN[k];
    const dd h = dd_fast_two_sum(tab.hi, s * uh);
    const double lo = h.lo + (tab.lo + s * (ul + term));

    // The error bound: 23.7 * 2^-53 of the cubic term (uq within 5 * 2^-53 of u, cubed: 15;
    // its four roundings, -1/3 rounded, the truncated series: 4.7; the four additions it goes
    // through, lo +- err's included: 4), raised to 2^-47; 2^-73.5 of u (ul's residual and
    // quotient: 7 * 2^-77, ul in the four additions: 4 * 2^-77), raised to 2^-72; and 1.2 * 2^-100
    // of the result (the tables, d, the other low parts' additions), raised to 2^-97.
    const double err = std::fabs(term) * 0x1p-47 + std::fabs(uh) * 0x1p-72 + h.hi * 0x1p-97;
    const double up = h.hi + (lo + err);
    const double down = h.hi + (lo - err);
    if (up == down) return std::copysign(up, y);
    return atan2_undecided(y, x);
}

// A finite double v > 0 (its bits) as m 2^e with m in [2^52, 2^53).
static void atan2_unpack(uint64_t v, uint64_t *m, int *e) {
    const uint64_t field = v >> 52;
    if (field != 0) {
        *m = (v & 0x000fffffffffffffULL) | 0x0010000000000000ULL;
        *e = static_cast<int>(field) - 1075;
        return;
    }
    const int shift = std::countl_zero(v) - 11;  // a subnormal, normalised
    *m = v << shift;
    *e = -1074 - shift;
}

// atan(t) for t = a / b below 2^-949 (a, b > 0 as bits): atan t lies below t by less than
// t^3 / 3 < 2^-1898 t, while t, a quotient of doubles, is at least 2^-1128 from every rounding
// boundary (normal or subnormal) that it is not on. So the result is t rounded to the double
// grid at t with a tie going down: t's quotient bits by long division, one bit past the grid's
// precision, and the remainder as the sticky bit.
static double atan2_tiny(uint64_t a, uint64_t b) {
    uint64_t ma = 0;
    uint64_t mb = 0;
    int ea = 0;
    int eb = 0;
    atan2_unpack(a, &ma, &ea);
    atan2_unpack(b, &mb, &eb);
    // t = (num / mb) 2^te with num / mb in [1, 2).
    const bool below = ma < mb;
    uint64_t rem = below ? ma << 1 : ma;
    const int te = ea - eb - (below ? 1 : 0);
    // The grid's precision at t: 53 bits for a normal result, fewer below 2^-1022.
    const int bits = te >= -1022 ? 53 : 1075 + te;
    if (bits < 0) return 0.0;  // t < 2^-1075: rounds to +0
    uint64_t n = 0;
    for (int j = 0; j <= bits; ++j) {
        n <<= 1;
        if (rem >= mb) {
            rem -= mb;
            n |= 1;
        }
        rem <<= 1;
    }
    uint64_t m = n >> 1;
    if ((n & 1) != 0 && rem != 0) ++m;  // above halfway; exactly halfway stays below
    // m 2^(te - bits + 1): for a normal result the exponent field plus m's 52 fraction bits (a
    // carry out of m raises the exponent), for a subnormal one m units of 2^-1074 (a carry
    // reaches 2^-1022).
    if (te >= -1022) {
        return std::bit_cast<double>((static_cast<uint64_t>(te + 1023) << 52) + m -
                                     0x0010000000000000ULL);
    }
    return std::bit_cast<double>(m);
}

// The inputs outside the core's range: NaNs, zeros, infinities, and magnitudes or ratios too
// large or too small for the core's exact products.
static double atan2_rare(double y, double x) {
    const uint64_t ux = std::bit_cast<uint64_t>(x) & ABS_MASK;
    const uint64_t uy = std::bit_cast<uint64_t>(y) & ABS_MASK;
    const uint64_t sign = std::bit_cast<uint64_t>(y) & SIGN_MASK;
    const bool x_negative = (std::bit_cast<uint64_t>(x) & SIGN_MASK) != 0;
    constexpr uint64_t INF = 0x7ff0000000000000ULL;
    // A NaN argument comes back quieted, y's when both are: x + y would leave the choice between
    // two NaNs to the compiler's order of the operands and to the processor's rules.
    if (uy > INF) return y + y;
    if (ux > INF) return x + x;
    if (uy == 0) return with_sign(x_negative ? ATAN_PI.hi : 0.0, sign);
    if (ux == INF) {
        if (uy == INF) return with_sign(x_negative ? ATAN_THREE_QUARTER_PI : ATAN_QUARTER_PI, sign);
        return with_sign(x_negative ? ATAN_PI.hi : 0.0, sign);
    }
    if (uy == INF || ux == 0) return with_sign(ATAN_HALF_PI.hi, sign);

    // Finite and non-zero: scale a and b by one power of two so that b lies in [1, 2). A
    // subnormal b (so a too) is first raised by 2^600, a b past 2^1000 lowered by 2^600; a
    // that then loses bits only when a / b is far below 2^-960.
    const bool swap = uy > ux;
    const unsigned k = (swap ? 2u : 0u) + (x_negative ? 1u : 0u);
    double a = std::bit_cast<double>(swap ? ux : uy);
    double b = std::bit_cast<double>(swap ? uy : ux);
    if (b < 0x1p-1000) {
        a *= 0x1p600;
        b *= 0x1p600;
    } else if (b >= 0x1p1000) {
        a *= 0x1p-600;
        b *= 0x1p-600;
    }
    const uint64_t e = std::bit_cast<uint64_t>(b) >> 52;
    const double scale = std::bit_cast<double>((2046 - e) << 52);  // 2^(1023 - e)
    a *= scale;
    b *= scale;
    if (a < 0x1p-950) {
        // |atan(a / b)| < 2^-949: far below the distance of pi/2 and pi from their rounding
        // boundaries, so those round as the offsets alone; an angle this small itself is the
        // quotient rounded (ties down).
        if (k == 0) return with_sign(atan2_tiny(uy, ux), sign);
        return with_sign(k == 1 ? ATAN_PI.hi : ATAN_HALF_PI.hi, sign);
    }
    return atan2_core(a, b, k, y, x);
}

double math_atan2(double y, double x) {
    const uint64_t ux = std::bit_cast<uint64_t>(x) & ABS_MASK;
    const uint64_t uy = std::bit_cast<uint64_t>(y) & ABS_MASK;
    if (ux - FAST_LOW >= FAST_HIGH - FAST_LOW || uy - FAST_LOW >= FAST_HIGH - FAST_LOW) {
        return atan2_rare(y, x);
    }
    // The octant without a branch (the picture's points fall on either side of the diagonal):
    // a and b by the processor's minimum and maximum.
    const double ax = std::fabs(x);
    const double ay = std::fabs(y);
    const double a = ay < ax ? ay : ax;
    const double b = ay < ax ? ax : ay;
    const unsigned k =
        (uy > ux ? 2u : 0u) + static_cast<unsigned>(std::bit_cast<uint64_t>(x) >> 63);
    return atan2_core(a, b, k, y, x);
}
