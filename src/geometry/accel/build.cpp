// The tree's build (binned surface area splits, four children a node, the leaves' units),
// its release, and the structure's attachment to a scene.
#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "geometry/accel.h"
#include "geometry/accel/grid.h"
#include "geometry/accel/isa.h"
#include "geometry/accel/layout.h"
#include "geometry/accel/prims.h"
#include "image/pages.h"

#if defined(ACCEL_HAVE_SSE2)
#include <emmintrin.h>
#elif defined(ACCEL_HAVE_NEON)
#include <arm_neon.h>
#endif

// Surface area heuristic: the cost of visiting a node (four box tests at once) and of one
// object test. A node visit costs two object tests while the tree sits in the caches (leaves
// of about three teapot triangles); in a tree far larger than they are, each visit waits for
// its node and then its leaf to come from memory, and larger leaves (fewer nodes, more
// vertices shared in a leaf, fewer bytes to fetch) win: the cost is 2 below 2^16 objects,
// then 2 more for each doubling up to 8 from 2^18 on, found from the count's bits so that the
// tree depends on the objects alone, on any machine (ACCEL_LEAF_MAX leaves room for the
// larger leaves).
constexpr double ACCEL_COST_TRAVERSE = 2.0;
constexpr double ACCEL_COST_TRAVERSE_LARGE = 8.0;
constexpr double ACCEL_COST_INTERSECT = 1.0;

static double accel_cost_traverse(uint32_t count) {
    const int doublings = std::max(static_cast<int>(std::bit_width(count)) - 16, 0);
    return std::min(ACCEL_COST_TRAVERSE + 2 * doublings, ACCEL_COST_TRAVERSE_LARGE);
}

// An object's box rounded outward to single precision, the bounds the build works with: the
// tree's boxes are unions of them, so each still holds its objects' boxes. Two aligned
// halves of 16 bytes: an item written and read back soon after (as the partitions do) is
// then forwarded from the stores whole, which the pair of overlapping moves that copy 28
// bytes prevents, and no item straddles two cache lines. The vector code loads each bound
// with the field after it; the index's bits would be a subnormal float, slow in arithmetic,
// so the sums mask that lane of the upper bound, and the lower bound's is a zero.
struct alignas(16) accel_build_item {
    float lo[3];
    float zero;
    float hi[3];
    uint32_t index;
};

// A box in single precision during the build; areas are taken in double, beyond overflow.
struct accel_fbox {
    float lo[3];
    float hi[3];
};

static accel_fbox accel_fbox_empty() {
    const float inf = std::numeric_limits<float>::infinity();
    return {{inf, inf, inf}, {-inf, -inf, -inf}};
}

static void accel_fbox_merge(accel_fbox *b, const float *lo, const float *hi) {
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::min(b->lo[axis], lo[axis]);
        b->hi[axis] = std::max(b->hi[axis], hi[axis]);
    }
}

static double accel_fbox_area(const accel_fbox &b) {
    const double dx = static_cast<double>(b.hi[0]) - b.lo[0];
    const double dy = static_cast<double>(b.hi[1]) - b.lo[1];
    const double dz = static_cast<double>(b.hi[2]) - b.lo[2];
    return 2 * (dx * dy + dy * dz + dz * dx);
}

// Twice an item's centre on one axis (the halving changes no order).
static float accel_item_centre(const accel_build_item &item, int axis) {
    return item.lo[axis] + item.hi[axis];
}

// A range of items with the box around them and the box around their (doubled) centres.
struct accel_range {
    uint32_t begin;
    uint32_t end;
    accel_fbox bounds;
    accel_fbox centres;
};

static accel_range accel_range_empty(uint32_t at) {
    return {.begin = at, .end = at, .bounds = accel_fbox_empty(), .centres = accel_fbox_empty()};
}

static void accel_range_add(accel_range *r, const accel_build_item &item) {
    accel_fbox_merge(&r->bounds, item.lo, item.hi);
    float c[3];
    for (int axis = 0; axis < 3; axis++) {
        c[axis] = accel_item_centre(item, axis);
    }
    accel_fbox_merge(&r->centres, c, c);
}

// Surface area heuristic over equal slices (bins) of the centres' extent on each axis: every
// item is binned once per node, so a node costs time linear in its item count and the whole
// build O(N log N). Up to ACCEL_BINS bins; a range of fewer than 4 ACCEL_BINS items has a
// bin for every four of them (at least four, at most one an item): the sweep over the bins
// then costs no more than the binning, and the tree's cost (its surface area heuristic)
// grows by a thousandth at a million triangles.
constexpr uint32_t ACCEL_BINS = 32;

struct accel_split {
    int axis;     // -1: no split
    int bin;      // items whose bin is at most this one go left
    float base;   // the centres' low end on the axis
    float scale;  // bins per unit of centre
    int bins;
    double cost;  // of the split, relative to testing every item
};

// The vector loads below read four floats from each bound: the fourth must still be the item's.
static_assert(offsetof(accel_build_item, hi) + 4 * sizeof(float) <= sizeof(accel_build_item));

// A bin's box while the items are binned: lanes 0 to 2 the axes, lane 3 unused.
struct alignas(16) accel_bin_box {
    float lo[4];
    float hi[4];
};

// The bin of an item on a split's axis. With SSE2 the build finds it on vector lanes
// (accel_bins_add, accel_side_left) with these operations.
[[maybe_unused]] static int accel_bin_of(const accel_build_item &item, const accel_split &s) {
    const int k = static_cast<int>((accel_item_centre(item, s.axis) - s.base) * s.scale);
    return std::clamp(k, 0, s.bins - 1);
}

#if !defined(ACCEL_HAVE_SSE2)
// accel_fbox_merge of an item into a bin's box, the three axes at once where the machine has
// NEON: each lane takes the item's bound where it lies beyond the bin's, else keeps the bin's,
// as std::min and std::max choose. The loads take the float after each bound's three (the
// item's next field) into lane 3, which nothing reads.
static inline void accel_bin_add(accel_bin_box *b, const accel_build_item &item) {
#if defined(ACCEL_HAVE_NEON)
    const float32x4_t lo = vld1q_f32(item.lo);
    const float32x4_t hi = vld1q_f32(item.hi);
    const float32x4_t blo = vld1q_f32(b->lo);
    const float32x4_t bhi = vld1q_f32(b->hi);
    vst1q_f32(b->lo, vbslq_f32(vcltq_f32(lo, blo), lo, blo));
    vst1q_f32(b->hi, vbslq_f32(vcltq_f32(bhi, hi), hi, bhi));
#else
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::min(b->lo[axis], item.lo[axis]);
        b->hi[axis] = std::max(b->hi[axis], item.hi[axis]);
    }
#endif
}
#endif

// A binned split's test of an item's side, accel_bin_of(item, s) <= s.bin, in SSE2 where the
// machine has it: the bin on every lane (the others' base and scale 0), the split's lane read
// from the comparison's mask, so that the item is never read back from memory lane by lane.
struct accel_side_test {
#if defined(ACCEL_HAVE_SSE2)
    __m128 base;
    __m128 scale;
    __m128i last;
    __m128i bin;
    int axis;
#else
    accel_split s;
#endif
};

static accel_side_test accel_side_test_make(const accel_split &s) {
    accel_side_test t;
#if defined(ACCEL_HAVE_SSE2)
    float base[4] = {0, 0, 0, 0}, scale[4] = {0, 0, 0, 0};
    base[s.axis] = s.base;
    scale[s.axis] = s.scale;
    t.base = _mm_loadu_ps(base);
    t.scale = _mm_loadu_ps(scale);
    t.last = _mm_set1_epi32(s.bins - 1);
    t.bin = _mm_set1_epi32(s.bin);
    t.axis = s.axis;
#else
    t.s = s;
#endif
    return t;
}

static inline bool accel_side_left(const accel_side_test &t, const accel_build_item &item) {
#if defined(ACCEL_HAVE_SSE2)
    const __m128 three = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 c = _mm_add_ps(_mm_load_ps(item.lo), _mm_and_ps(_mm_load_ps(item.hi), three));
    __m128i k = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(c, t.base), t.scale));
    k = _mm_and_si128(k, _mm_cmpgt_epi32(k, _mm_setzero_si128()));
    const __m128i above = _mm_cmpgt_epi32(k, t.last);
    k = _mm_or_si128(_mm_andnot_si128(above, k), _mm_and_si128(above, t.last));
    const int right = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(k, t.bin)));
    return ((right >> t.axis) & 1) == 0;
#else
    return accel_bin_of(item, t.s) <= t.s.bin;
#endif
}

