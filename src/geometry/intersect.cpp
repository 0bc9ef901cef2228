/*
 * Finds the distance at which a ray meets an object, and the surface normal there. The scene
 * search sends each object through a dispatcher on its type code, which hands the shape record to
 * a routine that derives the values the header's inline kernels take. Combinations call the
 * dispatcher again for both operands, so they can nest, but must not contain themselves. The
 * nearest distance is then turned into a point, and the point into a normal. A miss is a negative
 * number, so it has to be ruled out before distances are compared.
 */
#include "geometry/intersect.h"

#include <cmath>
#include <cstdio>

double object_intersect_sphere(const sphere &s, ray r) {
    return object_intersect_sphere_at(s.centre, s.radius * s.radius, r);
}

double object_intersect_box(const box &b, ray r) {
    return object_intersect_slabs(vec3_sub(b.centre, b.half_size), vec3_add(b.centre, b.half_size),
                                  r);
}

double object_intersect_triangle(const triangle &tri, ray r) {
    const vec3 *v = tri.vertices;
    return object_intersect_triangle_edges(v[0], vec3_sub(v[1], v[0]), vec3_sub(v[2], v[0]), r);
}

double object_intersect_quad(const quad &q, ray r) {
    // The normal need not be unit length: its scale cancels in the plane kernel's division, so t
    // is right as it stands.
    const double t = object_intersect_plane(polygon_normal(q.vertices), q.vertices[0], r);
    if (t == INTERSECT_MISS) {
        return INTERSECT_MISS;
    }
    return object_intersect_poly(q.vertices, 4, ray_point_at(r, t)) ? t : INTERSECT_MISS;
}

int object_intersect_poly(const vec3 *vertices, int count, vec3 point) {
    // The projected arrays below hold four entries, so a larger count must be cut before the loop
    // fills them.
    if (count > 4) {
        std::fputs("WARNING: object_intersect_poly called with vertex count > 4\n", stderr);
        count = 4;
    }
    // Must come before the normal is taken, which reads vertices[0] to vertices[2].
    if (count < 3) {
        return 0;
    }
    // Project onto the coordinate plane that drops the normal's largest component.
    const int drop = polygon_drop_axis(polygon_normal(vertices));
    auto project = [drop](vec3 p, double *a, double *b) {
        *a = drop == 0 ? p.y : p.x;
        *b = drop == 2 ? p.y : p.z;
    };
    double a[4], b[4], pa, pb;
    for (int i = 0; i < count; i++) {
        project(vertices[i], &a[i], &b[i]);
    }
    project(point, &pa, &pb);
    // Crossing number, starting with the closing edge; a vertex level with the point counts as
    // below it.
    int inside = 0;
    for (int i = 0, j = count - 1; i < count; j = i++) {
        // The first test also guarantees b[j] != b[i], so the division is never by zero. For the
        // square (0,0), (2,0), (2,2), (0,2) and the point (1,1), the left edge gives 1 < 0 and the
        // right edge 1 < 2: one toggle, so inside.
        if ((b[i] > pb) != (b[j] > pb) && pa < (a[j] - a[i]) * (pb - b[i]) / (b[j] - b[i]) + a[i]) {
            inside = !inside;
        }
    }
    return inside;
}

vec3 polygon_normal(const vec3 *vertices) {
    // Not normalized, and settled by the first three vertices alone; if they yield a zero vector,
    // the quad's plane test misses.
    return vec3_cross(vec3_sub(vertices[0], vertices[1]), vec3_sub(vertices[0], vertices[2]));
}

double object_intersect_csg(const csg &c, ray r) {
    const double tl = object_intersect(*c.left, r);
    const double tr = object_intersect(*c.right, r);
    const bool left_hit = tl != INTERSECT_MISS;
    const bool right_hit = tr != INTERSECT_MISS;
    switch (c.operation) {
        case 0:  // the farther of the two crossings
            if (!left_hit) {
                // When both operands miss, tr is itself INTERSECT_MISS, so this covers that case
                // too.
                return tr;
            }
            if (!right_hit) {
                return tl;
            }
            return tl >= tr ? tl : tr;
        case 1: {  // the right operand's far crossing, when it has one
            if (!left_hit) {
                return INTERSECT_MISS;
            }
            if (!right_hit) {
                return tl;
            }
            // Restart just past the right operand's near surface; the distance found from
            // there is added to that start's own distance from the given origin.
            const vec3 start = vec3_nudge(ray_point_at(r, tr), r.direction);
            // The direction is kept unchanged, so t2 is in the same units as tr and the two can be
            // added.
            const double t2 = object_intersect(*c.right, ray{start, r.direction});
            if (t2 == INTERSECT_MISS) {
                return tl;
            }
            return tr + VEC3_NUDGE_STEP + t2;
        }
        case 2:  // the nearer, only where both are met
            // Without this test a miss, being -1, would win the comparison below as the nearer
            // distance.
            if (!left_hit || !right_hit) {
                return INTERSECT_MISS;
            }
            return tl <= tr ? tl : tr;
        default:
            std::fputs("ERROR: Invalid CSG operation\n", stderr);
            return tl;
    }
}

