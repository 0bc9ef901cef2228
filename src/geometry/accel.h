// A bounding volume hierarchy over a scene's objects, and the two searches that use it.
// The searches give exactly what the linear scan of scene_intersect gives: the same distance
// routine for every object they test, the nearest distance by strict <, and for equal
// distances the object earlier in the array, whatever order the tree is visited in.
//
// This header is the structure's whole public face; its records and code live in
// geometry/accel/ (layout.h holds the records, which only that folder and the tests that
// inspect the tree include).
//
// The rules that keep the searches exact, told here once; each names the functions that
// carry it, and each of those names its rule:
//
// - Unbounded objects (accel_object_bounds, accel/prims.cpp). Spheres, boxes, triangles and
//   quads go into the tree, each with the box that holds every hit its distance routine can
//   report (for a quad, also the points of the plane through its first three vertices over
//   its projected outline, where the quad routine finds its hits: accel_quad_bounds). Planes,
//   CSG objects, objects of a code naming no kind, objects whose box is not finite, meets a
//   NaN coordinate or reaches beyond ACCEL_COORDINATE_LIMIT, and triangles whose two edges
//   from V0 have lengths multiplying to more than ACCEL_TRIANGLE_EDGE_PRODUCT_LIMIT are
//   "unbounded" (a quad with one NaN vertex is still met where its other edges cross, far
//   from its finite vertices: its plane comes from the first three vertices, and an edge with
//   a NaN end never crosses; accel_bounds_add lets the NaN into the box). Every search
//   tests them all, in array order, so each CSG object writes its ERROR line at every test, as
//   under the linear scan. (A triangle's distance error grows with |V1 - V0| |V2 - V0| / det,
//   and det may be as small as the routine's 0.00001: above that product the error could
//   outgrow the padding.)
// - Padding (accel_pad_at, accel/layout.h: the one rule for the searches and the grids). Per
//   ray, every object's box counts as widened on every side by the pad,
//   ACCEL_PAD_RELATIVE * (the origin's largest coordinate magnitude + the scene's extent) +
//   ACCEL_PAD_ABSOLUTE. The distance routines' rounding moves a reported hit point off its
//   object by far less: about sqrt(eps) times the origin's distance for a sphere met at a
//   grazing angle (the square root of a cancelling difference), a few eps times it for the
//   others. So no hit falls outside its padded box.
// - Single-precision boxes. The tree's boxes are stored in single precision, rounded outward
//   (accel_round_down and accel_round_up, accel/layout.h: each low plane down, each high plane
//   up, so each holds the double-precision boxes below it), and tested in single precision
//   against the box widened by twice the pad: per axis, the origin moved by 2 pad toward the
//   entry planes and away from the exit planes, and the double-precision reciprocal of the
//   direction, each rounded to single precision (accel_ray_setup, accel/portable.h). Along
//   each axis the slab distances so found differ from exact ones by at most about 4
//   single-precision rounding errors of the distance covered on that axis (2.4e-7 (|plane|
//   + |origin| + 2 pad)) plus the origin's own rounding (6e-8 (|origin| + 2 pad)), far below
//   the second pad (at least 4e-6 (|origin| + extent)): so each single-precision slab holds
//   the exact slab of the box widened by one pad, and no box that can hold a hit is skipped.
//   Where a reciprocal overflows (a component below 3e-39) or is infinite (a zero
//   component), a slab is lost only where the origin lies outside it by more than 2 pad,
//   which such a ray could cross only beyond 1e30 times the pad: farther than any hit. NaN
//   (an origin exactly on a moved plane, along a zero component) never narrows an interval
//   (accel_boxes_scalar, accel/portable.h, and accel_boxes_vector, accel/vector.h). The
//   nearest-hit search tests boxes up to its best distance so far rounded up to single
//   precision (accel_round_up_distance, accel/state.h), so a box that may hold an equal
//   distance still passes.
// - The winner's normal (accel_nearest_finish, accel/search.cpp). A winning triangle's normal
//   is formed with object_normal's own operations, vec3_normalize(polygon_normal(...)), from
//   the vertices its leaf holds, which are the triangle's bit for bit (a leaf's vertex table
//   keeps each distinct bit pattern, accel_leaf_emit): the same normal, without reading the
//   object or its shape. Every other winner's goes to object_normal.
// - Rays outside the fast path (accel_ray_pad, accel/kernels.h). A ray whose squared direction
//   length is further than ACCEL_UNIT_TOLERANCE from 1 (the sphere routine assumes unit
//   length; a CSG hit's zero normal leads to such refracted rays), or whose pad is not finite
//   or beyond ACCEL_COORDINATE_LIMIT, is searched without the boxes: the nearest-hit search
//   hands it to the linear scan, the shadow search tests the unbounded objects and then every
//   leaf (scene_accel_search_nearest and scene_accel_search_any_along, accel/search.cpp).
// - Grids along a light (accel_grid_along, accel/grid.cpp; accel_grid_cell, accel/layout.h;
//   accel_grid_any, accel/search.cpp). Every ray along a fixed unit direction l meets, in the
//   plane across l (spanned by unit vectors u and v), only the point its origin projects to,
//   give or take t |u . l|, which is within 2^-52 t. A grid over that plane lists in each cell
//   the entries (the leaves, or in a large tree the subtrees of a cut some levels down) whose
//   box, projected and widened by 4 pad, reaches over the cell, in groups of four boxes laid
//   out as a node. A hit point lies within one pad of its leaf's box, and so of every box above
//   it, so its projection lies within sqrt(3) pad of the box's projection, and the origin's
//   projection within that plus the drift and rounding above, all far below the 4 pad of
//   widening. Cells are found by truncating (projection - grid corner) * cells per unit,
//   which never decreases as the projection grows, so the origin's cell is among the cells
//   its entry was entered in. The shadow search tests the boxes of the origin's cell with the
//   tree's own box test, the leaves met, and the subtrees met by the tree's own walk from
//   there: every leaf the walk from the root would reach is reached, without the levels
//   above the cut. A grid is built with the pad of an origin 4 times the scene's extent from
//   the world's origin; a ray with a larger pad takes the tree.
// - A grid from an origin (accel_grid_from, accel/grid.cpp; accel_grid_nearest,
//   accel/search.cpp). Rays from one point e (the camera's primary rays) are gridded on the
//   plane one unit from e along w, toward the scene's centre: a ray's direction d goes to
//   (d . u / d . w, d . v / d . w), which is where every point of the ray projects from e. A
//   hit point lies within sqrt(3) pad of its entry's box, so its projection lies within
//   sqrt(3) pad (1 + |projection|) / (depth - sqrt(3) pad) of the box's, the box's being the
//   span of its corners' (every corner lies in front of e, or the grid is not built); the
//   widening is 4 pad (1 + the largest |projection|) / (least depth - 2 pad), and the largest
//   |projection| is kept below 1e6 so that the ray's rounding (a few eps (1 + |projection|)^2)
//   stays far below it. A ray whose d . w is not positive takes the tree. The nearest-hit
//   search tests the boxes of the ray's cell with the running limit, as the tree does, the
//   entries nearest e first, and walks the subtrees met as the tree walk does; the keeping
//   rule makes the order irrelevant to the winner, whose boxes all pass at any limit.
// - Rays in groups (scene_accel_search_nearest_group, accel_group_cell and accel_group_leaf,
//   accel/search.cpp; accel_avx2_group_leaf, accel/avx2.cpp; scene_accel_intersect_finish).
//   ACCEL_GROUP rays are searched together only when every one of them would take the grid
//   from an origin alone (the grid's origin bit for bit, so one pad for all, accel_origin_pad;
//   unit length, accel_unit_length; a positive depth) and every one whose projection falls
//   inside an entry's span falls in one and the same cell (the cell found as
//   accel_grid_nearest finds it); otherwise each ray's whole search is left to the finish,
//   which runs scene_accel_search_nearest. Each lane then does, in order, what that search
//   does for its ray through the cell: its own box tests of each group of the cell, with its
//   own preparation (accel_direction_prepare, accel_ray_setup) and its own running limit (the
//   groups in the cell's order, the leaves met in a group's order, each subtree met by the
//   tree's own walk for that lane), each leaf object's distance by the routine's operations on
//   its own ray, taken by accel_consider's rule (strict <, the lower index on a tie) in the
//   leaf's order. In AVX2 the four rays sit in the four double lanes, one triangle or sphere
//   at a time: per lane the operations of object_intersect_triangle_edges or
//   object_intersect_sphere_at in their order, with their exits as masks (a lane's division or
//   root past an exit is computed and discarded; no result depends on the status flags). A
//   lane whose projection lies outside every span tests nothing bounded, as the single search
//   does. The lane's best (distance, index) is kept in the group's record, and the finish
//   takes it on where the single search goes on (accel_nearest_finish, the one ending of
//   both): the unbounded objects, then the winner's point and normal. So each lane's best
//   evolves exactly as its single search's, and the results are the same bit for bit; the
//   tests compare them with both the single searches and the linear scan. Messages: the
//   objects in the tree are spheres, boxes, triangles and quads, whose distance routines
//   write nothing (object_intersect_quad forms its point only at a plane distance of 0 or
//   more and calls the polygon test with 4 vertices); the CSG lines and the box normal
//   warnings come from the unbounded objects and the winner's normal, all in the finish. So a
//   caller that finishes ray i right before it uses ray i's hit (trace_rays) writes every
//   message where the searches one by one would; the tests compare the messages too, and
//   pin a group whose ray 0's shading and ray 1's search both write.
//
// The structure is built once, before the workers start, and is read-only afterwards: any
// number of workers may search it at once. A search allocates nothing.
#pragma once