struct accel_fragment;

// An array of at least this many bytes is taken in huge pages where the system offers them
// (pages_alloc): a million triangles' items are then first touched, by every thread of the
// gathering at once, at a page fault per 2 MiB instead of one per 4 KiB.
constexpr size_t ACCEL_PAGES_MIN = size_t{2} << 20;

// The build's items: left uninitialised when the array is sized, every one being written
// before it is read.
template <typename T>
struct accel_uninit : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = accel_uninit<U>;
    };
    T *allocate(size_t n) {
        if (n * sizeof(T) < ACCEL_PAGES_MIN) {
            return std::allocator<T>::allocate(n);
        }
        void *p = pages_alloc(n * sizeof(T));
        if (p == nullptr) {
            // As operator new fails: the program's handler, if any, reports it and ends the run.
            if (const std::new_handler h = std::get_new_handler()) {
                h();
            }
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) {
        if (n * sizeof(T) < ACCEL_PAGES_MIN) {
            std::allocator<T>::deallocate(p, n);
        } else {
            std::free(p);
        }
    }
    template <typename U>
    void construct(U *p) noexcept {
        ::new (static_cast<void *>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};
using accel_items = std::vector<accel_build_item, accel_uninit<accel_build_item>>;

// An inner child of at least this many items (or a 128th of the objects, if more) is built as
// a fragment of its own: enough fragments at a million objects for eight threads to share
// evenly, none at the shipped sizes.
constexpr uint32_t ACCEL_TASK_MIN = 8192;

// A build shared by the threads that join it (scene_accel_build_join): the items, the
// fragments of the tree, and the work not yet taken, under one lock. Every piece of work
// gives the same result whichever thread does it, so the tree does not depend on how many
// threads join or when.
struct scene_accel_build_job {
    const object *objects;
    uint32_t count;
    uint32_t task_min;     // an inner child of at least this many items is its own fragment
    double cost_traverse;  // of a node visit, against an object test's ACCEL_COST_INTERSECT
    accel_items items;
    scene_accel *a;
    std::mutex lock;
    std::condition_variable wake;
    struct loop {
        void (*body)(void *context, uint32_t part);
        void *context;
        uint32_t parts;
        uint32_t next;      // the first part not taken
        uint32_t finished;  // parts done
    };
    std::vector<loop *> loops;                               // with parts not taken
    std::vector<std::unique_ptr<accel_fragment>> fragments;  // every fragment, the root first
    std::vector<accel_fragment *> pending;                   // not begun
    uint32_t open;                                           // fragments not finished
    accel_bounds all;                                        // around every bounded object
    enum { BEGIN, GATHER, TREE, FINISH, DONE } stage;
    uint32_t inside;  // threads inside scene_accel_build_join
};
using accel_job = scene_accel_build_job;

// Takes the next part of l and runs it with the lock g released; the last part taken leaves
// the job's list, the last one finished wakes the loop's owner.
static void accel_job_run_part(accel_job *job, accel_job::loop *l,
                               std::unique_lock<std::mutex> &g) {
    const uint32_t part = l->next++;
    if (l->next == l->parts) {
        job->loops.erase(std::find(job->loops.begin(), job->loops.end(), l));
    }
    g.unlock();
    l->body(l->context, part);
    g.lock();
    if (++l->finished == l->parts) {
        job->wake.notify_all();
    }
}

// Runs body(context, p) for every part p < parts, on this thread and on every other of the
// job that is free, and returns when all are done.
static void accel_job_loop(accel_job *job, void (*body)(void *, uint32_t), void *context,
                           uint32_t parts) {
    if (parts == 0) {
        return;
    }
    accel_job::loop l = {body, context, parts, 0, 0};
    std::unique_lock<std::mutex> g(job->lock);
    job->loops.push_back(&l);
    job->wake.notify_all();
    while (l.next < l.parts) {
        accel_job_run_part(job, &l, g);
    }
    while (l.finished < l.parts) {
        job->wake.wait(g);
    }
}

// One part's bins on each axis while a range is binned.
struct accel_bins {
    accel_bin_box boxes[3][ACCEL_BINS];
    uint32_t counts[3][ACCEL_BINS];
};

static void accel_bins_clear(accel_bins *b, int bins) {
    const float inf = std::numeric_limits<float>::infinity();
    const accel_bin_box empty = {{inf, inf, inf, inf}, {-inf, -inf, -inf, -inf}};
    for (int axis = 0; axis < 3; axis++) {
        std::fill(b->boxes[axis], b->boxes[axis] + bins, empty);
        std::fill(b->counts[axis], b->counts[axis] + bins, 0u);
    }
}

// The three axes' bins of an item at once where the machine has SSE2: accel_bin_of's
// operations lane by lane (the truncation gives the least int for a value out of range, as
// the scalar one does), then the clamp.
struct accel_bin_grid {
#if defined(ACCEL_HAVE_SSE2)
    __m128 base;
    __m128 scale;
    __m128i last;
    __m128 three;  // the lanes of the axes
#endif
    const accel_split *axes;
    const bool *usable;
};

static accel_bin_grid accel_bin_grid_make(const accel_split axes[3], const bool usable[3]) {
    accel_bin_grid g;
#if defined(ACCEL_HAVE_SSE2)
    g.base = _mm_setr_ps(axes[0].base, axes[1].base, axes[2].base, 0);
    g.scale = _mm_setr_ps(axes[0].scale, axes[1].scale, axes[2].scale, 0);
    g.last = _mm_set1_epi32(axes[0].bins - 1);
    g.three = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
#endif
    g.axes = axes;
    g.usable = usable;
    return g;
}

static inline void accel_bins_add(accel_bins *b, const accel_build_item &item,
                                  const accel_bin_grid &g) {
#if defined(ACCEL_HAVE_SSE2)
    const __m128 lo = _mm_load_ps(item.lo);
    const __m128 hi = _mm_load_ps(item.hi);
    const __m128 centre = _mm_add_ps(lo, _mm_and_ps(hi, g.three));
    __m128i k = _mm_cvttps_epi32(_mm_mul_ps(_mm_sub_ps(centre, g.base), g.scale));
    k = _mm_and_si128(k, _mm_cmpgt_epi32(k, _mm_setzero_si128()));
    const __m128i above = _mm_cmpgt_epi32(k, g.last);
    k = _mm_or_si128(_mm_andnot_si128(above, k), _mm_and_si128(above, g.last));
    // Every axis is binned: an unusable axis's lane still gives a bin in range (its scale
    // may be infinite, the truncation of NaN the least int), and its bins are never read.
    const int ks[3] = {_mm_cvtsi128_si32(k), _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 1)),
                       _mm_cvtsi128_si32(_mm_shuffle_epi32(k, 2))};
    for (int axis = 0; axis < 3; axis++) {
        accel_bin_box *to = &b->boxes[axis][ks[axis]];
        _mm_store_ps(to->lo, _mm_min_ps(lo, _mm_load_ps(to->lo)));
        _mm_store_ps(to->hi, _mm_max_ps(hi, _mm_load_ps(to->hi)));
        b->counts[axis][ks[axis]]++;
    }
#else
    for (int axis = 0; axis < 3; axis++) {
        if (g.usable[axis]) {
            const int k = accel_bin_of(item, g.axes[axis]);
            accel_bin_add(&b->boxes[axis][k], item);
            b->counts[axis][k]++;
        }
    }
#endif
}

// Merges from's first bins into *to: each box keeps to's bound where the two are equal, as
// std::min and std::max choose, and the counts are summed.
static void accel_bins_merge(accel_bins *to, const accel_bins &from, int bins) {
    for (int axis = 0; axis < 3; axis++) {
        for (int k = 0; k < bins; k++) {
            accel_bin_box &box = to->boxes[axis][k];
            for (int c = 0; c < 3; c++) {
                box.lo[c] = std::min(box.lo[c], from.boxes[axis][k].lo[c]);
                box.hi[c] = std::max(box.hi[c], from.boxes[axis][k].hi[c]);
            }
            to->counts[axis][k] += from.counts[axis][k];
        }
    }
}

// From this many items on, a range's items go to four sets of bins in turn, merged at the
// end: neighbouring items, which mostly fall in the same bins, then update different memory
// and do not wait on each other. Only a bin box's area is ever taken, and the order of the
// merge can change no bound but the sign of a zero one, which no area sees; the counts are
// sums. Below that the clearing and merging of the sets costs more than it saves.
constexpr int ACCEL_BIN_SETS = 4;
constexpr uint32_t ACCEL_BIN_SETS_MIN = 1024;

