// Object constructors, object_free of every kind and scene_free with the module's state.
// Releases are checked by counting live blocks of operator new; under AddressSanitizer the
// count is left to its leak check, which also catches mismatched new and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "scene/scene.h"
#include "support/expect.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC names the sanitizer with this macro. With 0 the operators below are not replaced, so the
// sanitizer's own versions stay in use and can match each new with its delete.
#define SCENE_TEST_COUNTS_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse the call, even behind a false condition.
#define SCENE_TEST_COUNTS_BLOCKS 0
#endif
#endif
#ifndef SCENE_TEST_COUNTS_BLOCKS
#define SCENE_TEST_COUNTS_BLOCKS 1
#endif

#if SCENE_TEST_COUNTS_BLOCKS
// The count of blocks handed out by operator new and not yet released. Tests read it through
// blocks() before and after a build and release, and equal readings mean nothing was left behind.
// It is constant-initialised, so allocations made while other statics are being constructed are
// counted correctly, and atomic because any thread may allocate.
static std::atomic<long> live_blocks{0};

// Replaces the global operator for the whole test program, so allocations by GoogleTest and the
// standard library count too. Tests must therefore take their two readings with no unrelated
// long-lived allocation in between.
void *operator new(std::size_t size) {
    // malloc(0) may return null, which would be taken for exhausted memory below, while operator
    // new must return a usable pointer for size 0.
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    ++live_blocks;
    return p;
}
void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept {
    // Deleting null is legal and must leave the count alone, or it would drop below the number of
    // live blocks.
    if (p != nullptr) {
        --live_blocks;
        std::free(p);
    }
}
void operator delete[](void *p) noexcept { operator delete(p); }
// With sized deallocation the compiler may call these forms instead. They end in the same
// function, so a block is subtracted once whichever form is chosen.
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void *p, std::size_t) noexcept { operator delete(p); }

static long blocks() { return live_blocks; }
#else
// A constant 0 makes the before and after comparisons hold trivially, so the tests need no second
// version.
static long blocks() { return 0; }
#endif

namespace {

texture shared_texture = {0, 0, nullptr};

// The numbers all differ, so a constructor that swapped two fields or dropped one would be noticed
// in expect_material.
const material M = {&shared_texture, {0.1, 0.2, 0.3}, {0.4, 0.5, 0.6}, 7, 0.25, 1.5, 0.75};

void expect_material(const material &actual, const material &expected) {
    EXPECT_EQ(actual.texture, expected.texture);
    expect_vec3_eq(actual.colour, expected.colour);
    expect_vec3_eq(actual.specular, expected.specular);
    EXPECT_EQ(actual.shininess, expected.shininess);
    EXPECT_EQ(actual.reflectivity, expected.reflectivity);
    EXPECT_EQ(actual.refraction_index, expected.refraction_index);
    EXPECT_EQ(actual.transparency, expected.transparency);
}

template <typename Shape>
const Shape &shape_of(const object *o) {
    // The cast is unchecked: the caller has to name the shape type that belongs to the object's
    // type.
    return *static_cast<const Shape *>(o->shape);
}

TEST(ObjectNew, StoresKindShapeAndMaterial) {
    object *pl = object_new_plane(M, {1, 2, 3}, {0, 0, 1});
    object *tri = object_new_triangle(M, {1, 0, 0}, {0, 1, 0}, {0, 0, 1});
    object *q = object_new_quad(M, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0});
    // No validation: a negative half size and radius are stored as given.
    object *bx = object_new_box(M, {1, 2, 3}, {-0.5, 0.25, 4});
    object *sp = object_new_sphere(M, {-1, -2, -3}, -0.5);
    // These two become operands of the csg below and belong to it from then on. They are missing
    // from the table because freeing the csg frees them as well; a second object_free would
    // release them twice.
    object *left = object_new_sphere(M, {0, 0, 0}, 1);
    object *right = object_new_box(M, {0, 0, 0}, {1, 1, 1});
    object *cs = object_new_csg(M, 1, left, right);
    const struct {
        const char *name;
        object *o;
        object_type type;
    } cases[] = {
        {"plane", pl, OBJECT_PLANE}, {"triangle", tri, OBJECT_TRIANGLE}, {"quad", q, OBJECT_QUAD},
        {"box", bx, OBJECT_BOX},     {"sphere", sp, OBJECT_SPHERE},      {"csg", cs, OBJECT_CSG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.o->type, c.type);
        // Fatal, unlike the check before it, because the shape is dereferenced further down.
        ASSERT_NE(c.o->shape, nullptr);
        // A copy of the whole material: equal fields, the texture pointer shared.
        expect_material(c.o->material, M);
    }
    expect_vec3_eq(shape_of<plane>(pl).point, {1, 2, 3});
    expect_vec3_eq(shape_of<plane>(pl).normal, {0, 0, 1});
    expect_vec3_eq(shape_of<triangle>(tri).vertices[0], {1, 0, 0});
    expect_vec3_eq(shape_of<triangle>(tri).vertices[1], {0, 1, 0});
    expect_vec3_eq(shape_of<triangle>(tri).vertices[2], {0, 0, 1});
    expect_vec3_eq(shape_of<quad>(q).vertices[0], {0, 0, 0});
    expect_vec3_eq(shape_of<quad>(q).vertices[1], {1, 0, 0});
    expect_vec3_eq(shape_of<quad>(q).vertices[2], {1, 1, 0});
    expect_vec3_eq(shape_of<quad>(q).vertices[3], {0, 1, 0});
    expect_vec3_eq(shape_of<box>(bx).centre, {1, 2, 3});
    expect_vec3_eq(shape_of<box>(bx).half_size, {-0.5, 0.25, 4});
    expect_vec3_eq(shape_of<sphere>(sp).centre, {-1, -2, -3});
    EXPECT_EQ(shape_of<sphere>(sp).radius, -0.5);
    EXPECT_EQ(shape_of<csg>(cs).operation, 1);
    EXPECT_EQ(shape_of<csg>(cs).left, left);
    EXPECT_EQ(shape_of<csg>(cs).right, right);
    for (const auto &c : cases) {
        object_free(c.o);
    }
}