#include <cstdint>

#include "geometry/intersect.h"
#include "scene/scene.h"

constexpr double ACCEL_PAD_RELATIVE = 4e-6;
constexpr double ACCEL_PAD_ABSOLUTE = 1e-9;
constexpr double ACCEL_UNIT_TOLERANCE = 1e-14;
constexpr double ACCEL_COORDINATE_LIMIT = 1e30;  // far inside single precision's range
constexpr double ACCEL_TRIANGLE_EDGE_PRODUCT_LIMIT = 1024;

// The most objects in one leaf (the build makes leaves of this size only in trees far larger
// than the caches).
constexpr uint32_t ACCEL_LEAF_MAX = 16;

// The most memory one grid may take, as the build sets the grid budget (see
// scene_accel_set_grid_budget): enough for a small scene's leaves to sit in the cache beside
// the tree, and for a large one a few bytes an object, which lists subtrees some levels down
// instead of leaves.
constexpr uint64_t ACCEL_GRID_BYTES_MIN = 256 * 1024;
constexpr uint64_t ACCEL_GRID_BYTES_PER_OBJECT = 2;

// How the searches test a node's four boxes and a leaf's triangles: every path gives the same
// answers, bit for bit.
enum scene_accel_path : int32_t {
    ACCEL_PATH_SCALAR = 0,  // one box and one triangle after another, anywhere
    // The four boxes at once and the triangles two at a time: SSE2 on x86-64, NEON on arm64.
    ACCEL_PATH_VECTOR = 1,
    // The vector path with the triangles four at a time in AVX2, on x86-64 processors that
    // have it (a run-time check); the build picks it where it is available.
    ACCEL_PATH_AVX2 = 2,
};

