// The search structure's records, for its own units and the tests that inspect the tree:
// the nodes, the leaves' units, the prepared objects, the grids and the structure itself,
// with the rules every unit shares: the node's fill, the pad, the outward rounding to single
// precision and a grid's cell of a projection.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "geometry/accel.h"

// No child, no node, nothing hit.
constexpr uint32_t ACCEL_NONE = UINT32_MAX;

// From this depth of splits on every split is a median split, which halves the count, so the
// tree is at most ACCEL_SAH_DEPTH_LIMIT + 32 levels deep; a node visit adds at most three
// entries to the traversal stack, so a fixed stack always suffices.
constexpr int ACCEL_SAH_DEPTH_LIMIT = 48;
constexpr int ACCEL_STACK_SIZE = 3 * (ACCEL_SAH_DEPTH_LIMIT + 32) + 4;

// One node of the tree: up to four children, each an inner node, a leaf or empty. The nodes
// are flattened depth first; node 0 is the root. Two cache lines.
struct alignas(64) scene_accel_node {
    float planes[6][4];  // row: low x, y, z, high x, y, z; column: child; rounded outward.
                         // An empty child has low planes +inf and high planes -inf.
    uint32_t child[4];   // an inner child's node, a leaf's first unit in units
    uint32_t count[4];   // a leaf's number of objects; 0 for an inner or empty child
};

// Makes all four children of n empty: the one place an empty child is written.
static inline void accel_node_clear(scene_accel_node *n) {
    for (int k = 0; k < 4; k++) {
        for (int axis = 0; axis < 3; axis++) {
            n->planes[axis][k] = INFINITY;
            n->planes[3 + axis][k] = -INFINITY;
        }
        n->child[k] = ACCEL_NONE;
        n->count[k] = 0;
    }
}

// Child k of n: the box from lo to hi, an inner node's index (count 0) or a leaf's first unit
// and object count.
static inline void accel_node_set(scene_accel_node *n, int k, const float lo[3], const float hi[3],
                                  uint32_t child, uint32_t count) {
    for (int axis = 0; axis < 3; axis++) {
        n->planes[axis][k] = lo[axis];
        n->planes[3 + axis][k] = hi[axis];
    }
    n->child[k] = child;
    n->count[k] = count;
}

// A leaf in units: a header, one unit per triangle, one per other object, then the leaf's
// table of distinct vertices (three coordinates each), which its triangles share. A triangle
// is tested as object_intersect_triangle tests it, from its three vertices, so every result
// is bit for bit the routine's.
union scene_accel_unit {
    struct {
        uint16_t triangles;
        uint16_t others;
        uint16_t vertices;
        uint16_t unused;
    } header;
    struct {
        uint32_t index;     // the object's element of the array
        uint8_t vertex[3];  // V0, V1, V2 in the leaf's vertex table
        uint8_t table;      // units from this one to the leaf's vertex table
    } triangle;
    struct {
        uint32_t prim;  // its record in prims
        uint32_t unused;
    } other;
    double coordinate;
};

// An object as the searches test it: the values its distance routine starts from, worked out
// once with the routine's own arithmetic (so every result is bit for bit the routine's).
struct scene_accel_prim {
    uint32_t index;    // the object's element of the array
    object_type type;  // its kind; quads, CSG objects and other codes use the object itself
    union {
        struct {
            vec3 centre;
            double radius2;  // radius * radius
        } sphere;
        struct {
            vec3 lo;  // centre - half_size
            vec3 hi;  // centre + half_size
        } box;
        struct {
            vec3 v0;
            vec3 e1;  // V1 - V0
            vec3 e2;  // V2 - V0
        } triangle;
        struct {
            vec3 normal;
            vec3 point;
        } plane;
    };
};

