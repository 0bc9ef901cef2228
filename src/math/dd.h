// Double-double arithmetic for the elementary functions: a value hi + lo with |lo| at most
// half an ulp of hi. The error-free steps use only additions and Veltkamp's split, never a
// fused multiply-add, so every build gives the same bits.
#pragma once

struct dd {
    double hi;
    double lo;
};

// a + b exactly, as the rounded sum and its error.
inline dd dd_two_sum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// a + b exactly, for |a| >= |b| (or a == 0).
inline dd dd_fast_two_sum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// a as two halves of 26 bits each whose sum is a; |a| below 2^995 keeps the split finite.
inline dd dd_split(double a) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    const double hi = c - (c - a);
    return {hi, a - hi};
}

// a * b exactly, as the rounded product and its error (no overflow, no underflow).
inline dd dd_two_prod(double a, double b) {
    const double p = a * b;
    const dd as = dd_split(a);
    const dd bs = dd_split(b);
    const double err = ((as.hi * bs.hi - p) + as.hi * bs.lo + as.lo * bs.hi) + as.lo * bs.lo;
    return {p, err};
}

// a + b, relative error below 2^-103 or so when no cancellation.
inline dd dd_add(dd a, dd b) {
    const dd s = dd_two_sum(a.hi, b.hi);
    const dd t = dd_two_sum(a.lo, b.lo);
    dd r = dd_fast_two_sum(s.hi, s.lo + t.hi);
    return dd_fast_two_sum(r.hi, r.lo + t.lo);
}

// a + b for a double b.
inline dd dd_add_d(dd a, double b) {
    const dd s = dd_two_sum(a.hi, b);
    return dd_fast_two_sum(s.hi, s.lo + a.lo);
}

// a * b, relative error below 2^-102.
inline dd dd_mul(dd a, dd b) {
    const dd p = dd_two_prod(a.hi, b.hi);
    return dd_fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// a * b for a double b.
inline dd dd_mul_d(dd a, double b) {
    const dd p = dd_two_prod(a.hi, b);
    return dd_fast_two_sum(p.hi, p.lo + a.lo * b);
}