// Whether this build and processor can run the path.
bool scene_accel_path_available(scene_accel_path path);

struct scene_accel;       // the structure; its layout is the folder's own
union scene_accel_unit;   // a piece of a leaf, the folder's own
struct scene_accel_grid;  // a grid of its leaves along a direction or from a point

// The part of a ray's preparation for the searches that depends on its direction alone,
// worked out once for rays that share a direction (the shadow rays toward one light) with
// the same operations the searches do per ray, so every result stays the same.
struct scene_accel_direction {
    vec3 direction;
    bool unit;         // the squared length is within ACCEL_UNIT_TOLERANCE of 1
    int near_row[3];   // per axis, the row of the entry planes (the high ones when the
    int far_row[3];    // component's sign bit is set) and of the exit planes
    float inverse[3];  // the double-precision reciprocal, rounded to single precision
    // Borrowed: the leaves as seen along the direction, or null.
    const scene_accel_grid *grid;
};

// Replacements for the two searches, for benchmarks that count or record a picture's searches
// (and then call the structure's own) or hand them to another search: while hooks are set
// (scene_accel_set_hooks), scene_accel_intersect, scene_accel_occluded and the searches along
// a prepared direction only call these.
struct scene_accel_hooks {
    int (*intersect)(void *context, const scene_accel *a, const object *objects, const ray &r,
                     hit *h);
    int (*occluded)(void *context, const scene_accel *a, const object *objects, const ray &r);
    void *context;
};