// Bins items[begin, end) into *out (cleared first) on the usable axes.
static void accel_bin_items(const accel_build_item *items, uint32_t begin, uint32_t end,
                            const accel_split axes[3], const bool usable[3], accel_bins *out) {
    const int bins = axes[0].bins;
    const accel_bin_grid g = accel_bin_grid_make(axes, usable);
    accel_bins_clear(out, bins);
    if (end - begin < ACCEL_BIN_SETS_MIN) {
        for (uint32_t i = begin; i < end; i++) {
            accel_bins_add(out, items[i], g);
        }
        return;
    }
    accel_bins more[ACCEL_BIN_SETS - 1];
    for (accel_bins &b : more) {
        accel_bins_clear(&b, bins);
    }
    uint32_t i = begin;
    for (; i + ACCEL_BIN_SETS <= end; i += ACCEL_BIN_SETS) {
        accel_bins_add(out, items[i], g);
        for (int j = 1; j < ACCEL_BIN_SETS; j++) {
            accel_bins_add(&more[j - 1], items[i + j], g);
        }
    }
    for (; i < end; i++) {
        accel_bins_add(out, items[i], g);
    }
    for (const accel_bins &b : more) {
        accel_bins_merge(out, b, bins);
    }
}

// A range of at least this many items is binned in parts of ACCEL_BIN_PART items on every
// thread the build has; the parts' bins are merged in the parts' order, each keeping the
// earlier part's bound where two are equal. The parts are cut by the item count alone, so the
// bins are the same whatever the threads (and differ from one pass's over the range at most in
// the sign of a zero bound, which no area sees, as with accel_bin_items's sets of bins).
constexpr uint32_t ACCEL_BIN_PART = 16384;
constexpr uint32_t ACCEL_BIN_PARALLEL_MIN = 4 * ACCEL_BIN_PART;

struct accel_bin_loop {
    const accel_build_item *items;
    uint32_t begin;
    uint32_t end;
    const accel_split *axes;
    const bool *usable;
    accel_bins *parts;
};

static void accel_bin_part(void *context, uint32_t part) {
    const accel_bin_loop &l = *static_cast<const accel_bin_loop *>(context);
    const uint32_t begin = l.begin + part * ACCEL_BIN_PART;
    accel_bin_items(l.items, begin, std::min(l.end, begin + ACCEL_BIN_PART), l.axes, l.usable,
                    &l.parts[part]);
}

// A side's box while the bins are swept, and its area: accel_fbox_area's operations in its
// order, on two lanes at once where the machine has SSE2 (lane 3 of a bin box is never read).
struct accel_sweep_box {
#if defined(ACCEL_HAVE_SSE2)
    __m128 lo, hi;
#else
    accel_fbox box;
#endif
};

static inline accel_sweep_box accel_sweep_box_empty() {
#if defined(ACCEL_HAVE_SSE2)
    return {_mm_set1_ps(std::numeric_limits<float>::infinity()),
            _mm_set1_ps(-std::numeric_limits<float>::infinity())};
#else
    return {accel_fbox_empty()};
#endif
}

static inline void accel_sweep_box_merge(accel_sweep_box *b, const accel_bin_box &bin) {
#if defined(ACCEL_HAVE_SSE2)
    b->lo = _mm_min_ps(_mm_load_ps(bin.lo), b->lo);
    b->hi = _mm_max_ps(_mm_load_ps(bin.hi), b->hi);
#else
    accel_fbox_merge(&b->box, bin.lo, bin.hi);
#endif
}

static inline double accel_sweep_box_area(const accel_sweep_box &b) {
#if defined(ACCEL_HAVE_SSE2)
    const __m128d d01 = _mm_sub_pd(_mm_cvtps_pd(b.hi), _mm_cvtps_pd(b.lo));  // dx, dy
    const __m128d zero = _mm_setzero_pd();
    const __m128d d2 = _mm_sub_sd(_mm_cvtss_sd(zero, _mm_movehl_ps(b.hi, b.hi)),
                                  _mm_cvtss_sd(zero, _mm_movehl_ps(b.lo, b.lo)));  // dz
    const __m128d products = _mm_mul_pd(d01, _mm_shuffle_pd(d01, d2, 1));          // dx dy, dy dz
    const double dx = _mm_cvtsd_f64(d01);
    const double dz = _mm_cvtsd_f64(d2);
    const double sum =
        _mm_cvtsd_f64(products) + _mm_cvtsd_f64(_mm_unpackhi_pd(products, products)) + dz * dx;
    return 2 * sum;
#else
    return accel_fbox_area(b.box);
#endif
}

// The best binned split of the range; axis -1 when no axis has centres apart.
static accel_split accel_find_split(accel_job *job, const accel_range &r) {
    const uint32_t n = r.end - r.begin;
    const int bins = static_cast<int>(std::min({ACCEL_BINS, n, std::max(4u, n / 4)}));
    accel_split axes[3];
    bool usable[3];
    for (int axis = 0; axis < 3; axis++) {
        const float extent = r.centres.hi[axis] - r.centres.lo[axis];
        axes[axis] = {.axis = axis,
                      .bin = 0,
                      .base = r.centres.lo[axis],
                      .scale = bins * 0.99999f / extent,
                      .bins = bins,
                      .cost = 0};
        usable[axis] = extent > 0 && std::isfinite(axes[axis].scale);
    }
    accel_bins one;
    accel_bins *b = &one;
    std::unique_ptr<accel_bins[]> parts;
    if (n >= ACCEL_BIN_PARALLEL_MIN) {
        const uint32_t count = (n + ACCEL_BIN_PART - 1) / ACCEL_BIN_PART;
        parts = std::make_unique<accel_bins[]>(count);
        accel_bin_loop l = {job->items.data(), r.begin, r.end, axes, usable, parts.get()};
        accel_job_loop(job, accel_bin_part, &l, count);
        for (uint32_t p = 1; p < count; p++) {
            accel_bins_merge(&parts[0], parts[p], bins);
        }
        b = &parts[0];
    } else {
        accel_bin_items(job->items.data(), r.begin, r.end, axes, usable, &one);
    }
    accel_split best = {.axis = -1,
                        .bin = 0,
                        .base = 0,
                        .scale = 0,
                        .bins = bins,
                        .cost = std::numeric_limits<double>::infinity()};
    double best_sum = std::numeric_limits<double>::infinity();
    for (int axis = 0; axis < 3; axis++) {
        if (!usable[axis]) {
            continue;
        }
        // An empty bin changes neither side's box nor count: above it the sum is the one of
        // the bin before, and below it a split after it ties the split before it, which the
        // strict comparison keeps, so empty bins are passed over.
        double right_sum[ACCEL_BINS + 1];  // area times count of the bins above; -1: none
        right_sum[bins] = -1;
        accel_sweep_box right = accel_sweep_box_empty();
        uint32_t count = 0;
        double above = -1;
        for (int k = bins - 1; k > 0; k--) {
            if (b->counts[axis][k] != 0) {
                accel_sweep_box_merge(&right, b->boxes[axis][k]);
                count += b->counts[axis][k];
                above = accel_sweep_box_area(right) * count;
            }
            right_sum[k] = above;
        }
        accel_sweep_box left = accel_sweep_box_empty();
        count = 0;
        for (int k = 0; k < bins - 1; k++) {
            if (b->counts[axis][k] == 0) {
                continue;
            }
            accel_sweep_box_merge(&left, b->boxes[axis][k]);
            count += b->counts[axis][k];
            if (right_sum[k + 1] < 0) {
                continue;
            }
            const double sum = accel_sweep_box_area(left) * count + right_sum[k + 1];
            if (sum < best_sum) {
                best_sum = sum;
                best = axes[axis];
                best.bin = k;
            }
        }
    }
    if (best.axis >= 0) {
        best.cost =
            job->cost_traverse + ACCEL_COST_INTERSECT * best_sum / accel_fbox_area(r.bounds);
    }
    return best;
}

// A range's two boxes while a partition adds its items: accel_range_add's choices, the three
// axes at once where the machine has SSE2 (minps and maxps keep the box's bound unless the
// item's lies beyond it, as std::min and std::max keep their first operand; lane 3, loaded
// from the item's next field, is never stored).
struct accel_range_sum {
#if defined(ACCEL_HAVE_SSE2)
    __m128 lo, hi, centre_lo, centre_hi;
#else
    accel_range r;
#endif
};

static inline accel_range_sum accel_range_sum_empty() {
#if defined(ACCEL_HAVE_SSE2)
    const __m128 inf = _mm_set1_ps(std::numeric_limits<float>::infinity());
    const __m128 minus = _mm_set1_ps(-std::numeric_limits<float>::infinity());
    return {inf, minus, inf, minus};
#else
    return {accel_range_empty(0)};
#endif
}

