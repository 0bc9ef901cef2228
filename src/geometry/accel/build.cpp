// The tree's build (binned surface area splits, four children a node, the leaves' units),
// its release, and the structure's attachment to a scene.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "geometry/accel.h"
#include "geometry/accel/grid.h"
#include "geometry/accel/isa.h"
#include "geometry/accel/layout.h"
#include "geometry/accel/prims.h"

#if defined(ACCEL_HAVE_SSE2)
#include <emmintrin.h>
#elif defined(ACCEL_HAVE_NEON)
#include <arm_neon.h>
#endif

// Surface area heuristic: the cost of visiting a node (four box tests at once) and of one
// object test. Leaves come out at about three teapot triangles.
constexpr double ACCEL_COST_TRAVERSE = 2.0;
constexpr double ACCEL_COST_INTERSECT = 1.0;

// An object's box rounded outward to single precision, the bounds the build works with: the
// tree's boxes are unions of them, so each still holds its objects' boxes.
struct accel_build_item {
    float lo[3];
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
// build O(N log N). Up to ACCEL_BINS bins, fewer for a node of fewer items.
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

// accel_fbox_merge of an item into a bin's box, the three axes at once where the machine has
// vectors: each lane takes the item's bound where it lies beyond the bin's, else keeps the
// bin's, as std::min and std::max choose. The loads take the float after each bound's three
// (the item's next field) into lane 3, which nothing reads.
static inline void accel_bin_add(accel_bin_box *b, const accel_build_item &item) {
#if defined(ACCEL_HAVE_SSE2)
    // minps and maxps give their second operand unless the first is less (greater).
    _mm_store_ps(b->lo, _mm_min_ps(_mm_loadu_ps(item.lo), _mm_load_ps(b->lo)));
    _mm_store_ps(b->hi, _mm_max_ps(_mm_loadu_ps(item.hi), _mm_load_ps(b->hi)));
#elif defined(ACCEL_HAVE_NEON)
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

static int accel_bin_of(const accel_build_item &item, const accel_split &s) {
    const int k = static_cast<int>((accel_item_centre(item, s.axis) - s.base) * s.scale);
    return std::clamp(k, 0, s.bins - 1);
}

// The best binned split of the range; axis -1 when no axis has centres apart.
static accel_split accel_find_split(const std::vector<accel_build_item> &items,
                                    const accel_range &r) {
    const int bins = static_cast<int>(std::min(ACCEL_BINS, r.end - r.begin));
    accel_split axes[3];
    bool usable[3];
    accel_bin_box boxes[3][ACCEL_BINS];
    uint32_t counts[3][ACCEL_BINS] = {};
    const float inf = std::numeric_limits<float>::infinity();
    const accel_bin_box empty = {{inf, inf, inf, inf}, {-inf, -inf, -inf, -inf}};
    for (int axis = 0; axis < 3; axis++) {
        const float extent = r.centres.hi[axis] - r.centres.lo[axis];
        axes[axis] = {.axis = axis,
                      .bin = 0,
                      .base = r.centres.lo[axis],
                      .scale = bins * 0.99999f / extent,
                      .bins = bins,
                      .cost = 0};
        usable[axis] = extent > 0 && std::isfinite(axes[axis].scale);
        std::fill(boxes[axis], boxes[axis] + bins, empty);
    }
    for (uint32_t i = r.begin; i < r.end; i++) {
        const accel_build_item &item = items[i];
        for (int axis = 0; axis < 3; axis++) {
            if (usable[axis]) {
                const int k = accel_bin_of(item, axes[axis]);
                accel_bin_add(&boxes[axis][k], item);
                counts[axis][k]++;
            }
        }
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
        double right_sum[ACCEL_BINS];  // area times count of the bins above
        accel_fbox right = accel_fbox_empty();
        uint32_t count = 0;
        for (int k = bins - 1; k > 0; k--) {
            accel_fbox_merge(&right, boxes[axis][k].lo, boxes[axis][k].hi);
            count += counts[axis][k];
            right_sum[k] = count > 0 ? accel_fbox_area(right) * count : -1;
        }
        accel_fbox left = accel_fbox_empty();
        count = 0;
        for (int k = 0; k < bins - 1; k++) {
            accel_fbox_merge(&left, boxes[axis][k].lo, boxes[axis][k].hi);
            count += counts[axis][k];
            if (count == 0 || right_sum[k + 1] < 0) {
                continue;
            }
            const double sum = accel_fbox_area(left) * count + right_sum[k + 1];
            if (sum < best_sum) {
                best_sum = sum;
                best = axes[axis];
                best.bin = k;
            }
        }
    }
    if (best.axis >= 0) {
        best.cost =
            ACCEL_COST_TRAVERSE + ACCEL_COST_INTERSECT * best_sum / accel_fbox_area(r.bounds);
    }
    return best;
}

// Splits the range in place into *left and *right, which get their boxes on the way.
template <typename Goes_left>
static void accel_partition(std::vector<accel_build_item> &items, const accel_range &r,
                            Goes_left goes_left, accel_range *left, accel_range *right) {
    *left = accel_range_empty(r.begin);
    *right = accel_range_empty(r.end);
    uint32_t i = r.begin;
    uint32_t j = r.end;
    for (;;) {
        while (i < j && goes_left(items[i])) {
            accel_range_add(left, items[i++]);
        }
        while (i < j && !goes_left(items[j - 1])) {
            accel_range_add(right, items[--j]);
        }
        if (i == j) {
            break;
        }
        std::swap(items[i], items[j - 1]);
    }
    left->end = i;
    right->begin = i;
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

struct accel_builder {
    const object *objects;
    std::vector<accel_build_item> items;
    std::vector<std::unique_ptr<scene_accel_node[]>> chunks;
    uint32_t node_count;
    uint32_t node_chunk;  // nodes a chunk
    std::vector<std::unique_ptr<scene_accel_unit[]>> unit_chunks;
    uint32_t unit_chunk;  // units a chunk
    uint64_t unit_count;
    scene_accel_prim *prims;  // the structure's, one per bounded object other than a triangle
    uint32_t prim_count;
};

static scene_accel_node &accel_node_at(accel_builder *ab, uint32_t i) {
    return ab->chunks[i / ab->node_chunk][i % ab->node_chunk];
}

// A new node with four empty children.
static uint32_t accel_node_new(accel_builder *ab) {
    if (ab->node_count % ab->node_chunk == 0) {
        ab->chunks.push_back(std::make_unique<scene_accel_node[]>(ab->node_chunk));
    }
    accel_node_clear(&accel_node_at(ab, ab->node_count));
    return ab->node_count++;
}

static uint32_t accel_leaf_emit(accel_builder *ab, uint32_t begin, uint32_t end);

static accel_candidate accel_candidate_make(const accel_builder &ab, const accel_range &r,
                                            int depth) {
    accel_candidate c = {.range = r, .depth = depth, .split = ACCEL_SPLIT_NONE, .s = {}};
    const uint32_t n = r.end - r.begin;
    if (n > 1 && depth < ACCEL_SAH_DEPTH_LIMIT && accel_fbox_area(r.bounds) > 0) {
        c.s = accel_find_split(ab.items, r);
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
static void accel_candidate_split(accel_builder *ab, const accel_candidate &c, accel_range *left,
                                  accel_range *right) {
    const accel_range &r = c.range;
    if (c.split == ACCEL_SPLIT_BINNED) {
        const accel_split &s = c.s;
        accel_partition(
            ab->items, r,
            [&s](const accel_build_item &item) { return accel_bin_of(item, s) <= s.bin; }, left,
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
    const auto first = ab->items.begin();
    std::nth_element(first + r.begin, first + r.begin + n / 2, first + r.end, below);
    const accel_build_item middle = ab->items[r.begin + n / 2];
    accel_partition(
        ab->items, r, [&](const accel_build_item &item) { return below(item, middle); }, left,
        right);
}

// Builds the node over a candidate that splits: up to four children, found by splitting the
// child of the largest box that still splits, and returns the node's index. The leaves among
// the children are laid out first, in child order, then the inner children's subtrees.
static uint32_t accel_build_node(accel_builder *ab, const accel_candidate &c) {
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
        accel_candidate_split(ab, children[pick], &left, &right);
        const int depth = children[pick].depth + 1;
        children[pick] = accel_candidate_make(*ab, left, depth);
        children[count++] = accel_candidate_make(*ab, right, depth);
    }

    const uint32_t node = accel_node_new(ab);
    for (int k = 0; k < count; k++) {
        const accel_range &r = children[k].range;
        const bool leaf = children[k].split == ACCEL_SPLIT_NONE;
        const uint32_t first = leaf ? accel_leaf_emit(ab, r.begin, r.end) : ACCEL_NONE;
        accel_node_set(&accel_node_at(ab, node), k, r.bounds.lo, r.bounds.hi, first,
                       leaf ? r.end - r.begin : 0);
    }
    for (int k = 0; k < count; k++) {
        if (children[k].split != ACCEL_SPLIT_NONE) {
            const uint32_t inner = accel_build_node(ab, children[k]);
            accel_node_at(ab, node).child[k] = inner;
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

// Lays the leaf over items[begin, end) out after the units so far and returns its first unit;
// the other objects' records go to the structure's prims.
static uint32_t accel_leaf_emit(accel_builder *ab, uint32_t begin, uint32_t end) {
    accel_leaf_vertices t;
    t.count = 0;
    uint32_t triangles = 0;
    for (uint32_t i = begin; i < end; i++) {
        const object &o = ab->objects[ab->items[i].index];
        if (accel_is_triangle(o)) {
            triangles++;
            for (const vec3 &p : static_cast<const triangle *>(o.shape)->vertices) {
                accel_vertex_slot(&t, p);
            }
        }
    }
    const uint32_t others = (end - begin) - triangles;
    scene_accel_unit units[1 + ACCEL_LEAF_MAX + 3 * 3 * ACCEL_LEAF_MAX];
    units[0].header = {static_cast<uint16_t>(triangles), static_cast<uint16_t>(others),
                       static_cast<uint16_t>(t.count), 0};
    scene_accel_unit *tri = units + 1;
    scene_accel_unit *other = tri + triangles;
    for (uint32_t i = begin; i < end; i++) {
        const uint32_t index = ab->items[i].index;
        const object &o = ab->objects[index];
        scene_accel_unit u = {};
        if (accel_is_triangle(o)) {
            const vec3 *v = static_cast<const triangle *>(o.shape)->vertices;
            u.triangle.index = index;
            for (int k = 0; k < 3; k++) {
                u.triangle.vertex[k] = accel_vertex_slot(&t, v[k]);
            }
            *tri++ = u;
        } else {
            ab->prims[ab->prim_count] = accel_prim_make(o, index);
            u.other.prim = ab->prim_count++;
            *other++ = u;
        }
    }
    for (uint32_t k = 0; k < t.count; k++) {
        other[3 * k].coordinate = t.v[k].x;
        other[3 * k + 1].coordinate = t.v[k].y;
        other[3 * k + 2].coordinate = t.v[k].z;
    }
    const uint32_t used = 1 + (end - begin) + 3 * t.count;
    if (ab->unit_count + used >= ACCEL_NONE) {
        std::fputs("FATAL: too many objects for the search structure\n", stderr);
        std::exit(1);
    }
    const uint32_t first = static_cast<uint32_t>(ab->unit_count);
    for (uint32_t k = 0; k < used; k++, ab->unit_count++) {
        if (ab->unit_count % ab->unit_chunk == 0) {
            ab->unit_chunks.push_back(std::make_unique<scene_accel_unit[]>(ab->unit_chunk));
        }
        ab->unit_chunks.back()[ab->unit_count % ab->unit_chunk] = units[k];
    }
    return first;
}

// Moves chunked elements into one new array, releasing each chunk once copied.
template <typename T>
static T *accel_unchunk(std::vector<std::unique_ptr<T[]>> *chunks, uint64_t count, uint32_t chunk) {
    T *out = new T[count];
    for (size_t c = 0; c < chunks->size(); c++) {
        const uint64_t first = c * static_cast<uint64_t>(chunk);
        std::copy((*chunks)[c].get(), (*chunks)[c].get() + std::min<uint64_t>(chunk, count - first),
                  out + first);
        (*chunks)[c].reset();
    }
    chunks->clear();
    return out;
}

// Sorts the objects into the build's items (the bounded ones, their boxes rounded outward:
// "Single-precision boxes" in accel.h) and a's unbounded records, in array order; *all gets
// the box around every bounded object, *others the count of bounded objects not triangles.
static void accel_items_gather(accel_builder *ab, scene_accel *a, uint32_t count, accel_bounds *all,
                               uint32_t *others) {
    std::vector<scene_accel_prim> unbounded;
    *all = accel_bounds_empty();
    *others = 0;
    ab->items.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        accel_bounds b;
        if (!accel_object_bounds(ab->objects[i], &b)) {
            unbounded.push_back(accel_prim_make(ab->objects[i], i));
            continue;
        }
        *others += accel_is_triangle(ab->objects[i]) ? 0 : 1;
        accel_bounds_merge(all, b);
        accel_build_item item;
        for (int axis = 0; axis < 3; axis++) {
            item.lo[axis] = accel_round_down(b.lo[axis]);
            item.hi[axis] = accel_round_up(b.hi[axis]);
        }
        item.index = i;
        ab->items.push_back(item);
    }
    a->unbounded_count = static_cast<uint32_t>(unbounded.size());
    if (!unbounded.empty()) {
        a->unbounded = new scene_accel_prim[unbounded.size()];
        std::copy(unbounded.begin(), unbounded.end(), a->unbounded);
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

scene_accel *scene_accel_build(const object *objects, uint32_t count) {
    accel_builder ab = {.objects = objects,
                        .items = {},
                        .chunks = {},
                        .node_count = 0,
                        .node_chunk = accel_chunk_for(count / 6),
                        .unit_chunks = {},
                        .unit_chunk = accel_chunk_for(5 * static_cast<uint64_t>(count)),
                        .unit_count = 0,
                        .prims = nullptr,
                        .prim_count = 0};
    scene_accel *a = new scene_accel{};
    a->object_count = count;
    a->grid_budget = std::max(ACCEL_GRID_BYTES_MIN, ACCEL_GRID_BYTES_PER_OBJECT * count);
    a->path = accel_best_path();
    accel_bounds all;
    uint32_t others;
    accel_items_gather(&ab, a, count, &all, &others);
    if (ab.items.empty()) {
        return a;
    }
    const uint32_t n = static_cast<uint32_t>(ab.items.size());
    a->prim_count = others;
    a->prims = others > 0 ? new scene_accel_prim[others] : nullptr;
    ab.prims = a->prims;
    accel_range root = accel_range_empty(0);
    root.end = n;
    for (const accel_build_item &item : ab.items) {
        accel_range_add(&root, item);
    }
    const accel_candidate top = accel_candidate_make(ab, root, 0);
    if (top.split == ACCEL_SPLIT_NONE) {
        // A root of one leaf: the node holds it beside three empty children.
        const uint32_t node = accel_node_new(&ab);
        const uint32_t first = accel_leaf_emit(&ab, 0, n);
        accel_node_set(&accel_node_at(&ab, node), 0, root.bounds.lo, root.bounds.hi, first, n);
    } else {
        accel_build_node(&ab, top);
    }
    accel_sphere_set(a, all);

    std::vector<accel_build_item>().swap(ab.items);  // released before the arrays are filled
    a->node_count = ab.node_count;
    a->nodes = accel_unchunk(&ab.chunks, ab.node_count, ab.node_chunk);
    a->unit_count = static_cast<uint32_t>(ab.unit_count);
    a->units = accel_unchunk(&ab.unit_chunks, ab.unit_count, ab.unit_chunk);
    return a;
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
    scene_accel *a = scene_accel_build(s->objects, s->object_count);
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