// Builds the structure over count objects (count may be 0), in O(count log count) time on the
// calling thread; the result depends only on the objects. The objects array must outlive it
// and must not change; the searches take the same array again. The build picks the fastest
// available path and a grid budget of ACCEL_GRID_BYTES_PER_OBJECT bytes an object, at least
// ACCEL_GRID_BYTES_MIN. Allocation failure ends the run through the program's out-of-memory
// handler.
scene_accel *scene_accel_build(const object *objects, uint32_t count);

// scene_accel_build on up to threads threads (the calling one and threads - 1 started for the
// build; fewer when the system gives fewer): the same structure, byte for byte, whatever the
// number.
scene_accel *scene_accel_build_threads(const object *objects, uint32_t count, unsigned threads);

// The build shared by threads a program already has: scene_accel_build_start makes the job
// (no work yet); every thread that calls scene_accel_build_join takes part, at any time, and
// it returns the finished structure (the same one to every caller) once the whole build is
// done, so a joiner may search it at once. One join alone builds it; the structure is the
// same bytes however many threads join, and when. scene_accel_build_end releases the job
// (not the structure) once every join has returned and no thread will call it again.
struct scene_accel_build_job;
scene_accel_build_job *scene_accel_build_start(const object *objects, uint32_t count);
scene_accel *scene_accel_build_join(scene_accel_build_job *job);
void scene_accel_build_end(scene_accel_build_job *job);

// Releases the structure with its grids and prepared lights; null is accepted.
void scene_accel_free(scene_accel *a);

// Builds the structure over s's objects, prepares the directions of s's lights in order (with
// a grid along each where one fits) and a grid from the camera's position, and hangs it on
// s->accel, which must be null. Called once, after scene_build and before any worker starts.
void scene_accel_attach(scene *s);

// scene_accel_attach's steps after the build, for a structure built over s's objects by other
// means (scene_accel_build_join on the workers): the same lights, grids and s->accel.
void scene_accel_attach_built(scene *s, scene_accel *a);

// Releases s->accel (null is accepted) and sets it to null; called before scene_free.
void scene_accel_detach(scene *s);

// How large a structure is: its objects (of the array it was built over), the unbounded ones
// among them, its nodes, its leaves' units and the prepared light directions it holds.
struct scene_accel_sizes {
    uint32_t objects;
    uint32_t unbounded;
    uint32_t nodes;
    uint32_t units;
    uint32_t lights;
};
scene_accel_sizes scene_accel_get_sizes(const scene_accel *a);

// The path the searches take. Set only while no search runs; a path that this build and
// processor cannot run is refused (false) and the path stays.
scene_accel_path scene_accel_get_path(const scene_accel *a);
bool scene_accel_set_path(scene_accel *a, scene_accel_path path);

// The most bytes each grid built from here on may take. Set only while no search runs.
uint64_t scene_accel_get_grid_budget(const scene_accel *a);
void scene_accel_set_grid_budget(scene_accel *a, uint64_t bytes);

// Puts hooks (borrowed; null for the structure's own searches, as built) in place and returns
// the ones they replace. Set them only while no search runs.
const scene_accel_hooks *scene_accel_set_hooks(scene_accel *a, const scene_accel_hooks *hooks);

// Nearest hit along r, as scene_intersect(objects, count, r, h) would report it: fills *h
// and returns 1 on a hit; returns 0 and leaves *h untouched on a miss. Goes to the hooks when
// set, else to scene_accel_search_nearest.
int scene_accel_intersect(const scene_accel *a, const object *objects, const ray &r, hit *h);
int scene_accel_search_nearest(const scene_accel *a, const object *objects, const ray &r, hit *h);