static inline void accel_range_sum_add(accel_range_sum *r, const accel_build_item &item) {
#if defined(ACCEL_HAVE_SSE2)
    const __m128 three = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 lo = _mm_load_ps(item.lo);
    const __m128 hi = _mm_load_ps(item.hi);
    r->lo = _mm_min_ps(lo, r->lo);
    r->hi = _mm_max_ps(hi, r->hi);
    const __m128 centre = _mm_add_ps(lo, _mm_and_ps(hi, three));
    r->centre_lo = _mm_min_ps(centre, r->centre_lo);
    r->centre_hi = _mm_max_ps(centre, r->centre_hi);
#else
    accel_range_add(&r->r, item);
#endif
}

// The boxes of a later stretch into *r's, keeping *r's bound on a tie, as one pass would.
static inline void accel_range_sum_merge(accel_range_sum *r, const accel_range_sum &later) {
#if defined(ACCEL_HAVE_SSE2)
    r->lo = _mm_min_ps(later.lo, r->lo);
    r->hi = _mm_max_ps(later.hi, r->hi);
    r->centre_lo = _mm_min_ps(later.centre_lo, r->centre_lo);
    r->centre_hi = _mm_max_ps(later.centre_hi, r->centre_hi);
#else
    accel_fbox_merge(&r->r.bounds, later.r.bounds.lo, later.r.bounds.hi);
    accel_fbox_merge(&r->r.centres, later.r.centres.lo, later.r.centres.hi);
#endif
}

// The boxes into *to, whose bounds are its own.
static inline void accel_range_sum_store(const accel_range_sum &r, accel_range *to) {
#if defined(ACCEL_HAVE_SSE2)
    alignas(16) float lanes[4][4];
    _mm_store_ps(lanes[0], r.lo);
    _mm_store_ps(lanes[1], r.hi);
    _mm_store_ps(lanes[2], r.centre_lo);
    _mm_store_ps(lanes[3], r.centre_hi);
    for (int axis = 0; axis < 3; axis++) {
        to->bounds.lo[axis] = lanes[0][axis];
        to->bounds.hi[axis] = lanes[1][axis];
        to->centres.lo[axis] = lanes[2][axis];
        to->centres.hi[axis] = lanes[3][axis];
    }
#else
    to->bounds = r.r.bounds;
    to->centres = r.r.centres;
#endif
}

// Splits the range in place into *left and *right, which get their boxes on the way.
template <typename Goes_left>
static void accel_partition_in_place(accel_items &items, const accel_range &r,
                                     const Goes_left &goes_left, accel_range *left,
                                     accel_range *right) {
    *left = accel_range_empty(r.begin);
    *right = accel_range_empty(r.end);
    accel_range_sum l = accel_range_sum_empty();
    accel_range_sum h = accel_range_sum_empty();
    uint32_t i = r.begin;
    uint32_t j = r.end;
    for (;;) {
        while (i < j && goes_left(items[i])) {
            accel_range_sum_add(&l, items[i++]);
        }
        while (i < j && !goes_left(items[j - 1])) {
            accel_range_sum_add(&h, items[--j]);
        }
        if (i == j) {
            break;
        }
        std::swap(items[i], items[j - 1]);
    }
    accel_range_sum_store(l, left);
    accel_range_sum_store(h, right);
    left->end = i;
    right->begin = i;
}

// The partition of a range of at least ACCEL_PARTITION_PARALLEL_MIN items, in parts on every
// free thread, with exactly the result of accel_partition_in_place: that loop swaps the k-th
// item from the left that goes right, below the split point, with the k-th from the right
// that goes left, above it, and grows the left box over the left half in ascending order and
// the right box over the right half in descending order. Here each part marks its items' side
// and counts them; the split point follows; each part finds its misplaced items and their
// ranks; the pairs of equal rank are swapped; each part grows its boxes, and the boxes are
// merged in the order the one loop would have met them, each keeping the earlier bound on a
// tie.
constexpr uint32_t ACCEL_PARTITION_PART = 16384;
constexpr uint32_t ACCEL_PARTITION_PARALLEL_MIN = 4 * ACCEL_PARTITION_PART;

template <typename Goes_left>
struct accel_partition_loop {
    accel_build_item *items;
    uint32_t begin;
    uint32_t end;
    uint32_t middle;  // the split point, once known
    const Goes_left *goes_left;
    std::vector<uint8_t> side;  // 1 where the item goes left, from begin on
    std::vector<uint32_t> lefts;
    std::vector<uint32_t> wrong_left_before;   // misplaced below the split, in earlier parts
    std::vector<uint32_t> wrong_right_before;  // misplaced above it, in later parts
    std::vector<uint32_t> wrong_left;          // their positions, by rank
    std::vector<uint32_t> wrong_right;
    std::vector<accel_range_sum> left_sum;
    std::vector<accel_range_sum> right_sum;

    uint32_t part_begin(uint32_t p) const { return begin + p * ACCEL_PARTITION_PART; }
    uint32_t part_end(uint32_t p) const {
        return std::min(end, part_begin(p) + ACCEL_PARTITION_PART);
    }
};

template <typename Goes_left>
static void accel_partition_mark(void *context, uint32_t p) {
    auto &l = *static_cast<accel_partition_loop<Goes_left> *>(context);
    uint32_t lefts = 0;
    for (uint32_t i = l.part_begin(p); i < l.part_end(p); i++) {
        const bool left = (*l.goes_left)(l.items[i]);
        l.side[i - l.begin] = left ? 1 : 0;
        lefts += left ? 1 : 0;
    }
    l.lefts[p] = lefts;
}

// The counts of misplaced items (into wrong_left_before and wrong_right_before, made ranks
// afterwards).
template <typename Goes_left>
static void accel_partition_count(void *context, uint32_t p) {
    auto &l = *static_cast<accel_partition_loop<Goes_left> *>(context);
    uint32_t below = 0, above = 0;
    for (uint32_t i = l.part_begin(p); i < l.part_end(p); i++) {
        const bool left = l.side[i - l.begin] != 0;
        below += i < l.middle && !left ? 1 : 0;
        above += i >= l.middle && left ? 1 : 0;
    }
    l.wrong_left_before[p] = below;
    l.wrong_right_before[p] = above;
}

template <typename Goes_left>
static void accel_partition_list(void *context, uint32_t p) {
    auto &l = *static_cast<accel_partition_loop<Goes_left> *>(context);
    uint32_t rank = l.wrong_left_before[p];
    const uint32_t b = l.part_begin(p), e = l.part_end(p);
    for (uint32_t i = b; i < std::min(e, l.middle); i++) {
        if (l.side[i - l.begin] == 0) {
            l.wrong_left[rank++] = i;
        }
    }
    rank = l.wrong_right_before[p];
    for (uint32_t i = e; i > std::max(b, l.middle); i--) {
        if (l.side[i - 1 - l.begin] != 0) {
            l.wrong_right[rank++] = i - 1;
        }
    }
}

template <typename Goes_left>
static void accel_partition_swap(void *context, uint32_t p) {
    auto &l = *static_cast<accel_partition_loop<Goes_left> *>(context);
    const uint32_t count = static_cast<uint32_t>(l.wrong_left.size());
    const uint32_t b = p * ACCEL_PARTITION_PART;
    for (uint32_t r = b; r < std::min(count, b + ACCEL_PARTITION_PART); r++) {
        std::swap(l.items[l.wrong_left[r]], l.items[l.wrong_right[r]]);
    }
}

template <typename Goes_left>
static void accel_partition_boxes(void *context, uint32_t p) {
    auto &l = *static_cast<accel_partition_loop<Goes_left> *>(context);
    const uint32_t b = l.part_begin(p), e = l.part_end(p);
    accel_range_sum low = accel_range_sum_empty();
    accel_range_sum high = accel_range_sum_empty();
    for (uint32_t i = b; i < std::min(e, l.middle); i++) {
        accel_range_sum_add(&low, l.items[i]);
    }
    for (uint32_t i = e; i > std::max(b, l.middle); i--) {
        accel_range_sum_add(&high, l.items[i - 1]);
    }
    l.left_sum[p] = low;
    l.right_sum[p] = high;
}

