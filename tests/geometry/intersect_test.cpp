// Distances from rays to each primitive, CSG combinations, dispatch by kind, the nearest hit
// and surface normals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "geometry/intersect.h"
#include "support/expect.h"

namespace {

// Runs tables of hand-worked rays, points and shapes through the distance, inside and normal
// routines and compares each answer with a stored one. The primitives come first; the later CSG,
// dispatch and nearest-hit tests wrap the same shapes in objects holding a kind code and a shape
// pointer. Where messages matter, the call runs inside stderr_of, so a row pins the result and the
// exact text on stderr, the empty string meaning silence. Result variables start at values that no
// silent failure should be able to pass off as the answer. A miss is the distance -1.0, which no
// forward hit can have.
constexpr double MISS = -1.0;

// Exact where the arithmetic is; within four ulps where a row says rounding enters.
void expect_distance(double actual, double expected, bool rounds) {
    // The flag belongs to the row, not to the routine, so an exactly representable answer such as
    // 1.0 cannot drift by an ulp unnoticed.
    if (rounds) {
        EXPECT_DOUBLE_EQ(actual, expected);
    } else {
        EXPECT_EQ(actual, expected);
    }
}

// The object holds just the address of the shape, so the shape must outlive it. Nothing checks
// that the kind code matches what the pointer refers to, which the tests use to build objects with
// codes that name no kind.
object make_object(object_type type, void *shape) { return object{type, shape, material{}}; }

// ---- Plane ----------------------------------------------------------------------------------

TEST(ObjectIntersectPlane, DistanceAlongRay) {
    // Distances are in multiples of the direction vector, not in length: from y = 2 with direction
    // y = -4 the plane y = 0 is met at 2 / 4 = 0.5, although the direction is 5 long. The length
    // of the normal cancels out. An origin on the plane counts as a hit at 0, but a ray lying in
    // the plane is a miss.
    const struct {
        const char *name;
        vec3 normal;
        vec3 point;
        ray r;
        double t;
    } cases[] = {
        {"from above, head on", {0, 1, 0}, {0, 0, 0}, {{0, 1, 0}, {0, -1, 0}}, 1.0},
        {"parallel above", {0, 1, 0}, {0, 0, 0}, {{0, 1, 0}, {1, 0, 0}}, MISS},
        {"parallel below", {0, 1, 0}, {0, 0, 0}, {{0, -1, 0}, {1, 0, 0}}, MISS},
        {"parallel, lying in the plane", {0, 1, 0}, {0, 0, 0}, {{0, 0, 0}, {1, 0, 0}}, MISS},
        {"from behind", {0, 1, 0}, {0, 0, 0}, {{0, -1, 0}, {0, 1, 0}}, 1.0},
        {"origin on the plane", {0, 1, 0}, {0, 0, 0}, {{0, 0, 0}, {0, 1, 0}}, 0.0},
        {"pointing away above", {0, 1, 0}, {0, 0, 0}, {{0, 1, 0}, {0, 1, 0}}, MISS},
        {"pointing away behind", {0, 1, 0}, {0, 0, 0}, {{0, -1, 0}, {0, -1, 0}}, MISS},
        {"oblique, direction not unit", {0, 1, 0}, {0, 0, 0}, {{0, 2, 0}, {3, -4, 0}}, 0.5},
        {"normal not unit", {0, 2, 0}, {0, 0, 0}, {{0, 1, 0}, {0, -1, 0}}, 1.0},
        {"offset plane, normal facing away", {0, -1, 0}, {0, 3, 0}, {{5, 0, 7}, {0, 1, 0}}, 3.0},
    };
    for (const auto &c : cases) {
        // All rows share one assertion line, so the trace is what names the failing row. EXPECT
        // rather than ASSERT lets the remaining rows run after a failure.
        SCOPED_TRACE(c.name);
        // The call takes the normal before the point, the reverse of the order in the plane
        // initialisers further down. Both are plain vectors, so swapping them would still compile.
        EXPECT_EQ(object_intersect_plane(c.normal, c.point, c.r), c.t);
    }
}

// ---- Sphere ---------------------------------------------------------------------------------

TEST(ObjectIntersectSphere, DistanceAlongRay) {
    // A sphere is its centre followed by its radius.
    const sphere unit = {{0, 0, 0}, 1.0};
    // The answer is the nearest crossing strictly ahead of the origin. From (0, 0, 1) on the
    // surface the crossings pointing in are at 0 and 2, giving 2; pointing out they are at 0 and
    // -2, giving a miss. A tangent ray, whose two crossings coincide, still hits.
    const struct {
        const char *name;
        sphere s;
        ray r;
        double t;
    } cases[] = {
        {"head on from outside", unit, {{0, 0, 5}, {0, 0, -1}}, 4.0},
        {"from the centre", unit, {{0, 0, 0}, {0, 0, -1}}, 1.0},
        {"from inside, off centre", unit, {{0, 0, 0.5}, {0, 0, -1}}, 1.5},
        {"sphere behind", unit, {{0, 0, -5}, {0, 0, -1}}, MISS},
        {"passes beside", unit, {{0, 2, 5}, {0, 0, -1}}, MISS},
        {"tangent grazes", unit, {{1, 0, 5}, {0, 0, -1}}, 5.0},
        {"just wide of tangent", unit, {{1.000001, 0, 5}, {0, 0, -1}}, MISS},
        {"on the surface, pointing out", unit, {{0, 0, 1}, {0, 0, 1}}, MISS},
        {"on the surface, pointing in", unit, {{0, 0, 1}, {0, 0, -1}}, 2.0},
        {"off-origin sphere", {{2, 3, 4}, 2.0}, {{2, 3, 10}, {0, 0, -1}}, 4.0},
        {"along x", {{2, 3, 4}, 2.0}, {{-5, 3, 4}, {1, 0, 0}}, 5.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object_intersect_sphere(c.s, c.r), c.t);
    }
}

// ---- Box ------------------------------------------------------------------------------------

TEST(ObjectIntersectBox, DistanceAlongRay) {
    // A box is its centre followed by its half sizes, so this one runs from -1 to 1 on each axis.
    const box unit = {{0, 0, 0}, {1, 1, 1}};
    // Spans 9 to 11 in x, -2 to 2 in y and -3 to 3 in z. The unequal half sizes show up an axis
    // mix-up: from z = -10 the near face is 7 away, and y = 1.5 is inside where y = 2.5 is not.
    const box offset = {{10, 0, 0}, {1, 2, 3}};
    // The edge rows work out by slabs. From (0, 0, 2) along (1, 0, -1) the ray is within x for
    // distances -1 to 1 and within z for 1 to 3; they share just 1, a hit. Starting at z = 2.5
    // moves the z range to 1.5 to 3.5 and nothing is shared. On a face the answer is 0 whichever
    // way the ray points, whereas a sphere skips a crossing at 0.
    const struct {
        const char *name;
        box b;
        ray r;
        double t;
    } cases[] = {
        {"head on from outside", unit, {{0, 0, 5}, {0, 0, -1}}, 4.0},
        {"from the centre: the exit", unit, {{0, 0, 0}, {0, 0, -1}}, 1.0},
        {"box behind", unit, {{0, 0, -5}, {0, 0, -1}}, MISS},
        // Zero x and y components: infinities leave the slab alone or rule the box out.
        {"zero components, origin inside the slabs", unit, {{0.5, -0.5, 5}, {0, 0, -1}}, 4.0},
        {"zero components, outside the x slab", unit, {{2, 0, 5}, {0, 0, -1}}, MISS},
        {"zero components, outside the y slab", unit, {{0, -2, 5}, {0, 0, -1}}, MISS},
        {"negative zero components, inside", unit, {{0.5, 0.5, 5}, {-0.0, -0.0, -1}}, 4.0},
        {"negative zero components, outside", unit, {{2, 0, 5}, {-0.0, -0.0, -1}}, MISS},
        {"along +x", unit, {{-5, 0.25, -0.5}, {1, 0, 0}}, 4.0},
        {"along -y", unit, {{0.3, 7, 0.2}, {0, -1, 0}}, 6.0},
        {"diagonal, direction not unit", unit, {{-3, -3, -3}, {1, 1, 1}}, 2.0},
        // Both comparisons of the hit test are inclusive.
        {"grazes an edge", unit, {{0, 0, 2}, {1, 0, -1}}, 1.0},
        {"just misses the edge", unit, {{0, 0, 2.5}, {1, 0, -1}}, MISS},
        {"on a face, pointing in", unit, {{0, 0, 1}, {0, 0, -1}}, 0.0},
        {"on a face, pointing out", unit, {{0, 0, 1}, {0, 0, 1}}, 0.0},
        {"off-centre box, unequal half sizes", offset, {{10, 1.5, -10}, {0, 0, 1}}, 7.0},
        {"off-centre box, outside its y slab", offset, {{10, 2.5, -10}, {0, 0, 1}}, MISS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(object_intersect_box(c.b, c.r), c.t);
    }
}

// ---- Triangle -------------------------------------------------------------------------------

TEST(ObjectIntersectTriangle, DistanceAlongRay) {
    const triangle unit = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    // Head on, det is minus twice the area: a sliver of height h has det = -h.
    const triangle sliver_on_band = {{{0, 0, 0}, {1, 0, 0}, {0, 0.00001, 0}}};
    // The ray at (0.5, 0.000002) is well inside this sliver and the one above: its weights are 0.5
    // and about 0.2, which sum to less than 1. A miss here therefore comes from the det band and
    // not from the edge tests.
    const triangle sliver_in_band = {{{0, 0, 0}, {1, 0, 0}, {0, 0.0000099, 0}}};
    // Two corners coincide, so the area and hence det are 0 for any direction. The ray still
    // passes through the remaining segment, which must not count as a hit.
    const triangle degenerate = {{{0, 0, 0}, {1, 0, 0}, {1, 0, 0}}};
    // Lies in the plane x + y + z = 1, so the ray from the origin along (1, 1, 1) meets it at 1/3,
    // which is its centroid.
    const triangle tilted = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // In the grazing row with det = -0.00002, the height 0.000014 falls to 0 at 0.000014 / 0.00002
    // = 0.7, where x = -0.5 + 0.7 = 0.2 and y = 0.3, inside the triangle. Points on edges and
    // corners are hits, unlike in the polygon test below. An origin on the triangle is a miss,
    // while a plane reports 0 there.
    const struct {
        const char *name;
        triangle tri;
        ray r;
        double t;
        // True where the inputs or the division have no exact binary value that cancels out; a
        // miss is always compared exactly.
        bool rounds;
    } cases[] = {
        {"inside from the front", unit, {{0.2, 0.3, 1}, {0, 0, -1}}, 1.0, false},
        {"inside from behind", unit, {{0.2, 0.3, -1}, {0, 0, 1}}, 1.0, false},
        {"triangle behind the ray", unit, {{0.2, 0.3, -1}, {0, 0, -1}}, MISS, false},
        {"beyond the long edge (u + v > 1)", unit, {{0.6, 0.6, 1}, {0, 0, -1}}, MISS, false},
        {"on the edge V0-V1", unit, {{0.5, 0, 1}, {0, 0, -1}}, 1.0, false},
        {"on the edge V0-V2", unit, {{0, 0.5, 1}, {0, 0, -1}}, 1.0, false},
        {"on the long edge", unit, {{0.5, 0.5, 1}, {0, 0, -1}}, 1.0, false},
        {"on V0", unit, {{0, 0, 1}, {0, 0, -1}}, 1.0, false},
        {"on V1", unit, {{1, 0, 1}, {0, 0, -1}}, 1.0, false},
        {"on V2", unit, {{0, 1, 1}, {0, 0, -1}}, 1.0, false},
        {"just below V0-V1 (u < 0)", unit, {{0.5, -0.01, 1}, {0, 0, -1}}, MISS, false},
        {"just left of V0-V2 (v < 0)", unit, {{-0.01, 0.5, 1}, {0, 0, -1}}, MISS, false},
        {"past V1 (v > 1)", unit, {{1.01, 0, 1}, {0, 0, -1}}, MISS, false},
        {"past V2 (u > 1)", unit, {{0, 1.01, 1}, {0, 0, -1}}, MISS, false},
        {"parallel, det = 0", unit, {{-1, 0.3, 0.5}, {1, 0, 0}}, MISS, false},
        {"parallel, in its plane", unit, {{-1, 0.3, 0}, {1, 0, 0}}, MISS, false},
        {"degenerate triangle", degenerate, {{0.5, 0, 1}, {0, 0, -1}}, MISS, false},
        {"oblique through the centroid", tilted, {{0, 0, 0}, {1, 1, 1}}, 1.0 / 3, true},
        // The det band -0.00001 < det < 0.00001, both ends strict.
        {"grazing, det = -0.000001", unit, {{-1, 0.3, 0.000001}, {1, 0, -0.000001}}, MISS, false},
        {"grazing, det = -0.00002", unit, {{-0.5, 0.3, 0.000014}, {1, 0, -0.00002}}, 0.7, true},
        {"sliver, det = -0.0000099", sliver_in_band, {{0.5, 0.000002, 1}, {0, 0, -1}}, MISS, false},
        {"sliver, det = -0.00001", sliver_on_band, {{0.5, 0.000002, 1}, {0, 0, -1}}, 1.0, true},
        {"sliver, det = 0.0000099", sliver_in_band, {{0.5, 0.000002, -1}, {0, 0, 1}}, MISS, false},
        {"sliver, det = 0.00001", sliver_on_band, {{0.5, 0.000002, -1}, {0, 0, 1}}, 1.0, true},
        // The least distance at which a triangle is seen, strict.
        {"closer than 0.00001", unit, {{0.2, 0.3, 0.000005}, {0, 0, -1}}, MISS, false},
        {"exactly 0.00001 away", unit, {{0.2, 0.3, 0.00001}, {0, 0, -1}}, MISS, false},
        {"0.00002 away", unit, {{0.2, 0.3, 0.00002}, {0, 0, -1}}, 0.00002, false},
        {"origin on the triangle", unit, {{0.2, 0.3, 0}, {0, 0, -1}}, MISS, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_distance(object_intersect_triangle(c.tri, c.r), c.t, c.rounds);
    }
}

// ---- Quad and point in polygon --------------------------------------------------------------

TEST(ObjectIntersectQuad, DistanceAlongRay) {
    // A quad is four corners in order around its outline. The five quads here face different ways
    // because the inside test has to work in whichever plane they lie.
    const quad square = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    const quad wall_x = {{{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 0, 1}}};       // plane x = 2
    const quad floor_y = {{{0, -1, 0}, {0, -1, 1}, {1, -1, 1}, {1, -1, 0}}};  // plane y = -1
    const quad diagonal = {{{1, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 0, 1}}};     // x + y = 1
    // Tilted between the x and z axes: a ray dropped from z = 5 at x = 0.5 meets it at z = 0.5,
    // which is 4.5 away.
    const quad ramp = {{{0, 0, 0}, {1, 0, 1}, {1, 1, 1}, {0, 1, 0}}};         // z = x
    const struct {
        const char *name;
        quad q;
        ray r;
        double t;
    } cases[] = {
        {"inside from the front", square, {{0.5, 0.5, 1}, {0, 0, -1}}, 1.0},
        {"inside from behind", square, {{0.5, 0.5, -1}, {0, 0, 1}}, 1.0},
        {"outside the edge", square, {{1.5, 0.5, 1}, {0, 0, -1}}, MISS},
        {"quad behind the ray", square, {{0.5, 0.5, 1}, {0, 0, 1}}, MISS},
        {"parallel to its plane, in front", square, {{0.5, 0.5, 1}, {1, 0, 0}}, MISS},
        {"parallel to its plane, behind", square, {{0.5, 0.5, -1}, {1, 0, 0}}, MISS},
        {"in the plane x = 2", wall_x, {{5, 0.5, 0.5}, {-1, 0, 0}}, 3.0},
        {"beside the quad in x = 2", wall_x, {{5, 1.5, 0.5}, {-1, 0, 0}}, MISS},
        {"in the plane y = -1", floor_y, {{0.5, 3, 0.5}, {0, -1, 0}}, 4.0},
        {"in the plane x + y = 1", diagonal, {{0, 0, 0.5}, {1, 1, 0}}, 0.5},
        {"above the quad in x + y = 1", diagonal, {{0, 0, 1.5}, {1, 1, 0}}, MISS},
        {"in the plane z = x", ramp, {{0.5, 0.5, 5}, {0, 0, -1}}, 4.5},
        {"beside the quad in z = x", ramp, {{0.5, 1.5, 5}, {0, 0, -1}}, MISS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No row expects 0, so a result that is never stored fails the comparison below.
        double t = 0;
        // The lambda stores the distance by reference because stderr_of itself hands back the
        // text. Demanding an empty string also shows that a quad does not set off the vertex count
        // warning tested further on.
        EXPECT_EQ(stderr_of([&] { t = object_intersect_quad(c.q, c.r); }), "");
        EXPECT_EQ(t, c.t);
    }
}

// The points lie in the plane of their polygon, so these rows test the outline alone. The answer
// is 1 or 0, not a distance.
TEST(ObjectIntersectPoly, InsideTest) {
    const vec3 square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    // The same square wound the other way round; the direction of winding must not change the
    // answer.
    const vec3 clockwise[4] = {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
    const vec3 wall_x[4] = {{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 0, 1}};       // x = 2
    const vec3 floor_y[4] = {{0, -1, 0}, {0, -1, 1}, {1, -1, 1}, {1, -1, 0}};  // y = -1
    // In planes parallel to one axis: each would collapse to a segment in one projection.
    const vec3 along_z[4] = {{1, 0, 0}, {0, 1, 0}, {0, 1, 1}, {1, 0, 1}};  // x + y = 1
    // Dropping x leaves (1, 0), (0, 1), (0, 1), (1, 0), a segment with no inside, so the test has
    // to drop another axis here.
    const vec3 along_x[4] = {{0, 1, 0}, {0, 0, 1}, {1, 0, 1}, {1, 1, 0}};  // y + z = 1
    // Here it is y that must not be dropped: the x and z pairs run back and forth along one
    // segment.
    const vec3 along_y[4] = {{1, 0, 0}, {0, 0, 1}, {0, 1, 1}, {1, 1, 0}};  // x + z = 1
    // The three components of its normal are equal, so no axis stands out as the one to drop. It
    // also shows that the count passed is used, with 3 instead of 4. The outside point (1, 1, -1)
    // does satisfy the plane's equation.
    const vec3 slanted[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};             // x + y + z = 1
    // A dart: the notch between V3 and its neighbours is outside.
    const vec3 dart[4] = {{0, 0, 0}, {2, 1, 0}, {0, 2, 0}, {1, 1, 0}};
    // The dart rows show the crossing rule on a concave outline. At y = 0.9 the outline is crossed
    // at x = 0.9 and x = 1.8. From x = 0.5 both lie to the right, an even count and so outside;
    // from x = 1.5 only the second does, so that point is inside.
    const struct {
        const char *name;
        const vec3 *vertices;
        int count;
        vec3 point;
        int inside;
    } cases[] = {
        {"square: inside", square, 4, {0.5, 0.5, 0}, 1},
        {"square: right of it", square, 4, {1.5, 0.5, 0}, 0},
        {"square: left of it", square, 4, {-0.5, 0.5, 0}, 0},
        {"square: above it", square, 4, {0.5, 1.5, 0}, 0},
        // The crossing rule puts the left and bottom edges inside, right and top outside.
        {"square: on the bottom edge", square, 4, {0.5, 0, 0}, 1},
        {"square: on the top edge", square, 4, {0.5, 1, 0}, 0},
        {"square: on the left edge", square, 4, {0, 0.5, 0}, 1},
        {"square: on the right edge", square, 4, {1, 0.5, 0}, 0},
        {"square: on V0", square, 4, {0, 0, 0}, 1},
        {"square: on V2", square, 4, {1, 1, 0}, 0},
        {"clockwise square: inside", clockwise, 4, {0.5, 0.5, 0}, 1},
        {"clockwise square: outside", clockwise, 4, {0.5, -0.5, 0}, 0},
        {"plane x = 2: inside", wall_x, 4, {2, 0.5, 0.5}, 1},
        {"plane x = 2: outside", wall_x, 4, {2, 0.5, 1.5}, 0},
        {"plane y = -1: inside", floor_y, 4, {0.5, -1, 0.5}, 1},
        {"plane y = -1: outside", floor_y, 4, {1.5, -1, 0.5}, 0},
        {"parallel to z: inside", along_z, 4, {0.5, 0.5, 0.5}, 1},
        {"parallel to z: above", along_z, 4, {0.5, 0.5, 1.5}, 0},
        {"parallel to z: beside", along_z, 4, {1.5, -0.5, 0.5}, 0},
        {"parallel to x: inside", along_x, 4, {0.5, 0.5, 0.5}, 1},
        {"parallel to x: beside", along_x, 4, {1.5, 0.5, 0.5}, 0},
        {"parallel to y: inside", along_y, 4, {0.5, 0.5, 0.5}, 1},
        {"parallel to y: beside", along_y, 4, {0.5, 1.5, 0.5}, 0},
        {"slanted triangle: inside", slanted, 3, {0.25, 0.25, 0.5}, 1},
        {"slanted triangle: outside", slanted, 3, {1, 1, -1}, 0},
        {"dart: in the notch", dart, 4, {0.5, 0.9, 0}, 0},
        {"dart: in its body", dart, 4, {1.5, 0.9, 0}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Neither 0 nor 1, so a result that was never stored matches no row.
        int inside = -1;
        EXPECT_EQ(stderr_of([&] { inside = object_intersect_poly(c.vertices, c.count, c.point); }),
                  "");
        EXPECT_EQ(inside, c.inside);
    }
}

// Above four vertices the call is reported and only the first four are used.
TEST(ObjectIntersectPoly, CountAboveFourWarnsAndUsesFourVertices) {
    // The unit square, then a fifth vertex that would make a pentagon reaching to x = -1.
    const vec3 pentagon[5] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {-1, 0.5, 0}};
    // At x = -0.5 the pentagon reaches from y = 0.25 to y = 0.75, so (-0.5, 0.5) would be inside
    // if the fifth vertex were used. The expected 0 is what shows that it is ignored.
    const struct {
        const char *name;
        vec3 point;
        int inside;
    } cases[] = {
        {"inside the square", {0.5, 0.5, 0}, 1},
        {"only inside the pentagon", {-0.5, 0.5, 0}, 0},
        {"outside both", {2, 0.5, 0}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int inside = -1;
        // The text is compared whole, so the warning must appear exactly once for each call,
        // whether or not the point is inside.
        EXPECT_EQ(stderr_of([&] { inside = object_intersect_poly(pentagon, 5, c.point); }),
                  "WARNING: object_intersect_poly called with vertex count > 4\n");
        EXPECT_EQ(inside, c.inside);
    }
}

// The result is the cross product of two edges, so its direction follows the winding and its
// length is twice the area of the first triangle. Legs of 2 and 2 give (0, 0, 4). Callers that
// need a unit normal must scale it themselves.
TEST(PolygonNormal, FromFirstThreeVerticesUnnormalised) {
    const struct {
        const char *name;
        // Room for four vertices although three are used; the last row puts its fourth at z = 7 to
        // show that it has no effect.
        vec3 vertices[4];
        vec3 normal;
    } cases[] = {
        {"counter-clockwise from +z", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {}}, {0, 0, 1}},
        {"clockwise from +z", {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {}}, {0, 0, -1}},
        {"twice the size, not normalised", {{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {}}, {0, 0, 4}},
        {"fourth vertex ignored", {{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 0, 7}}, {1, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_vec3_eq(polygon_normal(c.vertices), c.normal);
    }
}

// ---- CSG ------------------------------------------------------------------------------------

// Operands along the ray from (0, 0, 10) towards -z.
struct csg_operands {
    // The direction has length 1, so distances are 10 - z: this sphere runs from z = 8 to z = 6,
    // hence 2 and 4.
    sphere near_sphere = {{0, 0, 7}, 1.0};   // met at 2, left at 4
    sphere far_sphere = {{0, 0, 4}, 1.0};    // met at 5, left at 7
    sphere aside_sphere = {{0, 5, 0}, 1.0};  // never met
    plane wall = {{0, 0, 5}, {0, 0, 1}};     // met at 5, nothing behind it
    // These objects point at the shapes in the same struct. The shapes must stay declared above
    // them, and the struct should not be copied: the pointers in a copy would still lead to the
    // shapes of the original.
    object at2 = make_object(OBJECT_SPHERE, &near_sphere);
    object at5 = make_object(OBJECT_SPHERE, &far_sphere);
    object missed = make_object(OBJECT_SPHERE, &aside_sphere);
    object wall5 = make_object(OBJECT_PLANE, &wall);
    // It points at a sphere the ray would meet at 2, so a miss can only come from the kind code.
    object invalid_at2 = make_object(3, &near_sphere);  // a kind code naming nothing
};

// Straight down the z axis from z = 10.
const ray DOWN_RAY = {{0, 0, 10}, {0, 0, -1}};

// Code 0 gives the farther of the two first hits, or the one that exists. Code 2 gives the nearer,
// and a miss unless both are met. Code 1 needs the left operand to be met and then gives the right
// one's far side, whether beyond the left hit (7 against 2) or before it (4 against 5). It falls
// back to the left hit if the right is missed or, like the wall, has no far side.
TEST(ObjectIntersectCsg, OperationTable) {
    csg_operands o;
    // Far crossings pick up rounding from the 0.00001 restart, far below the step itself.
    const double FAR = 1e-9;
    const struct {
        const char *name;
        int32_t operation;
        object *left;
        object *right;
        double t;
        // Zero asks for exact equality. The two code 1 rows that reach a far side are the ones
        // with a margin.
        double tolerance;
    } cases[] = {
        {"0: both met, left nearer", 0, &o.at2, &o.at5, 5.0, 0},
        {"0: both met, right nearer", 0, &o.at5, &o.at2, 5.0, 0},
        {"0: both met at one distance", 0, &o.at2, &o.at2, 2.0, 0},
        {"0: left only", 0, &o.at2, &o.missed, 2.0, 0},
        {"0: right only", 0, &o.missed, &o.at5, 5.0, 0},
        {"0: neither", 0, &o.missed, &o.missed, MISS, 0},
        {"1: both met, right's far side beyond left", 1, &o.at2, &o.at5, 7.0, FAR},
        {"1: both met, right's far side before left", 1, &o.at5, &o.at2, 4.0, FAR},
        {"1: both met, right has no far side", 1, &o.at2, &o.wall5, 2.0, 0},
        {"1: left only", 1, &o.at2, &o.missed, 2.0, 0},
        {"1: right only", 1, &o.missed, &o.at5, MISS, 0},
        {"1: neither", 1, &o.missed, &o.missed, MISS, 0},
        {"2: both met, left nearer", 2, &o.at2, &o.at5, 2.0, 0},
        {"2: both met, right nearer", 2, &o.at5, &o.at2, 2.0, 0},
        {"2: both met at one distance", 2, &o.at5, &o.at5, 5.0, 0},
        {"2: left only", 2, &o.at2, &o.missed, MISS, 0},
        {"2: right only", 2, &o.missed, &o.at5, MISS, 0},
        {"2: neither", 2, &o.missed, &o.missed, MISS, 0},
        // Operands go through the dispatcher: a kind code naming nothing is a silent miss.
        {"0: left of no kind", 0, &o.invalid_at2, &o.at5, 5.0, 0},
        {"2: right of no kind", 2, &o.at2, &o.invalid_at2, MISS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The combination stores pointers to its operands, so those must outlive it.
        const csg combined = {c.operation, c.left, c.right};
        double t = 0;
        EXPECT_EQ(stderr_of([&] { t = object_intersect_csg(combined, DOWN_RAY); }), "");
        if (c.tolerance == 0) {
            EXPECT_EQ(t, c.t);
        } else {
            EXPECT_NEAR(t, c.t, c.tolerance);
        }
    }
}

// Code 1: the right sphere's far side at (0, 0, 0.5), measured from the given origin, wins
// over the left sphere's 9.
TEST(ObjectIntersectCsg, FarCrossingMeasuredFromRayOrigin) {
    // Met at 10 - 1 = 9. The right sphere spans z = 3.5 down to 0.5, so it is met at 6.5 and left
    // at 9.5. Measured from its own first crossing the far side would be just 3 away, so 9.5 shows
    // that the first leg is added back.
    sphere left_sphere = {{0, 0, 0}, 1.0};
    sphere right_sphere = {{0, 0, 2}, 1.5};
    object left = make_object(OBJECT_SPHERE, &left_sphere);
    object right = make_object(OBJECT_SPHERE, &right_sphere);
    const csg combined = {1, &left, &right};
    // These two pin the setup. If either first hit were off, the 9.5 below would prove nothing, so
    // ASSERT ends the test here.
    ASSERT_EQ(object_intersect(left, DOWN_RAY), 9.0);
    ASSERT_EQ(object_intersect(right, DOWN_RAY), 6.5);
    EXPECT_NEAR(object_intersect_csg(combined, DOWN_RAY), 9.5, 1e-9);
}

// The left operand's result is passed through unchanged, even when the right is nearer (5 is given
// although the right is met at 2) and even when it is a miss. Codes 3 and -1 sit just outside the
// valid range 0 to 2 at either end.
TEST(ObjectIntersectCsg, InvalidCodeReportsAndGivesLeft) {
    csg_operands o;
    const struct {
        const char *name;
        int32_t operation;
        object *left;
        object *right;
        double t;
    } cases[] = {
        {"7, both met", 7, &o.at5, &o.at2, 5.0},
        {"7, left only", 7, &o.at2, &o.missed, 2.0},
        {"7, right only", 7, &o.missed, &o.at5, MISS},
        {"7, neither", 7, &o.missed, &o.missed, MISS},
        {"3", 3, &o.at2, &o.at5, 2.0},
        {"-1", -1, &o.at2, &o.at5, 2.0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const csg combined = {c.operation, c.left, c.right};
        double t = 0;
        // The line is expected once per call, including in the row where neither operand is met.
        EXPECT_EQ(stderr_of([&] { t = object_intersect_csg(combined, DOWN_RAY); }),
                  "ERROR: Invalid CSG operation\n");
        EXPECT_EQ(t, c.t);
    }
}

// The line comes again for every ray that tests the object, whichever route it takes.
TEST(ObjectIntersectCsg, InvalidCodeReportsAtEveryTest) {
    csg_operands o;
    csg combined = {7, &o.at2, &o.at5};
    object combination = make_object(OBJECT_CSG, &combined);
    // One capture spans all three calls, so the number of lines is checked as well as their text.
    // A message limited to its first occurrence would fail.
    const std::string out = stderr_of([&] {
        object_intersect_csg(combined, DOWN_RAY);
        object_intersect(combination, DOWN_RAY);
        // This ray runs along +y and meets neither sphere, yet the code is still reported.
        object_intersect(combination, {{0, 0, 10}, {0, 1, 0}});
    });
    EXPECT_EQ(out,
              "ERROR: Invalid CSG operation\n"
              "ERROR: Invalid CSG operation\n"
              "ERROR: Invalid CSG operation\n");
}

// Operands that are CSG objects themselves are resolved by the same routine.
TEST(ObjectIntersectCsg, NestedOperands) {
    csg_operands o;
    csg farther = {0, &o.at2, &o.at5};      // 5
    csg nearer = {2, &o.at2, &o.at5};       // 2
    csg only_one = {2, &o.at2, &o.missed};  // missed
    csg broken = {7, &o.at5, &o.at2};       // 5, with its error line
    object farther_obj = make_object(OBJECT_CSG, &farther);
    object nearer_obj = make_object(OBJECT_CSG, &nearer);
    object only_one_obj = make_object(OBJECT_CSG, &only_one);
    object broken_obj = make_object(OBJECT_CSG, &broken);
    // Spans z = 7 to z = 5, so it is met at 3, between the 2 and the 5 of the shared operands.
    sphere at3_sphere = {{0, 0, 6}, 1.0};
    object at3 = make_object(OBJECT_SPHERE, &at3_sphere);
    // In the far side row the right operand is first met at 5. The search restarts just past that
    // point, where the near sphere is already behind and the far one is left at 7, so the nested
    // code 0 yields 7. In the last row each broken operand is tested once and the outer code adds
    // its own line, which makes three.
    const struct {
        const char *name;
        csg outer;
        double t;
        std::string err;
    } cases[] = {
        {"nearer of (farther of 2, 5) and 3", {2, &farther_obj, &at3}, 3.0, ""},
        {"farther of 3 and (nearer of 2, 5)", {0, &at3, &nearer_obj}, 3.0, ""},
        {"missed operand counts as missed", {0, &only_one_obj, &o.missed}, MISS, ""},
        {"right operand's far side through a nested one", {1, &at3, &farther_obj}, 7.0, ""},
        {"invalid at both levels: a line per test, left of each",
         {7, &broken_obj, &broken_obj},
         5.0,
         "ERROR: Invalid CSG operation\nERROR: Invalid CSG operation\n"
         "ERROR: Invalid CSG operation\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        double t = 0;
        EXPECT_EQ(stderr_of([&] { t = object_intersect_csg(c.outer, DOWN_RAY); }), c.err);
        // The margin is there for the far side row; the others use it too instead of carrying a
        // column of their own.
        EXPECT_NEAR(t, c.t, 1e-9);
    }
}

// ---- Dispatch -------------------------------------------------------------------------------

// Each kind at its own distance along the ray from (0.25, 0.25, 10) towards -z, so that a
// wrong routine shows.
TEST(ObjectIntersect, DispatchByKind) {
    plane p = {{0, 0, 9}, {0, 0, 1}};                         // 1
    triangle tri = {{{0, 0, 8}, {1, 0, 8}, {0, 1, 8}}};       // 2
    quad q = {{{0, 0, 7}, {1, 0, 7}, {1, 1, 7}, {0, 1, 7}}};  // 3
    // The near face is at z = 5 + 1 = 6, hence 4.
    box b = {{0, 0, 5}, {1, 1, 1}};                           // 4
    // Centred on the ray, so it is met at its top, z = 5, and the distance is exact.
    sphere s = {{0.25, 0.25, 3}, 2.0};                        // 5
    plane floor = {{0, 0, 4}, {0, 0, 1}};                     // 6
    sphere aside = {{0, 5, 0}, 1.0};
    object floor_obj = make_object(OBJECT_PLANE, &floor);
    object aside_obj = make_object(OBJECT_SPHERE, &aside);
    // Code 0 with a missed operand gives the other one's distance, the floor's 6, a value that no
    // plain shape in the table shares.
    csg floor_or_aside = {0, &floor_obj, &aside_obj};  // 6
    const ray r = {{0.25, 0.25, 10}, {0, 0, -1}};
    // The rows with invalid codes pass the sphere the ray meets at 5, so treating an unknown code
    // as some real kind would give a distance instead of a miss.
    const struct {
        const char *name;
        object_type type;
        void *shape;
        double t;
    } cases[] = {
        {"plane", OBJECT_PLANE, &p, 1.0},
        {"triangle", OBJECT_TRIANGLE, &tri, 2.0},
        {"quad", OBJECT_QUAD, &q, 3.0},
        {"box", OBJECT_BOX, &b, 4.0},
        {"sphere", OBJECT_SPHERE, &s, 5.0},
        {"csg", OBJECT_CSG, &floor_or_aside, 6.0},
        // Codes naming no kind miss without a message, whatever the shape would give.
        {"3", 3, &s, MISS},
        {"7", 7, &s, MISS},
        {"1000", 1000, &s, MISS},
        {"-1", -1, &s, MISS},
        {"most negative", INT32_MIN, &s, MISS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const object o = make_object(c.type, c.shape);
        double t = 0;
        EXPECT_EQ(stderr_of([&] { t = object_intersect(o, r); }), "");
        EXPECT_EQ(t, c.t);
    }
}

// ---- Nearest hit ----------------------------------------------------------------------------

// A record filled with values no search produces, to show which fields a call wrote.
hit sentinel_hit(const object *marker) { return hit{marker, {7, 7, 7}, {8, 8, 8}}; }

void expect_hit_eq(const hit &actual, const hit &expected) {
    // Objects are compared by address: a hit must point into the searched array, and an equal
    // object elsewhere does not count.
    EXPECT_EQ(actual.object, expected.object);
    expect_vec3_eq(actual.point, expected.point);
    expect_vec3_eq(actual.normal, expected.normal);
}

TEST(SceneIntersect, EmptyArrayMisses) {
    // Just its address matters. It is never searched, so it can do without a shape.
    const object marker = make_object(OBJECT_PLANE, nullptr);
    hit h = sentinel_hit(&marker);
    // With a count of 0 the array pointer must not be followed, so null is allowed.
    EXPECT_EQ(scene_intersect(nullptr, 0, {{0, 0, 0}, {0, 0, -1}}, &h), 0);
    expect_hit_eq(h, sentinel_hit(&marker));
}

// The three objects are missed in different ways: passed by, parallel and behind the origin. None
// may leave a trace in the record, so callers can rely on its old contents after a 0.
TEST(SceneIntersect, MissLeavesHitUntouched) {
    sphere aside = {{0, 5, 0}, 1.0};
    // The ray in fact lies within this plane, x = 0, so the distance formula would have zero both
    // above and below the line.
    plane wall = {{0, 0, 0}, {1, 0, 0}};  // parallel to the ray
    sphere behind = {{0, 0, 20}, 1.0};
    const object objects[] = {make_object(OBJECT_SPHERE, &aside), make_object(OBJECT_PLANE, &wall),
                              make_object(OBJECT_SPHERE, &behind)};
    const object marker = make_object(OBJECT_PLANE, nullptr);
    hit h = sentinel_hit(&marker);
    int result = -1;
    EXPECT_EQ(stderr_of([&] { result = scene_intersect(objects, 3, DOWN_RAY, &h); }), "");
    EXPECT_EQ(result, 0);
    expect_hit_eq(h, sentinel_hit(&marker));
}

// Rays from (0, 0, 10) towards -z. The sphere, the box and the plane at z = 8 are all met at
// exactly 2; the plane's stored normal faces away from the ray to tell it apart.
TEST(SceneIntersect, NearestObjectWins) {
    // On a tie the object earlier in the array stays, so the result depends on array order. With
    // the sphere at 5, then the box and the plane both at 2, the box replaces the sphere and the
    // plane does not replace the box. A distance of 0 is a real hit and beats 2.
    sphere s2 = {{0, 0, 7}, 1.0};
    sphere s5 = {{0, 0, 4}, 1.0};
    sphere aside = {{0, 5, 0}, 1.0};
    box b2 = {{0, 0, 7}, {1, 1, 1}};
    plane p2 = {{0, 0, 8}, {0, 0, -1}};
    // Passes through the ray's origin, which gives the distance 0.
    plane p0 = {{0, 0, 10}, {0, 0, 1}};
    const object at2 = make_object(OBJECT_SPHERE, &s2);
    const object at5 = make_object(OBJECT_SPHERE, &s5);
    const object missed = make_object(OBJECT_SPHERE, &aside);
    const object box2 = make_object(OBJECT_BOX, &b2);
    const object plane2 = make_object(OBJECT_PLANE, &p2);
    const object plane0 = make_object(OBJECT_PLANE, &p0);
    // Would be met at 2 if its code were taken for a sphere; the row using it expects the object
    // at 5 to win.
    const object invalid2 = make_object(3, &s2);
    const struct {
        const char *name;
        const object *order[3];
        // Passed on separately from the number of pointers filled in, so one row can place a
        // nearer object just past the end of the search.
        uint32_t count;
        // An index into the array, turned into an address for the comparison.
        int winner;
        vec3 point;
        vec3 normal;
    } cases[] = {
        {"single object", {&at5}, 1, 0, {0, 0, 5}, {0, 0, 1}},
        {"nearest first", {&at2, &at5}, 2, 0, {0, 0, 8}, {0, 0, 1}},
        {"nearest last", {&at5, &missed, &at2}, 3, 2, {0, 0, 8}, {0, 0, 1}},
        {"miss before the hit", {&missed, &at5}, 2, 1, {0, 0, 5}, {0, 0, 1}},
        {"only count objects are searched", {&at5, &at2}, 1, 0, {0, 0, 5}, {0, 0, 1}},
        {"tie: plane before sphere", {&plane2, &at2}, 2, 0, {0, 0, 8}, {0, 0, -1}},
        {"tie: sphere before plane", {&at2, &plane2}, 2, 0, {0, 0, 8}, {0, 0, 1}},
        {"tie after a farther hit", {&at5, &box2, &plane2}, 3, 1, {0, 0, 8}, {0, 0, 1}},
        {"hit at distance 0 kept", {&plane0, &at2}, 2, 0, {0, 0, 10}, {0, 0, 1}},
        {"hit at distance 0 taken", {&at2, &plane0}, 2, 1, {0, 0, 10}, {0, 0, 1}},
        {"object of no kind never hit", {&invalid2, &at5}, 2, 1, {0, 0, 5}, {0, 0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        object objects[3] = {};
        // Copies up to the first null pointer, so a row must list its objects without gaps.
        for (uint32_t i = 0; i < 3 && c.order[i] != nullptr; i++) {
            objects[i] = *c.order[i];
        }
        // A null marker cannot be mistaken for the address of an array element, so the search must
        // have set the object field itself.
        hit h = sentinel_hit(nullptr);
        int result = -1;
        EXPECT_EQ(stderr_of([&] { result = scene_intersect(objects, c.count, DOWN_RAY, &h); }), "");
        EXPECT_EQ(result, 1);
        expect_hit_eq(h, hit{&objects[c.winner], c.point, c.normal});
    }
}

// Origin inside a sphere: the far side, with the outward normal (away from the origin).
TEST(SceneIntersect, FromInsideSphereGivesFarSideOutwardNormal) {
    // From the centre towards +x the surface is 2 away, at (3, 2, 3). The normal there is (1, 0,
    // 0), the same way as the ray: it is not turned to face the origin.
    sphere s = {{1, 2, 3}, 2.0};
    const object objects[] = {make_object(OBJECT_SPHERE, &s)};
    hit h = sentinel_hit(nullptr);
    EXPECT_EQ(scene_intersect(objects, 1, {{1, 2, 3}, {1, 0, 0}}, &h), 1);
    expect_hit_eq(h, hit{&objects[0], {3, 2, 3}, {1, 0, 0}});
}

// A hit on a combination names the CSG object, not an operand, and its normal is zero.
TEST(SceneIntersect, CsgHitNamesCombination) {
    // Code 0 on hits at 2 and 5 gives 5, hence the point (0, 0, 5). The missed sphere comes first
    // so that the combination is not simply element 0.
    csg_operands o;
    csg combined = {0, &o.at2, &o.at5};
    const object objects[] = {make_object(OBJECT_SPHERE, &o.aside_sphere),
                              make_object(OBJECT_CSG, &combined)};
    hit h = sentinel_hit(nullptr);
    int result = -1;
    // Silence matters here: filling in the zero normal of a combination is not treated as an
    // invalid kind.
    EXPECT_EQ(stderr_of([&] { result = scene_intersect(objects, 2, DOWN_RAY, &h); }), "");
    EXPECT_EQ(result, 1);
    expect_hit_eq(h, hit{&objects[1], {0, 0, 5}, {0, 0, 0}});
}

// ---- Surface normals ------------------------------------------------------------------------

TEST(ObjectNormal, BoxFaces) {
    box unit = {{0, 0, 0}, {1, 1, 1}};
    // Its faces are at x = 8 and 12, y = -8 and -2, z = -2 and 6. The centre has to be subtracted
    // before comparing with the half sizes.
    box offset = {{10, -5, 2}, {2, 3, 4}};
    // The point picks the face and the normal is that axis with its sign. The last two points are
    // 0.000009 off a face, just within the margin.
    const struct {
        const char *name;
        box *b;
        vec3 point;
        vec3 normal;
    } cases[] = {
        {"+x", &unit, {1, 0.5, 0}, {1, 0, 0}},
        {"-x", &unit, {-1, 0.2, 0.3}, {-1, 0, 0}},
        {"+y", &unit, {0.5, 1, 0}, {0, 1, 0}},
        {"-y", &unit, {0, -1, 0}, {0, -1, 0}},
        {"+z", &unit, {0.1, 0.2, 1}, {0, 0, 1}},
        {"-z", &unit, {0.1, 0.2, -1}, {0, 0, -1}},
        {"offset box +x", &offset, {12, -4, 3}, {1, 0, 0}},
        {"offset box -x", &offset, {8, -4, 3}, {-1, 0, 0}},
        {"offset box +y", &offset, {11, -2, 3}, {0, 1, 0}},
        {"offset box -y", &offset, {11, -8, 3}, {0, -1, 0}},
        {"offset box +z", &offset, {11, -4, 6}, {0, 0, 1}},
        {"offset box -z", &offset, {11, -4, -2}, {0, 0, -1}},
        // Edges and corners take the first face in the order +x, -x, +y, -y, +z, -z.
        {"corner (1, 1, 1)", &unit, {1, 1, 1}, {1, 0, 0}},
        {"corner (-1, -1, -1)", &unit, {-1, -1, -1}, {-1, 0, 0}},
        {"corner (-1, 1, 1)", &unit, {-1, 1, 1}, {-1, 0, 0}},
        {"edge +x/-y", &unit, {1, -1, 0}, {1, 0, 0}},
        {"edge -x/+z", &unit, {-1, 0, 1}, {-1, 0, 0}},
        {"edge +y/+z", &unit, {0, 1, 1}, {0, 1, 0}},
        {"edge -y/-z", &unit, {0, -1, -1}, {0, -1, 0}},
        {"edge +y/-z", &unit, {0.5, 1, -1}, {0, 1, 0}},
        // Within 0.00001 of a face still counts as on it.
        {"just outside +x", &unit, {1.000009, 0, 0}, {1, 0, 0}},
        {"just inside -z", &unit, {0.3, 0.2, -0.999991}, {0, 0, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const object o = make_object(OBJECT_BOX, c.b);
        vec3 n = {};
        EXPECT_EQ(stderr_of([&] { n = object_normal(o, c.point); }), "");
        expect_vec3_eq(n, c.normal);
    }
}

// A point on no face gets (1, 0, 0) as a fallback. That is also the true normal of the +x face, so
// the warning is the one thing that tells the two cases apart.
TEST(ObjectNormal, BoxPointOffEveryFaceWarns) {
    box unit = {{0, 0, 0}, {1, 1, 1}};
    const object o = make_object(OBJECT_BOX, &unit);
    // The margin applies on both sides of a face: 0.00002 is too far whether the point lies
    // outside or inside.
    const struct {
        const char *name;
        vec3 point;
    } cases[] = {
        {"beyond +x", {1.5, 0, 0}},
        {"0.00002 beyond +x", {1.00002, 0, 0}},
        {"0.00002 inside -z", {0.3, 0.2, -0.99998}},
        {"centre", {0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vec3 n = {};
        EXPECT_EQ(stderr_of([&] { n = object_normal(o, c.point); }),
                  "WARNING: Couldn't determine surface normal of box\n");
        expect_vec3_eq(n, {1, 0, 0});
    }
}

TEST(ObjectNormal, ByKind) {
    triangle ccw = {{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}};
    triangle cw = {{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}}};
    triangle twice = {{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}}};
    // The edges (100, 0, 0) and (0, -400, 300) have the cross product (0, -30000, -40000), of
    // length 50000, which scales to (0, -0.6, -0.8).
    triangle large = {{{0, 0, 0}, {100, 0, 0}, {0, -400, 300}}};
    quad square = {{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
    quad wall_x = {{{2, 0, 0}, {2, 1, 0}, {2, 1, 1}, {2, 0, 1}}};
    plane floor = {{0, 0, 0}, {0, 1, 0}};
    // The queried point (3, 5, -4) is not on this plane, and the stored normal is still expected:
    // for a plane the point plays no part.
    plane ceiling = {{0, 5, 0}, {0, 0, -1}};
    sphere s = {{1, 2, 3}, 2.0};
    // The normal is the offset from the centre divided by the radius: (1.2, -1.6, 0) / 2 = (0.6,
    // -0.8, 0).
    sphere origin_sphere = {{0, 0, 0}, 2.0};
    const struct {
        const char *name;
        object_type type;
        // Null in the csg row, so that kind has to be answered without reading the shape.
        void *shape;
        vec3 point;
        vec3 normal;
        bool rounds;
    } cases[] = {
        {"triangle, anticlockwise from +z", OBJECT_TRIANGLE, &ccw, {0.2, 0.3, 0}, {0, 0, 1}, false},
        {"triangle, clockwise from +z", OBJECT_TRIANGLE, &cw, {0.2, 0.3, 0}, {0, 0, -1}, false},
        {"triangle twice as large", OBJECT_TRIANGLE, &twice, {1, 1, 0}, {0, 0, 1}, false},
        {"large tilted triangle", OBJECT_TRIANGLE, &large, {10, -40, 30}, {0, -0.6, -0.8}, true},
        {"quad in z = 0", OBJECT_QUAD, &square, {0.5, 0.5, 0}, {0, 0, 1}, false},
        {"quad in x = 2", OBJECT_QUAD, &wall_x, {2, 0.5, 0.5}, {1, 0, 0}, false},
        {"plane", OBJECT_PLANE, &floor, {3, 0, -4}, {0, 1, 0}, false},
        {"plane, stored normal as given", OBJECT_PLANE, &ceiling, {3, 5, -4}, {0, 0, -1}, false},
        {"sphere top", OBJECT_SPHERE, &s, {1, 2, 5}, {0, 0, 1}, false},
        {"sphere side", OBJECT_SPHERE, &s, {1, 0, 3}, {0, -1, 0}, false},
        {"sphere, oblique", OBJECT_SPHERE, &origin_sphere, {1.2, -1.6, 0}, {0.6, -0.8, 0}, true},
        {"csg: zero", OBJECT_CSG, nullptr, {0, 0, 0}, {0, 0, 0}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const object o = make_object(c.type, c.shape);
        vec3 n = {};
        EXPECT_EQ(stderr_of([&] { n = object_normal(o, c.point); }), "");
        if (c.rounds) {
            expect_vec3_double_eq(n, c.normal);
        } else {
            expect_vec3_eq(n, c.normal);
        }
        // Whatever the size of the shape, the normal comes back with length 1, unlike the raw
        // polygon_normal. The zero vector of a combination is the exception, so callers must not
        // divide by its length.
        EXPECT_DOUBLE_EQ(vec3_dot(n, n), c.type == OBJECT_CSG ? 0.0 : 1.0);
    }
}

// An unknown kind is reported here, while the distance routine treats it as a silent miss.
TEST(ObjectNormal, InvalidKindWarnsAndGivesZero) {
    sphere s = {{0, 0, 0}, 1.0};
    const object_type types[] = {3, 7, 1000, -1, INT32_MIN};
    for (const object_type type : types) {
        SCOPED_TRACE(type);
        const object o = make_object(type, &s);
        // Starts away from zero, so the zero vector expected below must come from the call.
        vec3 n = {1, 1, 1};
        // On the sphere, where a real sphere would give (0, 0, 1), so ignoring the bad code would
        // show.
        const vec3 on_it = {0, 0, 1};
        EXPECT_EQ(stderr_of([&] { n = object_normal(o, on_it); }),
                  "WARNING: Invalid object type\n");
        expect_vec3_eq(n, {0, 0, 0});
    }
}

}  // namespace
