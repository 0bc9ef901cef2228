// A bounding volume hierarchy over a scene's objects, and the two searches that use it.
// The searches give exactly what the linear scan of scene_intersect gives: the same distance
// routine for every object they test, the nearest distance by strict <, and for equal
// distances the object earlier in the array, whatever order the tree is visited in.
//
// Objects with finite bounds (spheres, boxes, triangles, quads) go into the tree. Planes, CSG
// objects, objects of a code naming no kind, objects whose bounds are not finite (or are so
// large that box arithmetic could overflow) and triangles so large that their distance
// routine's rounding is not bounded by the ray's padding are "unbounded": every search tests
// them all, in array order, so each CSG object writes its ERROR line at every test, exactly
// as under the linear scan.
//
// The structure is built once, before the workers start, and is read-only afterwards: any
// number of workers may search it at once. A search allocates nothing.
#pragma once

#include <cstdint>

#include "geometry/intersect.h"
#include "scene/scene.h"

// One node of the flattened tree, in depth-first order: an interior node's first child is
// the next node of the array. One node fills one cache line.
struct alignas(64) scene_accel_node {
    double bounds[6];  // low x, y, z then high x, y, z of every object below, unpadded
    uint32_t index;    // a leaf's first entry in prims; an interior node's second child
    uint32_t count;    // a leaf's number of prims; 0 for an interior node
};

// An object as the searches test it: the values its distance routine starts from, worked out
// once with the routine's own arithmetic (so every result is bit for bit the routine's), kept
// next to the other objects of its leaf.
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

struct scene_accel_hooks;

struct scene_accel {
    scene_accel_node *nodes;  // owned; node 0 is the root; null when no object is bounded
    uint32_t node_count;
    scene_accel_prim *prims;  // owned; the bounded objects, grouped by leaf
    uint32_t prim_count;
    scene_accel_prim *unbounded;  // owned; the unbounded objects in array order
    uint32_t unbounded_count;
    uint32_t object_count;  // the size of the array the structure was built over
    double extent;          // the largest coordinate magnitude of any bounded object's box
    vec3 centre;            // a sphere holding every bounded object's box, tested before
    double radius;          // the tree so that rays passing well clear skip it
    const scene_accel_hooks *hooks;  // borrowed; null (as built) for the structure's own searches
};

// Replacements for the two searches, for benchmarks that count or record a picture's searches
// (and then call the structure's own) or hand them to another search: when a->hooks is set,
// scene_accel_intersect and scene_accel_occluded only call these. Set them only while no
// search runs.
struct scene_accel_hooks {
    int (*intersect)(void *context, const scene_accel *a, const object *objects, ray r, hit *h);
    int (*occluded)(void *context, const scene_accel *a, const object *objects, ray r);
    void *context;
};

// Builds the structure over count objects (count may be 0). The objects array must outlive
// it and must not change; the searches take the same array again. Allocation failure ends
// the run through the program's out-of-memory handler.
scene_accel *scene_accel_build(const object *objects, uint32_t count);

// Releases the structure; null is accepted.
void scene_accel_free(scene_accel *a);

// Builds the structure over s's objects and hangs it on s->accel, which must be null. Called
// once, after scene_build and before any worker starts.
void scene_accel_attach(scene *s);

// Releases s->accel (null is accepted) and sets it to null; called before scene_free.
void scene_accel_detach(scene *s);

// Nearest hit along r, as scene_intersect(objects, count, r, h) would report it: fills *h
// and returns 1 on a hit; returns 0 and leaves *h untouched on a miss. Goes to a->hooks when
// set, else to scene_accel_search_nearest.
int scene_accel_intersect(const scene_accel *a, const object *objects, ray r, hit *h);
int scene_accel_search_nearest(const scene_accel *a, const object *objects, ray r, hit *h);

// 1 when anything at all is met along r, else 0: scene_intersect's result without the hit
// record. Every unbounded object is tested (so each CSG object writes its ERROR line exactly
// as often as under the linear scan); the tree search stops at the first hit it finds, and
// no point or normal is formed, so a box blocker never writes its normal warning.
// Goes to a->hooks when set, else to scene_accel_search_any.
int scene_accel_occluded(const scene_accel *a, const object *objects, ray r);
int scene_accel_search_any(const scene_accel *a, const object *objects, ray r);