template <typename Goes_left>
static void accel_partition_parallel(accel_job *job, const accel_range &r,
                                     const Goes_left &goes_left, accel_range *left,
                                     accel_range *right) {
    const uint32_t n = r.end - r.begin;
    const uint32_t parts = (n + ACCEL_PARTITION_PART - 1) / ACCEL_PARTITION_PART;
    accel_partition_loop<Goes_left> l;
    l.items = job->items.data();
    l.begin = r.begin;
    l.end = r.end;
    l.goes_left = &goes_left;
    l.side.resize(n);
    l.lefts.resize(parts);
    accel_job_loop(job, accel_partition_mark<Goes_left>, &l, parts);
    uint32_t lefts = 0;
    for (uint32_t p = 0; p < parts; p++) {
        lefts += l.lefts[p];
    }
    l.middle = r.begin + lefts;
    l.wrong_left_before.resize(parts);
    l.wrong_right_before.resize(parts);
    accel_job_loop(job, accel_partition_count<Goes_left>, &l, parts);
    uint32_t below = 0;
    for (uint32_t p = 0; p < parts; p++) {
        const uint32_t c = l.wrong_left_before[p];
        l.wrong_left_before[p] = below;
        below += c;
    }
    uint32_t above = 0;
    for (uint32_t p = parts; p-- > 0;) {
        const uint32_t c = l.wrong_right_before[p];
        l.wrong_right_before[p] = above;
        above += c;
    }
    l.wrong_left.resize(below);
    l.wrong_right.resize(above);
    accel_job_loop(job, accel_partition_list<Goes_left>, &l, parts);
    accel_job_loop(job, accel_partition_swap<Goes_left>, &l,
                   (below + ACCEL_PARTITION_PART - 1) / ACCEL_PARTITION_PART);
    l.left_sum.resize(parts);
    l.right_sum.resize(parts);
    accel_job_loop(job, accel_partition_boxes<Goes_left>, &l, parts);
    accel_range_sum low = accel_range_sum_empty();
    accel_range_sum high = accel_range_sum_empty();
    for (uint32_t p = 0; p < parts; p++) {
        accel_range_sum_merge(&low, l.left_sum[p]);
        accel_range_sum_merge(&high, l.right_sum[parts - 1 - p]);
    }
    *left = accel_range_empty(r.begin);
    *right = accel_range_empty(r.end);
    accel_range_sum_store(low, left);
    accel_range_sum_store(high, right);
    left->end = l.middle;
    right->begin = l.middle;
}

// The partition of a range of fewer than ACCEL_PARTITION_PARALLEL_MIN items, which only ever
// runs on one thread: each item in turn trades places with the first item not yet known to go
// left, and the count of those going left grows by the item's side, so no branch depends on
// the side (the items going left keep their order). The boxes are grown afterwards, over
// each half in ascending order.
template <typename Goes_left>
static void accel_partition_small(accel_items &items, const accel_range &r,
                                  const Goes_left &goes_left, accel_range *left,
                                  accel_range *right) {
    accel_build_item *at = items.data();
    uint32_t middle = r.begin;
    for (uint32_t i = r.begin; i < r.end; i++) {
        const accel_build_item item = at[i];
        const bool goes = goes_left(item);
        at[i] = at[middle];
        at[middle] = item;
        middle += goes ? 1 : 0;
    }
    accel_range_sum low = accel_range_sum_empty();
    accel_range_sum high = accel_range_sum_empty();
    for (uint32_t i = r.begin; i < middle; i++) {
        accel_range_sum_add(&low, at[i]);
    }
    for (uint32_t i = middle; i < r.end; i++) {
        accel_range_sum_add(&high, at[i]);
    }
    *left = accel_range_empty(r.begin);
    *right = accel_range_empty(r.end);
    accel_range_sum_store(low, left);
    accel_range_sum_store(high, right);
    left->end = middle;
    right->begin = middle;
}

// Splits the range into *left and *right, which get their boxes on the way: a large range in
// place, or in parts when other threads have joined, with the same result; a smaller one by
// accel_partition_small.
template <typename Goes_left>
static void accel_partition(accel_job *job, const accel_range &r, Goes_left goes_left,
                            accel_range *left, accel_range *right) {
    if (r.end - r.begin < ACCEL_PARTITION_PARALLEL_MIN) {
        accel_partition_small(job->items, r, goes_left, left, right);
        return;
    }
    bool shared = false;
    {
        std::lock_guard<std::mutex> g(job->lock);
        shared = job->inside > 1;
    }
    if (shared) {
        accel_partition_parallel(job, r, goes_left, left, right);
    } else {
        accel_partition_in_place(job->items, r, goes_left, left, right);
    }
}

// How a range of items goes into the tree.
enum accel_split_kind {
    ACCEL_SPLIT_NONE,    // it becomes a leaf
    ACCEL_SPLIT_BINNED,  // it splits by its best binned split
    ACCEL_SPLIT_MEDIAN,  // it splits at the median of its centres along their widest axis
};

// A range of items on its way into the tree: whether it becomes a leaf, and if not, where it
// splits.
struct accel_candidate {
    accel_range range;
    int depth;  // binary splits above it
    accel_split_kind split;
    accel_split s;  // the binned split, for ACCEL_SPLIT_BINNED
};

// The nodes and the leaves' units grow in chunks while the tree is built, so that no
// reallocation ever holds two copies; they are copied into their arrays at the end. A chunk
// holds about a 64th of the nodes and units expected (about N / 6 nodes and 5 N units for N
// triangles), so the last chunk's unused part stays small at every size.
static uint32_t accel_chunk_for(uint64_t expected) {
    return std::bit_ceil(static_cast<uint32_t>(std::clamp<uint64_t>(expected / 64, 64, 65536)));
}

// Where a subtree built as its own fragment goes: child k of the parent fragment's node, and
// the parent's counts when its walk came to the child, which is where the one-thread walk,
// depth first, would have put the subtree's nodes, units and prims.
struct accel_hole {
    uint32_t node;
    int k;
    uint64_t nodes;
    uint64_t units;
    uint64_t prims;
    accel_fragment *child;
};

// A subtree built by one thread into its own nodes, units and prims, numbered from 0, with
// holes where subtrees of its own go; the layout (accel_fragment_place) puts each piece where
// the depth-first walk of the whole tree would have, so the tree is the same bytes however it
// was cut into fragments.
struct accel_fragment {
    accel_candidate top;
    std::vector<std::unique_ptr<scene_accel_node[]>> chunks;
    uint32_t node_count;
    uint32_t node_chunk;  // nodes a chunk
    std::vector<std::unique_ptr<scene_accel_unit[]>> unit_chunks;
    uint32_t unit_chunk;  // units a chunk
    uint64_t unit_count;
    std::vector<scene_accel_prim> prims;  // one per bounded object other than a triangle
    std::vector<accel_hole> holes;        // in the walk's order
    // The first node, unit and prim in the structure of each piece between two holes.
    std::vector<uint64_t> node_base;
    std::vector<uint64_t> unit_base;
    std::vector<uint64_t> prim_base;
};

static scene_accel_node &accel_node_at(accel_fragment *f, uint32_t i) {
    return f->chunks[i / f->node_chunk][i % f->node_chunk];
}

static scene_accel_unit &accel_unit_at(accel_fragment *f, uint64_t i) {
    return f->unit_chunks[i / f->unit_chunk][i % f->unit_chunk];
}

// A new node with four empty children.
static uint32_t accel_node_new(accel_fragment *f) {
    if (f->node_count % f->node_chunk == 0) {
        // Not cleared: every node is written before it is read.
        f->chunks.emplace_back(new scene_accel_node[f->node_chunk]);
    }
    accel_node_clear(&accel_node_at(f, f->node_count));
    return f->node_count++;
}

// A fragment over the candidate, queued for the job's threads (the lock held).
static accel_fragment *accel_fragment_add(accel_job *job, const accel_candidate &c) {
    // What the fragment builds itself is under four times task_min items: larger children are
    // fragments of their own.
    const uint64_t n = std::min<uint64_t>(c.range.end - c.range.begin, 4ull * job->task_min);
    job->fragments.push_back(std::make_unique<accel_fragment>());
    accel_fragment *f = job->fragments.back().get();
    f->top = c;
    f->node_count = 0;
    f->node_chunk = accel_chunk_for(n / 6);
    f->unit_chunk = accel_chunk_for(5 * n);
    f->unit_count = 0;
    job->pending.push_back(f);
    job->open++;
    job->wake.notify_all();
    return f;
}

static uint32_t accel_leaf_emit(const accel_job *job, accel_fragment *f, uint32_t begin,
                                uint32_t end);

