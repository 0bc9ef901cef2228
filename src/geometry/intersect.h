// Distances from a ray to every kind of object, the nearest hit and surface normals.
// A distance is measured in units of the ray's direction from its origin; exactly -1 is a miss
// and no other negative value is returned. Everything here is reentrant and allocation-free.
#pragma once

#include <cmath>

#include "scene/scene.h"

constexpr double INTERSECT_MISS = -1.0;

// Nearest hit of a ray, filled by the search routines (scene_intersect here, the search
// structure's in geometry/accel.h); a caller's local value.
struct hit {
    const struct object *object;  // element of the scene's objects array
    vec3 point;
    vec3 normal;
};

// The triangle's band of near-parallel rays and its least visible distance, and the tolerance
// of the box face test: the same small distance as the secondary rays' nudge.
constexpr double GEOMETRY_EPSILON = 0.00001;

// The distance routines work on values prepared from the shape records (a box's corners, a
// sphere's squared radius, a triangle's edges). These kernels are the routines' whole
// arithmetic; the search structure calls them on values it prepares once, so both searches
// give the same distances to the bit.

// Plane of unit or any-length normal through point; met from either side; parallel rays miss,
// even one lying in the plane; t = 0 (the origin on the plane) is a hit.
inline double object_intersect_plane(vec3 normal, vec3 point, ray r) {
    const double denom = vec3_dot(normal, r.direction);
    if (denom == 0) {
        return INTERSECT_MISS;
    }
    const double t = vec3_dot(vec3_sub(point, r.origin), normal) / denom;
    // The negated test also turns a NaN distance into a miss.
    return t >= 0 ? t : INTERSECT_MISS;
}

// Sphere of squared radius radius2; r's direction must be unit length.
inline double object_intersect_sphere_at(vec3 centre, double radius2, ray r) {
    const vec3 l = vec3_sub(centre, r.origin);
    const double tca = vec3_dot(r.direction, l);
    // disc = tca^2 - (|L|^2 - r^2); a tangent ray (disc == 0) is a hit.
    const double disc = tca * tca - (vec3_dot(l, l) - radius2);
    if (disc < 0) {
        return INTERSECT_MISS;
    }
    const double root = std::sqrt(disc);
    const double t0 = tca - root;
    if (t0 > 0) {
        return t0;
    }
    // Near crossing not ahead: the origin is inside (or on) the sphere, so take the exit.
    const double t1 = tca + root;
    return t1 > 0 ? t1 : INTERSECT_MISS;
}

// Axis-aligned box from lo to hi, by slabs. A zero direction component divides to infinities
// of the right signs, which leave the axis without effect inside the slab and rule the box out
// outside it.
inline double object_intersect_slabs(vec3 lo, vec3 hi, ray r) {
    const double lo_axis[3] = {lo.x, lo.y, lo.z};
    const double hi_axis[3] = {hi.x, hi.y, hi.z};
    const double o[3] = {r.origin.x, r.origin.y, r.origin.z};
    const double d[3] = {r.direction.x, r.direction.y, r.direction.z};
    double tnear = 0;
    double tfar = 0;
    for (int axis = 0; axis < 3; axis++) {
        const double t1 = (lo_axis[axis] - o[axis]) / d[axis];
        const double t2 = (hi_axis[axis] - o[axis]) / d[axis];
        const double near = t1 < t2 ? t1 : t2;
        const double far = t1 < t2 ? t2 : t1;
        if (axis == 0 || near > tnear) {
            tnear = near;
        }
        if (axis == 0 || far < tfar) {
            tfar = far;
        }
    }
    if (!(tfar >= 0 && tfar >= tnear)) {
        return INTERSECT_MISS;
    }
    // Behind the entry the origin is inside the box: the ray leaves it at tfar.
    return tnear >= 0 ? tnear : tfar;
}

// Triangle V0, V0 + e1, V0 + e2 (e1 = V1 - V0, e2 = V2 - V0), met from either side.
inline double object_intersect_triangle_edges(vec3 v0, vec3 e1, vec3 e2, ray r) {
    const vec3 p = vec3_cross(r.direction, e1);
    const double det = vec3_dot(e2, p);
    // Parallel or nearly so.
    if (det > -GEOMETRY_EPSILON && det < GEOMETRY_EPSILON) {
        return INTERSECT_MISS;
    }
    const double inv = 1.0 / det;
    const vec3 t_vec = vec3_sub(r.origin, v0);
    // u weighs V2 and v weighs V1; edges and vertices count as inside.
    const double u = vec3_dot(t_vec, p) * inv;
    if (u < 0 || u > 1) {
        return INTERSECT_MISS;
    }
    const vec3 q = vec3_cross(t_vec, e2);
    const double v = vec3_dot(r.direction, q) * inv;
    if (v < 0 || u + v > 1) {
        return INTERSECT_MISS;
    }
    // A triangle closer than the epsilon is not seen: the guard against the ray's own surface.
    const double t = vec3_dot(e1, q) * inv;
    return t > GEOMETRY_EPSILON ? t : INTERSECT_MISS;
}

// The routines on the shape records.
double object_intersect_sphere(const sphere &s, ray r);  // r's direction must be unit length
double object_intersect_box(const box &b, ray r);
double object_intersect_triangle(const triangle &tri, ray r);
double object_intersect_quad(const quad &q, ray r);

// 1 when point, lying in the polygon's plane, is inside the polygon of count vertices, else 0.
// A count above 4 is reported and only the first four vertices are used.
int object_intersect_poly(const vec3 *vertices, int count, vec3 point);

// (V0 - V1) x (V0 - V2): faces the side from which V0, V1, V2 run counter-clockwise.
vec3 polygon_normal(const vec3 *vertices);

// The axis (0 x, 1 y, 2 z) of the normal's largest magnitude, the earlier axis on a tie: the
// one object_intersect_poly projects away, so that no orientation collapses the polygon.
inline int polygon_drop_axis(vec3 normal) {
    const double nx = std::fabs(normal.x), ny = std::fabs(normal.y), nz = std::fabs(normal.z);
    return (nx >= ny && nx >= nz) ? 0 : (ny >= nz ? 1 : 2);
}

// The combination of two operands under code 0, 1 or 2; any other code writes an ERROR line
// at every test and gives the left operand's distance.
double object_intersect_csg(const csg &c, ray r);

// Distance to any object by its kind; codes naming no kind miss silently.
double object_intersect(const object &o, ray r);

// Nearest of count objects along r by a linear scan: the first in the array wins a tie.
// Fills *h and returns 1 on a hit; returns 0 and leaves *h untouched on a miss.
int scene_intersect(const object *objects, uint32_t count, ray r, hit *h);

// The object's own outward (or winding-given) normal at a point on it.
vec3 object_normal(const object &o, vec3 point);