// 1 when anything at all is met along r, else 0: scene_intersect's result without the hit
// record. Every unbounded object is tested (so each CSG object writes its ERROR line exactly
// as often as under the linear scan); the tree search stops at the first hit it finds, and
// no point or normal is formed, so a box blocker never writes its normal warning.
// Goes to the hooks when set, else to scene_accel_search_any.
int scene_accel_occluded(const scene_accel *a, const object *objects, const ray &r);
int scene_accel_search_any(const scene_accel *a, const object *objects, const ray &r);

// The shadow search of a ray toward the scene's light number light: with that light's
// prepared direction (scene_accel_occluded_along) when scene_accel_attach prepared it, so r's
// direction must be bit for bit the light's; else scene_accel_occluded. The same result and
// messages either way.
int scene_accel_occluded_light(const scene_accel *a, const object *objects, const ray &r,
                               uint32_t light);

// The direction-only part of the preparation for rays along direction.
scene_accel_direction scene_accel_direction_prepare(vec3 direction);

// The same, with a grid of a's leaves (or subtrees) as seen along direction where the
// direction is of unit length and a grid fits in a's grid budget; the grid is a's and lives as
// long as a.
// Call it only while no search runs (scene_accel_attach calls it for each light).
scene_accel_direction scene_accel_direction_prepare_grid(scene_accel *a, vec3 direction);

// Builds a grid of a's leaves (or subtrees) as seen from origin for the nearest-hit searches
// of rays from it, bit for bit (the camera's primary rays), where one fits in a's grid budget
// and every box lies in front of origin; returns whether it did. Call it only while no search
// runs, and at most once (scene_accel_attach calls it for the camera's position).
bool scene_accel_prepare_origin(scene_accel *a, vec3 origin);

// How many rays scene_accel_intersect_group searches together at most.
constexpr uint32_t ACCEL_GROUP = 4;

// One ray of a group between the two parts of its search: whether its bounded objects were
// searched in the group (else its whole search is left to scene_accel_intersect_finish), and
// the nearest of them met so far.
struct scene_accel_lane {
    bool searched;
    double t;        // its distance, or INTERSECT_MISS while nothing is met
    uint32_t index;  // its index in the objects array; UINT32_MAX while nothing is met
    // The structure's own: where a leaf's triangle is the nearest, the leaf's record of it,
    // from which the finish forms its normal; else null.
    const scene_accel_unit *triangle;
};

// A group's rays between the two parts of their searches; a caller's local value.
struct scene_accel_group {
    scene_accel_lane lanes[ACCEL_GROUP];
};

// The nearest-hit searches of rays[0 ... count - 1] (count at most ACCEL_GROUP) in two parts,
// so that each ray's messages come when its own search would write them. This first part
// writes no messages: rays from the origin of scene_accel_prepare_origin (the camera's
// primary rays of a row) that take the same cell of its grid have the objects in the tree
// searched together in lanes ("Rays in groups" above), which write none; every other ray is
// left whole to the second part. scene_accel_intersect_group goes to
// scene_accel_search_nearest_group, or while hooks are set leaves every ray to the second part.
void scene_accel_intersect_group(const scene_accel *a, const object *objects, const ray *rays,
                                 uint32_t count, scene_accel_group *g);
void scene_accel_search_nearest_group(const scene_accel *a, const object *objects, const ray *rays,
                                      uint32_t count, scene_accel_group *g);

// The second part for ray i of the group g (r must be that call's rays[i]): the result,
// record and messages of scene_accel_intersect(a, objects, r, h), the same bit for bit. A
// searched lane goes on as the single search ends (the unbounded objects, then the winner's
// point and normal); any other goes to scene_accel_intersect.
int scene_accel_intersect_finish(const scene_accel *a, const object *objects,
                                 const scene_accel_group &g, uint32_t i, const ray &r, hit *h);

// scene_accel_occluded(a, objects, r) for a ray whose direction is bit for bit d.direction,
// with d's preparation in place of the per-ray one: the same result and messages. Goes to
// the hooks when set, else to scene_accel_search_any_along.
int scene_accel_occluded_along(const scene_accel *a, const object *objects, const ray &r,
                               const scene_accel_direction &d);
int scene_accel_search_any_along(const scene_accel *a, const object *objects, const ray &r,
                                 const scene_accel_direction &d);