static accel_candidate accel_candidate_make(accel_job *job, const accel_range &r, int depth) {
    accel_candidate c = {.range = r, .depth = depth, .split = ACCEL_SPLIT_NONE, .s = {}};
    const uint32_t n = r.end - r.begin;
    // Up to three items make a leaf without a look at their splits: two never split (a split
    // costs at least ACCEL_COST_TRAVERSE, as much as testing both), and three split only when
    // one lies far from the others' box (a dozen leaves of a million triangles' tree, whose
    // cost does not move), while looking costs every such range its binning.
    static_assert(ACCEL_COST_TRAVERSE >= 2 * ACCEL_COST_INTERSECT);
    if (n > 3 && depth < ACCEL_SAH_DEPTH_LIMIT && accel_fbox_area(r.bounds) > 0) {
        c.s = accel_find_split(job, r);
        if (c.s.axis >= 0 && (n > ACCEL_LEAF_MAX || c.s.cost < ACCEL_COST_INTERSECT * n)) {
            c.split = ACCEL_SPLIT_BINNED;
        }
    }
    if (c.split == ACCEL_SPLIT_NONE && n > ACCEL_LEAF_MAX) {
        // Too deep, no area, or every centre at one point.
        c.split = ACCEL_SPLIT_MEDIAN;
    }
    return c;
}

// Splits the candidate's items into two ranges.
static void accel_candidate_split(accel_job *job, const accel_candidate &c, accel_range *left,
                                  accel_range *right) {
    const accel_range &r = c.range;
    if (c.split == ACCEL_SPLIT_BINNED) {
        const accel_side_test t = accel_side_test_make(c.s);
        accel_partition(
            job, r, [t](const accel_build_item &item) { return accel_side_left(t, item); }, left,
            right);
        return;
    }
    // Halves along the centres' widest axis, ties broken by the object's index, so the halves
    // do not depend on the order the items came in.
    int axis = 0;
    for (int a = 1; a < 3; a++) {
        if (r.centres.hi[a] - r.centres.lo[a] > r.centres.hi[axis] - r.centres.lo[axis]) {
            axis = a;
        }
    }
    auto below = [axis](const accel_build_item &p, const accel_build_item &q) {
        const float cp = accel_item_centre(p, axis);
        const float cq = accel_item_centre(q, axis);
        return cp != cq ? cp < cq : p.index < q.index;
    };
    const uint32_t n = r.end - r.begin;
    const auto first = job->items.begin();
    std::nth_element(first + r.begin, first + r.begin + n / 2, first + r.end, below);
    const accel_build_item middle = job->items[r.begin + n / 2];
    accel_partition(
        job, r, [&](const accel_build_item &item) { return below(item, middle); }, left, right);
}

// Builds the node over a candidate that splits into f: up to four children, found by
// splitting the child of the largest box that still splits, and returns the node's index. The
// leaves among the children are laid out first, in child order, then the inner children's
// subtrees; an inner child of at least job->task_min items becomes a fragment of its own, to
// be built by whichever thread is free.
static uint32_t accel_build_node(accel_job *job, accel_fragment *f, const accel_candidate &c) {
    accel_candidate children[4] = {c, {}, {}, {}};
    int count = 1;
    while (count < 4) {
        int pick = -1;
        double largest = -1;
        for (int k = 0; k < count; k++) {
            const double area = accel_fbox_area(children[k].range.bounds);
            if (children[k].split != ACCEL_SPLIT_NONE && area > largest) {
                pick = k;
                largest = area;
            }
        }
        if (pick < 0) {
            break;
        }
        accel_range left, right;
        accel_candidate_split(job, children[pick], &left, &right);
        const int depth = children[pick].depth + 1;
        children[pick] = accel_candidate_make(job, left, depth);
        children[count++] = accel_candidate_make(job, right, depth);
    }

    // The leaves' objects and their triangles are far apart in memory at a large scene: all
    // asked for at once, so that their misses overlap.
    const object *shapes[4 * ACCEL_LEAF_MAX];
    int asked = 0;
    for (int k = 0; k < count; k++) {
        if (children[k].split == ACCEL_SPLIT_NONE) {
            for (uint32_t i = children[k].range.begin; i < children[k].range.end; i++) {
                shapes[asked++] = &job->objects[job->items[i].index];
            }
        }
    }
    for (int i = 0; i < asked; i++) {
        __builtin_prefetch(shapes[i]);
    }
    for (int i = 0; i < asked; i++) {
        __builtin_prefetch(shapes[i]->shape);
    }

    const uint32_t node = accel_node_new(f);
    for (int k = 0; k < count; k++) {
        const accel_range &r = children[k].range;
        const bool leaf = children[k].split == ACCEL_SPLIT_NONE;
        const uint32_t first = leaf ? accel_leaf_emit(job, f, r.begin, r.end) : ACCEL_NONE;
        accel_node_set(&accel_node_at(f, node), k, r.bounds.lo, r.bounds.hi, first,
                       leaf ? r.end - r.begin : 0);
    }
    for (int k = 0; k < count; k++) {
        if (children[k].split == ACCEL_SPLIT_NONE) {
            continue;
        }
        if (children[k].range.end - children[k].range.begin >= job->task_min) {
            std::lock_guard<std::mutex> g(job->lock);
            f->holes.push_back({node, k, f->node_count, f->unit_count, f->prims.size(),
                                accel_fragment_add(job, children[k])});
        } else {
            const uint32_t inner = accel_build_node(job, f, children[k]);
            accel_node_at(f, node).child[k] = inner;
        }
    }
    return node;
}

// A leaf's vertex table: its triangles' distinct vertices, equal meaning the same bits.
struct accel_leaf_vertices {
    vec3 v[3 * ACCEL_LEAF_MAX];
    uint32_t count;
};

static uint8_t accel_vertex_slot(accel_leaf_vertices *t, vec3 p) {
    for (uint32_t k = 0; k < t->count; k++) {
        if (std::memcmp(&t->v[k], &p, sizeof p) == 0) {
            return static_cast<uint8_t>(k);
        }
    }
    t->v[t->count] = p;
    return static_cast<uint8_t>(t->count++);
}

static bool accel_is_triangle(const object &o) { return o.type == OBJECT_TRIANGLE; }

// Lays the leaf over items[begin, end) out after f's units so far and returns its first unit;
// the other objects' records go to f's prims.
static uint32_t accel_leaf_emit(const accel_job *job, accel_fragment *f, uint32_t begin,
                                uint32_t end) {
    accel_leaf_vertices t;
    t.count = 0;
    uint32_t triangles = 0;
    uint8_t slots[ACCEL_LEAF_MAX][3];  // each triangle's vertices in the table, in item order
    for (uint32_t i = begin; i < end; i++) {
        const object &o = job->objects[job->items[i].index];
        if (accel_is_triangle(o)) {
            const vec3 *v = static_cast<const triangle *>(o.shape)->vertices;
            for (int k = 0; k < 3; k++) {
                slots[triangles][k] = accel_vertex_slot(&t, v[k]);
            }
            triangles++;
        }
    }
    const uint32_t others = (end - begin) - triangles;
    scene_accel_unit units[1 + ACCEL_LEAF_MAX + 3 * 3 * ACCEL_LEAF_MAX];
    units[0].header = {static_cast<uint16_t>(triangles), static_cast<uint16_t>(others),
                       static_cast<uint16_t>(t.count), 0};
    scene_accel_unit *tri = units + 1;
    scene_accel_unit *other = tri + triangles;
    uint32_t j = 0;
    for (uint32_t i = begin; i < end; i++) {
        const uint32_t index = job->items[i].index;
        const object &o = job->objects[index];
        scene_accel_unit u = {};
        if (accel_is_triangle(o)) {
            u.triangle.index = index;
            for (int k = 0; k < 3; k++) {
                u.triangle.vertex[k] = slots[j][k];
            }
            u.triangle.table = static_cast<uint8_t>(triangles + others - j);
            j++;
            *tri++ = u;
        } else {
            u.other.prim = static_cast<uint32_t>(f->prims.size());
            f->prims.push_back(accel_prim_make(o, index));
            *other++ = u;
        }
    }
    for (uint32_t k = 0; k < t.count; k++) {
        other[3 * k].coordinate = t.v[k].x;
        other[3 * k + 1].coordinate = t.v[k].y;
        other[3 * k + 2].coordinate = t.v[k].z;
    }
    const uint32_t used = 1 + (end - begin) + 3 * t.count;
    if (f->unit_count + used >= ACCEL_NONE) {
        std::fputs("FATAL: too many objects for the search structure\n", stderr);
        std::exit(1);
    }
    const uint32_t first = static_cast<uint32_t>(f->unit_count);
    for (uint32_t k = 0; k < used; k++, f->unit_count++) {
        if (f->unit_count % f->unit_chunk == 0) {
            f->unit_chunks.emplace_back(new scene_accel_unit[f->unit_chunk]);
        }
        f->unit_chunks.back()[f->unit_count % f->unit_chunk] = units[k];
    }
    return first;
}