TEST(ObjectNewPlane, NormalisesTheNormal) {
    const struct {
        const char *name;
        vec3 given;
        // (3, 0, 4) has length 5, which gives (0.6, 0, 0.8). Those two values are not exact in
        // binary, so the normal is compared by a different helper than the point, which is stored
        // as given.
        vec3 stored;
    } cases[] = {
        {"(0, 2, 0)", {0, 2, 0}, {0, 1, 0}},
        {"unit (0, 0, 1) unchanged", {0, 0, 1}, {0, 0, 1}},
        {"(0, -5, 0)", {0, -5, 0}, {0, -1, 0}},
        {"(3, 0, 4)", {3, 0, 4}, {0.6, 0, 0.8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        object *o = object_new_plane(M, {0.5, -1, 2}, c.given);
        const plane &p = shape_of<plane>(o);
        expect_vec3_eq(p.point, {0.5, -1, 2});
        expect_vec3_double_eq(p.normal, c.stored);
        object_free(o);
    }
}

// The code is judged only when the object is intersected.
TEST(ObjectNewCsg, StoresAnyOperationCode) {
    // A negative code and the largest 32-bit value are included, so clamping or narrowing on the
    // way into the record would show.
    for (int32_t code : {0, 1, 2, 3, 7, -1, INT32_MAX}) {
        SCOPED_TRACE(code);
        object *left = object_new_sphere(M, {0, 0, 0}, 1);
        object *right = object_new_sphere(M, {1, 0, 0}, 1);
        object *o = object_new_csg(M, code, left, right);
        EXPECT_EQ(o->type, OBJECT_CSG);
        EXPECT_EQ(shape_of<csg>(o).operation, code);
        EXPECT_EQ(shape_of<csg>(o).left, left);
        EXPECT_EQ(shape_of<csg>(o).right, right);
        object_free(o);
    }
}

// Functions rather than ready objects, so that the table in ReleasesEveryKindCompletely can build
// each case after its first count is taken.
object *make_plane() { return object_new_plane(M, {0, 0, 0}, {0, 1, 0}); }
object *make_triangle() { return object_new_triangle(M, {0, 0, 0}, {1, 0, 0}, {0, 1, 0}); }
object *make_quad() { return object_new_quad(M, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}); }
object *make_box() { return object_new_box(M, {0, 0, 0}, {1, 1, 1}); }
object *make_sphere() { return object_new_sphere(M, {0, 0, 0}, 1); }
// The operands are reachable only through the returned object, so a release that skipped them
// would leave their blocks counted.
object *make_csg() { return object_new_csg(M, 0, make_sphere(), make_box()); }
// Code 9 is stored unchecked, and the operands must be released whatever the code says.
object *make_csg_invalid() { return object_new_csg(M, 9, make_plane(), make_quad()); }
// Operands that are CSG objects themselves, three levels deep.
object *make_csg_nested() {
    // The whole tree has eleven objects: the root, five under inner and five on the right, with
    // each of the six kinds present.
    object *inner = object_new_csg(M, 2, make_triangle(), make_csg());
    return object_new_csg(M, 1, inner, object_new_csg(M, 0, make_csg_invalid(), make_sphere()));
}

TEST(ObjectFree, ReleasesEveryKindCompletely) {
    const struct {
        const char *name;
        object *(*make)();
    } cases[] = {
        {"plane", make_plane},
        {"triangle", make_triangle},
        {"quad", make_quad},
        {"box", make_box},
        {"sphere", make_sphere},
        {"csg", make_csg},
        {"csg with an invalid code", make_csg_invalid},
        {"nested csg", make_csg_nested},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Read after SCOPED_TRACE, whose own blocks live until the end of the iteration and so
        // appear in both readings.
        const long before = blocks();
        object *o = c.make();
        // Proves that the counter sees the construction; otherwise equal counts would say nothing.
        // Skipped when blocks() is a constant 0.
        if (SCENE_TEST_COUNTS_BLOCKS) {
            EXPECT_GT(blocks(), before);
        }
        object_free(o);
        EXPECT_EQ(blocks(), before);
    }
}

// A scene as the builders leave it: constructor-made records in the table, their copies in
// one array, a camera, lights and both images.
TEST(SceneFree, ReleasesEverythingAndEmptiesTheModuleState) {
    scene_object_table.clear();
    scene_object_table.reserve(8);  // the table keeps its capacity; count without it
    const long before = blocks();

    // The pixels come from malloc, which blocks() does not count. Their release is visible here
    // only through the null pointers and zero sizes checked after scene_free.
    grass_texture = {2, 1, static_cast<uint32_t *>(std::malloc(2 * sizeof(uint32_t)))};
    mercator_texture = {1, 1, static_cast<uint32_t *>(std::malloc(sizeof(uint32_t)))};
    // Four pointers fit in the eight reserved, so this assignment does not reallocate the table
    // and disturb the count.
    scene_object_table = {make_sphere(), make_box(), make_plane(), make_csg_nested()};
    scene s = {};
    s.camera = new camera{{0, 0, 5}, {0, 0, 0}, 50, 16, 8};
    // Must follow the filling of the table, since the copies are made from its current records and
    // the count is taken from its size.
    s.objects = scene_copy_objects();
    s.object_count = static_cast<uint32_t>(scene_object_table.size());
    s.lights = new light[2]{{0.6, {0, 1, 0}}, {0.8, {1, 0, 0}}};
    s.light_count = 2;
    // The copies share their shape records with the table's records. (No SCOPED_TRACE here:
    // its first use allocates blocks that outlive it.)
    for (uint32_t i = 0; i < s.object_count; i++) {
        EXPECT_EQ(s.objects[i].type, scene_object_table[i]->type) << "object " << i;
        // Because a shape is reachable from both the table and the array, scene_free has to
        // release it through one of them only.
        EXPECT_EQ(s.objects[i].shape, scene_object_table[i]->shape) << "object " << i;
        EXPECT_NE(&s.objects[i], scene_object_table[i]) << "object " << i;
    }

    scene_free(&s);

    EXPECT_TRUE(scene_object_table.empty());
    EXPECT_EQ(grass_texture.pixels, nullptr);
    EXPECT_EQ(grass_texture.width, 0);
    EXPECT_EQ(grass_texture.height, 0);
    EXPECT_EQ(mercator_texture.pixels, nullptr);
    EXPECT_EQ(mercator_texture.width, 0);
    EXPECT_EQ(mercator_texture.height, 0);
    // Too high a count means a leak of a record, shape, array, camera or lights.
    EXPECT_EQ(blocks(), before);
}

// No objects and no images (as in the mesh program): camera, empty array and lights only.
TEST(SceneFree, NoObjects) {
    scene_object_table.clear();
    scene_object_table.reserve(8);
    grass_texture = {0, 0, nullptr};
    mercator_texture = {0, 0, nullptr};
    const long before = blocks();

    scene s = {};
    s.camera = new camera{{0, 0, 5}, {0, 0, 0}, 50, 16, 8};
    // The table is empty here, and whatever this returns for zero objects must still be accepted
    // by scene_free and leave no block behind.
    s.objects = scene_copy_objects();
    s.object_count = 0;
    s.lights = new light[1]{{1, {0, 1, 0}}};
    s.light_count = 1;

    scene_free(&s);

    EXPECT_TRUE(scene_object_table.empty());
    EXPECT_EQ(grass_texture.pixels, nullptr);
    EXPECT_EQ(mercator_texture.pixels, nullptr);
    EXPECT_EQ(blocks(), before);
}

}  // namespace