// The leaves as seen along one direction or from one point (see "Grids along a light" and "A
// grid from an origin" in accel.h): cells_u x cells_v cells, row by row, cell c holding the
// groups first[c] up to first[c + 1]. Made and released in grid.cpp.
struct scene_accel_grid {
    vec3 u;  // unit vectors across w
    vec3 v;
    vec3 w;        // the direction, or for a grid from an origin, toward the scene
    vec3 origin;   // a grid from an origin: the rays' origin
    double low_u;  // the projections the cells span
    double high_u;
    double low_v;
    double high_v;
    double scale_u;  // cells per unit
    double scale_v;
    uint32_t cells_u;
    uint32_t cells_v;
    double pad;                // the largest ray pad the grid holds for
    uint32_t *first;           // owned; cells_u * cells_v + 1 entries
    scene_accel_node *groups;  // owned; up to four leaf boxes each, laid out as a node's
                               // children (a leaf's first unit and count; empty slots as there)
    scene_accel_grid *next;    // the structure's next grid
};

// The cells a projection falls in along one axis of a grid, low to high: monotone in the
// projection, so a point within an entry's span falls within the entry's cells. Serves "Grids
// along a light" and "A grid from an origin" in accel.h, for the grid's fill and its searches.
static inline uint32_t accel_grid_cell(double projection, double low, double scale,
                                       uint32_t cells) {
    const double f = (projection - low) * scale;
    return f >= cells ? cells - 1 : (f > 0 ? static_cast<uint32_t>(f) : 0);
}

// Made by scene_accel_build and released by scene_accel_free (build.cpp), which also releases
// the lights scene_accel_attach prepares and, through accel_grids_free (grid.cpp), the grids.
struct scene_accel {
    scene_accel_node *nodes;  // owned; null when no object is bounded
    uint32_t node_count;
    scene_accel_unit *units;  // owned; the leaves
    uint32_t unit_count;
    scene_accel_prim *prims;  // owned; the bounded objects other than triangles
    uint32_t prim_count;
    scene_accel_prim *unbounded;  // owned; the unbounded objects in array order
    uint32_t unbounded_count;
    uint32_t object_count;           // the size of the array the structure was built over
    double extent;                   // the largest coordinate magnitude of any bounded object's box
    vec3 centre;                     // a sphere holding every bounded object's box, tested before
    double radius;                   // the tree so that rays passing well clear skip it
    scene_accel_path path;           // the build picks the fastest available one
    scene_accel_direction *lights;   // owned; the scene's light directions, prepared by
    uint32_t light_count;            // scene_accel_attach (null and 0 from scene_accel_build)
    const scene_accel_hooks *hooks;  // borrowed; null (as built) for the structure's own searches
    uint64_t grid_budget;            // the most bytes each grid built from here on may take
    scene_accel_grid *grids;         // owned; every grid of the structure, in a list
    const scene_accel_grid *from;    // borrowed from grids: the grid from an origin, or null
};

// A point's largest coordinate magnitude, and the pad of a ray whose origin reaches that far:
// "Padding" in accel.h, the one rule for the searches and the grids built for them.
static inline double accel_reach(vec3 p) {
    return std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
}

static inline double accel_pad_at(const scene_accel *a, double reach) {
    return ACCEL_PAD_RELATIVE * (reach + a->extent) + ACCEL_PAD_ABSOLUTE;
}

// The next float below or above f (f not NaN): one step of its bit pattern, toward or away
// from zero by its sign; from either zero, the least subnormal of the right sign.
static inline float accel_float_down(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint32_t stepped = f > 0 ? bits - 1 : bits + 1;
    return std::bit_cast<float>(f == 0 ? 0x80000001u : stepped);
}

static inline float accel_float_up(float f) {
    const uint32_t bits = std::bit_cast<uint32_t>(f);
    const uint32_t stepped = f > 0 ? bits + 1 : bits - 1;
    return std::bit_cast<float>(f == 0 ? 0x00000001u : stepped);
}

// v rounded to a float no greater (no less) than it; NaN stays NaN. The outward rounding of
// "Single-precision boxes" in accel.h: every box the tree stores holds the boxes below it.
static inline float accel_round_down(double v) {
    const float f = static_cast<float>(v);
    const float down = accel_float_down(f);
    return static_cast<double>(f) > v ? down : f;
}

static inline float accel_round_up(double v) {
    const float f = static_cast<float>(v);
    const float up = accel_float_up(f);
    return static_cast<double>(f) < v ? up : f;
}

// scene_accel_build_start with the least item count of a fragment built on its own given
// (build.cpp), so that the tests can cut a small tree into many fragments.
scene_accel_build_job *accel_build_start(const object *objects, uint32_t count, uint32_t task_min);