// Builds the fragment's subtree: its root node is its node 0.
static void accel_fragment_build(accel_job *job, accel_fragment *f) {
    if (f->top.split == ACCEL_SPLIT_NONE) {
        // A root of one leaf: the node holds it beside three empty children.
        const accel_range &r = f->top.range;
        const uint32_t node = accel_node_new(f);
        const uint32_t first = accel_leaf_emit(job, f, r.begin, r.end);
        accel_node_set(&accel_node_at(f, node), 0, r.bounds.lo, r.bounds.hi, first,
                       r.end - r.begin);
    } else {
        accel_build_node(job, f, f->top);
    }
}

// Gives f and the fragments in its holes their places, depth first from *nodes, *units and
// *prims on: each piece of f between two holes, then the subtree of the hole after it.
static void accel_fragment_place(accel_fragment *f, uint64_t *nodes, uint64_t *units,
                                 uint64_t *prims) {
    const size_t holes = f->holes.size();
    f->node_base.resize(holes + 1);
    f->unit_base.resize(holes + 1);
    f->prim_base.resize(holes + 1);
    uint64_t node = 0, unit = 0, prim = 0;  // where the piece starts in f
    for (size_t h = 0; h <= holes; h++) {
        const bool last = h == holes;
        const uint64_t node_end = last ? f->node_count : f->holes[h].nodes;
        const uint64_t unit_end = last ? f->unit_count : f->holes[h].units;
        const uint64_t prim_end = last ? f->prims.size() : f->holes[h].prims;
        f->node_base[h] = *nodes;
        f->unit_base[h] = *units;
        f->prim_base[h] = *prims;
        *nodes += node_end - node;
        *units += unit_end - unit;
        *prims += prim_end - prim;
        node = node_end;
        unit = unit_end;
        prim = prim_end;
        if (!last) {
            accel_fragment_place(f->holes[h].child, nodes, units, prims);
        }
    }
}

// Where f's node, unit or prim i is in the structure (at names the hole's count of its kind):
// in the piece after the last hole at or before it.
static uint32_t accel_fragment_where(const accel_fragment &f, uint64_t accel_hole::*at,
                                     const std::vector<uint64_t> &base, uint64_t i) {
    size_t lo = 0;
    size_t hi = f.holes.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (f.holes[mid].*at <= i) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    const uint64_t start = lo == 0 ? 0 : f.holes[lo - 1].*at;
    return static_cast<uint32_t>(base[lo] + (i - start));
}

// Copies fragment p's nodes into the structure's at their places, their references turned
// into the structure's, and releases its chunks of nodes.
static void accel_fragment_copy_nodes(void *context, uint32_t p) {
    accel_job *job = static_cast<accel_job *>(context);
    scene_accel *a = job->a;
    accel_fragment *f = job->fragments[p].get();
    for (uint32_t i = 0; i < f->node_count; i++) {
        scene_accel_node n = accel_node_at(f, i);
        for (int k = 0; k < 4; k++) {
            if (n.count[k] > 0) {
                n.child[k] = accel_fragment_where(*f, &accel_hole::units, f->unit_base, n.child[k]);
            } else if (n.child[k] != ACCEL_NONE) {
                n.child[k] = accel_fragment_where(*f, &accel_hole::nodes, f->node_base, n.child[k]);
            }
        }
        a->nodes[accel_fragment_where(*f, &accel_hole::nodes, f->node_base, i)] = n;
    }
    for (const accel_hole &h : f->holes) {
        const uint32_t node = accel_fragment_where(*f, &accel_hole::nodes, f->node_base, h.node);
        a->nodes[node].child[h.k] = static_cast<uint32_t>(h.child->node_base[0]);
    }
    std::vector<std::unique_ptr<scene_accel_node[]>>().swap(f->chunks);
}

// The same for fragment p's units and prims.
static void accel_fragment_copy_units(void *context, uint32_t p) {
    accel_job *job = static_cast<accel_job *>(context);
    scene_accel *a = job->a;
    accel_fragment *f = job->fragments[p].get();
    for (uint64_t u = 0; u < f->unit_count;) {
        const scene_accel_unit header = accel_unit_at(f, u);
        const uint32_t triangles = header.header.triangles;
        const uint32_t others = header.header.others;
        const uint32_t used = 1 + triangles + others + 3 * header.header.vertices;
        scene_accel_unit *to =
            a->units + accel_fragment_where(*f, &accel_hole::units, f->unit_base, u);
        for (uint32_t k = 0; k < used; k++) {
            to[k] = accel_unit_at(f, u + k);
        }
        for (uint32_t k = 1 + triangles; k < 1 + triangles + others; k++) {
            to[k].other.prim =
                accel_fragment_where(*f, &accel_hole::prims, f->prim_base, to[k].other.prim);
        }
        u += used;
        // Each chunk released once copied, so that the copies and the chunks stay near one
        // structure's size together.
        if (u / f->unit_chunk > (u - used) / f->unit_chunk) {
            for (uint64_t c = (u - used) / f->unit_chunk; c < u / f->unit_chunk; c++) {
                f->unit_chunks[c].reset();
            }
        }
    }
    std::vector<std::unique_ptr<scene_accel_unit[]>>().swap(f->unit_chunks);
    for (size_t i = 0; i < f->prims.size(); i++) {
        a->prims[accel_fragment_where(*f, &accel_hole::prims, f->prim_base, i)] = f->prims[i];
    }
    std::vector<scene_accel_prim>().swap(f->prims);
}

// The objects become the build's items in parts of this many objects, on every thread.
constexpr uint32_t ACCEL_GATHER_PART = 16384;

// One part's share of the gathering: its count of items (written at its objects' places in
// the job's items), its unbounded records, the box around its bounded objects and their
// items' range, and its count of bounded objects not triangles.
struct accel_gather_part {
    uint32_t items;
    std::vector<scene_accel_prim> unbounded;
    accel_bounds all;
    accel_range range;
    uint32_t others;
};

struct accel_gather_loop {
    const object *objects;
    uint32_t count;
    accel_gather_part *parts;
    accel_build_item *items;  // the job's, one place an object
};

static void accel_gather_part_run(void *context, uint32_t p) {
    accel_gather_loop &l = *static_cast<accel_gather_loop *>(context);
    accel_gather_part &g = l.parts[p];
    const uint32_t begin = p * ACCEL_GATHER_PART;
    const uint32_t end = std::min(l.count, begin + ACCEL_GATHER_PART);
    g.all = accel_bounds_empty();
    g.range = accel_range_empty(0);
    g.others = 0;
    accel_build_item *to = l.items + begin;
    for (uint32_t i = begin; i < end; i++) {
        accel_bounds b;
        if (!accel_object_bounds(l.objects[i], &b)) {
            g.unbounded.push_back(accel_prim_make(l.objects[i], i));
            continue;
        }
        g.others += accel_is_triangle(l.objects[i]) ? 0 : 1;
        accel_bounds_merge(&g.all, b);
        accel_build_item item;
        for (int axis = 0; axis < 3; axis++) {
            item.lo[axis] = accel_round_down(b.lo[axis]);
            item.hi[axis] = accel_round_up(b.hi[axis]);
        }
        item.zero = 0;
        item.index = i;
        accel_range_add(&g.range, item);
        *to++ = item;
    }
    g.items = static_cast<uint32_t>(to - (l.items + begin));
}

