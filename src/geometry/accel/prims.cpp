#include "geometry/accel/prims.h"

// Widens b to hold p. A NaN coordinate makes the planes of its axis NaN for good (std::min
// and std::max keep their first operand against a NaN), so that accel_object_bounds finds the
// box not finite: "Unbounded objects" in accel.h.
static void accel_bounds_add(accel_bounds *b, vec3 p) {
    const double c[3] = {p.x, p.y, p.z};
    for (int axis = 0; axis < 3; axis++) {
        b->lo[axis] = std::isnan(c[axis]) ? c[axis] : std::min(b->lo[axis], c[axis]);
        b->hi[axis] = std::isnan(c[axis]) ? c[axis] : std::max(b->hi[axis], c[axis]);
    }
}

// The quad routine intersects the plane through V0 with the computed polygon_normal and then
// tests the point projected along the normal's largest axis. A hit's coordinate on that axis
// is the plane's value over the projected polygon, which lies between its values at the
// projected vertices: add those plane points (a vertex off the plane has its own elsewhere).
// Serves "Unbounded objects" in accel.h.
static void accel_quad_bounds(const quad &q, accel_bounds *b) {
    for (const vec3 &v : q.vertices) {
        accel_bounds_add(b, v);
    }
    const vec3 n = polygon_normal(q.vertices);
    const int drop = polygon_drop_axis(n);
    const int a = drop == 0 ? 1 : 0;
    const int c = drop == 2 ? 1 : 2;
    const double nd = accel_axis(n, drop);
    if (nd == 0) {
        return;  // no plane: the quad is never hit
    }
    const vec3 v0 = q.vertices[0];
    for (int i = 1; i < 4; i++) {
        const vec3 v = q.vertices[i];
        const double along =
            accel_axis(v0, drop) - (accel_axis(n, a) * (accel_axis(v, a) - accel_axis(v0, a)) +
                                    accel_axis(n, c) * (accel_axis(v, c) - accel_axis(v0, c))) /
                                       nd;
        vec3 p = v;
        (drop == 0 ? p.x : (drop == 1 ? p.y : p.z)) = along;
        accel_bounds_add(b, p);
    }
}

// Serves "Unbounded objects" in accel.h: which objects the tree may hold, and their boxes.
bool accel_object_bounds(const object &o, accel_bounds *b) {
    *b = accel_bounds_empty();
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_SPHERE: {
            const sphere &s = *static_cast<const sphere *>(o.shape);
            const double r = std::fabs(s.radius);
            accel_bounds_add(b, vec3_sub(s.centre, {r, r, r}));
            accel_bounds_add(b, vec3_add(s.centre, {r, r, r}));
            break;
        }
        case OBJECT_BOX: {
            // The same corners as the box routine's slabs; a negative half size swaps them.
            const box &x = *static_cast<const box *>(o.shape);
            accel_bounds_add(b, vec3_add(x.centre, x.half_size));
            accel_bounds_add(b, vec3_sub(x.centre, x.half_size));
            break;
        }
        case OBJECT_TRIANGLE: {
            const triangle &t = *static_cast<const triangle *>(o.shape);
            const vec3 e1 = vec3_sub(t.vertices[1], t.vertices[0]);
            const vec3 e2 = vec3_sub(t.vertices[2], t.vertices[0]);
            const double product = std::sqrt(vec3_dot(e1, e1)) * std::sqrt(vec3_dot(e2, e2));
            if (!(product <= ACCEL_TRIANGLE_EDGE_PRODUCT_LIMIT)) {
                return false;
            }
            for (const vec3 &v : t.vertices) {
                accel_bounds_add(b, v);
            }
            break;
        }
        case OBJECT_QUAD:
            accel_quad_bounds(*static_cast<const quad *>(o.shape), b);
            break;
        default:
            return false;  // planes, CSG objects and codes naming no kind
    }
    for (int axis = 0; axis < 3; axis++) {
        // Also false for a NaN coordinate.
        if (!(std::fabs(b->lo[axis]) <= ACCEL_COORDINATE_LIMIT &&
              std::fabs(b->hi[axis]) <= ACCEL_COORDINATE_LIMIT)) {
            return false;
        }
    }
    return true;
}

scene_accel_prim accel_prim_make(const object &o, uint32_t index) {
    scene_accel_prim p = {};
    p.index = index;
    p.type = o.type;
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_SPHERE: {
            const sphere &x = *static_cast<const sphere *>(o.shape);
            p.sphere.centre = x.centre;
            p.sphere.radius2 = x.radius * x.radius;
            break;
        }
        case OBJECT_BOX: {
            const box &x = *static_cast<const box *>(o.shape);
            p.box.lo = vec3_sub(x.centre, x.half_size);
            p.box.hi = vec3_add(x.centre, x.half_size);
            break;
        }
        case OBJECT_TRIANGLE: {
            const triangle &x = *static_cast<const triangle *>(o.shape);
            p.triangle.v0 = x.vertices[0];
            p.triangle.e1 = vec3_sub(x.vertices[1], x.vertices[0]);
            p.triangle.e2 = vec3_sub(x.vertices[2], x.vertices[0]);
            break;
        }
        case OBJECT_PLANE: {
            const plane &x = *static_cast<const plane *>(o.shape);
            p.plane.normal = x.normal;
            p.plane.point = x.point;
            break;
        }
        default:
            break;
    }
    return p;
}