double object_intersect(const object &o, ray r) {
    // The type code must agree with the record behind shape, since the casts below check nothing.
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_PLANE: {
            const plane &p = *static_cast<const plane *>(o.shape);
            return object_intersect_plane(p.normal, p.point, r);
        }
        case OBJECT_TRIANGLE:
            return object_intersect_triangle(*static_cast<const triangle *>(o.shape), r);
        case OBJECT_QUAD:
            return object_intersect_quad(*static_cast<const quad *>(o.shape), r);
        case OBJECT_BOX:
            return object_intersect_box(*static_cast<const box *>(o.shape), r);
        case OBJECT_SPHERE:
            return object_intersect_sphere(*static_cast<const sphere *>(o.shape), r);
        case OBJECT_CSG:
            return object_intersect_csg(*static_cast<const csg *>(o.shape), r);
        default:
            return INTERSECT_MISS;
    }
}

int scene_intersect(const object *objects, uint32_t count, ray r, hit *h) {
    double best = INTERSECT_MISS;
    const object *nearest = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        const double t = object_intersect(objects[i], r);
        if (t == INTERSECT_MISS) {
            continue;
        }
        // best starts at -1, which no hit is below, so the first hit needs its own test.
        if (best == INTERSECT_MISS || t < best) {
            best = t;
            nearest = &objects[i];
        }
    }
    if (nearest == nullptr) {
        return 0;
    }
    h->object = nearest;
    h->point = ray_point_at(r, best);
    // Needs h->point set first: box and sphere normals are worked out from it.
    h->normal = object_normal(*nearest, h->point);
    return 1;
}

static vec3 box_normal(const box &b, vec3 point) {
    const vec3 d = vec3_sub(point, b.centre);
    const vec3 s = b.half_size;
    // The first face within the tolerance wins, so edges and corners take the earlier face.
    if (std::fabs(d.x - s.x) < GEOMETRY_EPSILON) return {1, 0, 0};
    // With centre x 3 and half size 1, a point at x 2 gives d.x = -1 and a sum of 0, the low face.
    // Only the distance to each face's plane is tested, so the point must already lie on the box.
    if (std::fabs(d.x + s.x) < GEOMETRY_EPSILON) return {-1, 0, 0};
    if (std::fabs(d.y - s.y) < GEOMETRY_EPSILON) return {0, 1, 0};
    if (std::fabs(d.y + s.y) < GEOMETRY_EPSILON) return {0, -1, 0};
    if (std::fabs(d.z - s.z) < GEOMETRY_EPSILON) return {0, 0, 1};
    if (std::fabs(d.z + s.z) < GEOMETRY_EPSILON) return {0, 0, -1};
    std::fputs("WARNING: Couldn't determine surface normal of box\n", stderr);
    return {1, 0, 0};
}

vec3 object_normal(const object &o, vec3 point) {
    switch (static_cast<uint32_t>(o.type)) {
        case OBJECT_PLANE:
            // Returned as stored, so it is unit length only if the record's normal is.
            return static_cast<const plane *>(o.shape)->normal;
        case OBJECT_TRIANGLE:
            return vec3_normalize(polygon_normal(static_cast<const triangle *>(o.shape)->vertices));
        case OBJECT_QUAD:
            return vec3_normalize(polygon_normal(static_cast<const quad *>(o.shape)->vertices));
        case OBJECT_BOX:
            return box_normal(*static_cast<const box *>(o.shape), point);
        case OBJECT_SPHERE: {
            const sphere &s = *static_cast<const sphere *>(o.shape);
            return vec3_normalize(vec3_sub(point, s.centre));
        }
        case OBJECT_CSG:
            // No operand is consulted, so a combination gets a zero vector rather than a unit
            // normal.
            return {0, 0, 0};
        default:
            std::fputs("WARNING: Invalid object type\n", stderr);
            return {0, 0, 0};
    }
}