// Sorts the objects into the build's items (the bounded ones, their boxes rounded outward:
// "Single-precision boxes" in accel.h) and a's unbounded records, in array order; *all gets
// the box around every bounded object, *root the range of every item, *others the count of
// bounded objects not triangles. Each part writes its items from its first object's place on;
// the places its unbounded objects leave below the count of items are then filled from the
// last items above it, so that the few unbounded objects (a floor) move a few items and not
// all that follow them. The parts' boxes are merged in their order, each keeping the earlier
// one's bound on a tie, as one pass in order does.
static void accel_items_gather(accel_job *job, accel_bounds *all, accel_range *root,
                               uint32_t *others) {
    scene_accel *a = job->a;
    const uint32_t parts = (job->count + ACCEL_GATHER_PART - 1) / ACCEL_GATHER_PART;
    std::vector<accel_gather_part> g(parts);
    job->items.resize(job->count);
    accel_gather_loop l = {job->objects, job->count, g.data(), job->items.data()};
    accel_job_loop(job, accel_gather_part_run, &l, parts);
    *all = accel_bounds_empty();
    *root = accel_range_empty(0);
    *others = 0;
    uint32_t items = 0;
    uint32_t unbounded = 0;
    for (accel_gather_part &part : g) {
        accel_bounds_merge(all, part.all);
        accel_fbox_merge(&root->bounds, part.range.bounds.lo, part.range.bounds.hi);
        accel_fbox_merge(&root->centres, part.range.centres.lo, part.range.centres.hi);
        *others += part.others;
        items += part.items;
        unbounded += static_cast<uint32_t>(part.unbounded.size());
    }
    // The places left empty below the count of items, low to high, each take the highest item
    // not yet taken: there are as many items at or above that count as empty places below it,
    // so every item taken lies at or above it, and the last hole takes the last of them.
    accel_build_item *at = job->items.data();
    uint32_t from = parts;  // the part whose items are taken next, from its last down
    uint32_t left = 0;      // items of that part not yet taken
    for (uint32_t p = 0; p < parts; p++) {
        const uint32_t begin = p * ACCEL_GATHER_PART;
        const uint32_t end = std::min({job->count, begin + ACCEL_GATHER_PART, items});
        for (uint32_t hole = begin + g[p].items; hole < end; hole++) {
            while (left == 0) {
                from--;
                left = g[from].items;
            }
            at[hole] = at[from * ACCEL_GATHER_PART + --left];
        }
    }
    root->end = items;
    job->items.resize(items);
    a->unbounded_count = unbounded;
    if (unbounded > 0) {
        a->unbounded = new scene_accel_prim[unbounded];
        scene_accel_prim *to = a->unbounded;
        for (const accel_gather_part &part : g) {
            to = std::copy(part.unbounded.begin(), part.unbounded.end(), to);
        }
    }
}

// a's extent and bounding sphere, from the box around every bounded object.
static void accel_sphere_set(scene_accel *a, const accel_bounds &all) {
    for (int axis = 0; axis < 3; axis++) {
        a->extent = std::max({a->extent, std::fabs(all.lo[axis]), std::fabs(all.hi[axis])});
    }
    a->centre = {all.lo[0] * 0.5 + all.hi[0] * 0.5, all.lo[1] * 0.5 + all.hi[1] * 0.5,
                 all.lo[2] * 0.5 + all.hi[2] * 0.5};
    double radius2 = 0;
    for (int axis = 0; axis < 3; axis++) {
        const double c = accel_axis(a->centre, axis);
        const double half = std::max(c - all.lo[axis], all.hi[axis] - c);
        radius2 += half * half;
    }
    // Widened past the rounding of the centre, the halves and the root.
    a->radius = std::sqrt(radius2) * (1 + 1e-9);
}

// The first joiner's work before the tree: the structure's record, the items, and the root's
// fragment (none when no object is bounded).
static void accel_job_begin(accel_job *job) {
    scene_accel *a = job->a;
    uint32_t others;
    accel_range root;
    accel_items_gather(job, &job->all, &root, &others);
    a->prim_count = others;
    a->prims = others > 0 ? new scene_accel_prim[others] : nullptr;
    if (job->items.empty()) {
        return;
    }
    const accel_candidate top = accel_candidate_make(job, root, 0);
    std::lock_guard<std::mutex> g(job->lock);
    accel_fragment_add(job, top);
}

// The last step, once every fragment is built: their places, the structure's arrays and the
// copies into them (one fragment a part), the nodes first, so that their chunks are gone
// before the units' array is made.
static void accel_job_finish(accel_job *job) {
    scene_accel *a = job->a;
    accel_items().swap(job->items);  // released before the arrays are filled
    if (job->fragments.empty()) {
        return;
    }
    uint64_t nodes = 0, units = 0, prims = 0;
    accel_fragment_place(job->fragments[0].get(), &nodes, &units, &prims);
    if (units >= ACCEL_NONE) {
        std::fputs("FATAL: too many objects for the search structure\n", stderr);
        std::exit(1);
    }
    accel_sphere_set(a, job->all);
    const uint32_t fragments = static_cast<uint32_t>(job->fragments.size());
    a->node_count = static_cast<uint32_t>(nodes);
    a->nodes = new scene_accel_node[nodes];
    accel_job_loop(job, accel_fragment_copy_nodes, job, fragments);
    a->unit_count = static_cast<uint32_t>(units);
    a->units = new scene_accel_unit[units];
    accel_job_loop(job, accel_fragment_copy_units, job, fragments);
    job->fragments.clear();
}

scene_accel_build_job *accel_build_start(const object *objects, uint32_t count, uint32_t task_min) {
    accel_job *job = new accel_job{};
    job->objects = objects;
    job->count = count;
    job->task_min = std::max(task_min, 1u);
    job->cost_traverse = accel_cost_traverse(count);
    job->stage = accel_job::BEGIN;
    scene_accel *a = new scene_accel{};
    a->object_count = count;
    a->grid_budget = std::max(ACCEL_GRID_BYTES_MIN, ACCEL_GRID_BYTES_PER_OBJECT * count);
    a->path = accel_best_path();
    job->a = a;
    return job;
}

scene_accel_build_job *scene_accel_build_start(const object *objects, uint32_t count) {
    return accel_build_start(objects, count, std::max(ACCEL_TASK_MIN, count / 128));
}

scene_accel *scene_accel_build_join(scene_accel_build_job *job) {
    std::unique_lock<std::mutex> g(job->lock);
    job->inside++;
    if (job->stage == accel_job::BEGIN) {
        job->stage = accel_job::GATHER;
        g.unlock();
        accel_job_begin(job);
        g.lock();
        job->stage = accel_job::TREE;
        job->wake.notify_all();
    }
    while (job->stage != accel_job::DONE) {
        if (!job->loops.empty()) {
            accel_job_run_part(job, job->loops.back(), g);
        } else if (!job->pending.empty()) {
            // The largest first, so that the last to finish are small.
            auto pick = job->pending.begin();
            for (auto it = pick; it != job->pending.end(); ++it) {
                const accel_range &r = (*it)->top.range, &p = (*pick)->top.range;
                if (r.end - r.begin > p.end - p.begin) {
                    pick = it;
                }
            }
            accel_fragment *f = *pick;
            *pick = job->pending.back();
            job->pending.pop_back();
            g.unlock();
            accel_fragment_build(job, f);
            g.lock();
            if (--job->open == 0) {
                job->wake.notify_all();
            }
        } else if (job->stage == accel_job::TREE && job->open == 0) {
            job->stage = accel_job::FINISH;
            g.unlock();
            accel_job_finish(job);
            g.lock();
            job->stage = accel_job::DONE;
            job->wake.notify_all();
        } else {
            job->wake.wait(g);
        }
    }
    job->inside--;
    return job->a;
}

void scene_accel_build_end(scene_accel_build_job *job) { delete job; }

scene_accel *scene_accel_build_threads(const object *objects, uint32_t count, unsigned threads) {
    scene_accel_build_job *job = scene_accel_build_start(objects, count);
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads; i++) {
        try {
            helpers.emplace_back(scene_accel_build_join, job);
        } catch (const std::system_error &) {
            break;  // no thread to be had: the build goes on with those it has
        }
    }
    scene_accel *a = scene_accel_build_join(job);
    for (std::thread &t : helpers) {
        t.join();
    }
    scene_accel_build_end(job);
    return a;
}

scene_accel *scene_accel_build(const object *objects, uint32_t count) {
    return scene_accel_build_threads(objects, count, 1);
}

// Releases what scene_accel_build and scene_accel_attach made, and the grids.
void scene_accel_free(scene_accel *a) {
    if (a == nullptr) {
        return;
    }
    delete[] a->nodes;
    delete[] a->units;
    delete[] a->prims;
    delete[] a->unbounded;
    accel_grids_free(a);
    delete[] a->lights;
    delete a;
}

void scene_accel_attach(scene *s) {
    scene_accel_attach_built(s, scene_accel_build(s->objects, s->object_count));
}

void scene_accel_attach_built(scene *s, scene_accel *a) {
    if (s->camera != nullptr) {
        scene_accel_prepare_origin(a, s->camera->position);
    }
    if (s->light_count > 0) {
        a->lights = new scene_accel_direction[s->light_count];
        a->light_count = s->light_count;
        for (uint32_t i = 0; i < s->light_count; i++) {
            a->lights[i] = scene_accel_direction_prepare_grid(a, s->lights[i].direction);
        }
    }
    s->accel = a;
}

void scene_accel_detach(scene *s) {
    scene_accel_free(s->accel);
    s->accel = nullptr;
}
