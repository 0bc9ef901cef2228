#include "geometry/intersect.h"

#include <cmath>
#include <cstdio>

// The triangle's band of near-parallel rays and its least visible distance, and the tolerance
// of the box face test: the same small distance as the secondary rays' nudge.
constexpr double GEOMETRY_EPSILON = 0.00001;

double object_intersect_plane(vec3 normal, vec3 point, ray r) {
    // Parallel rays miss, even one lying in the plane; either side of the plane is met.
    const double denom = vec3_dot(normal, r.direction);
    if (denom == 0) {
        return INTERSECT_MISS;
    }
    const double t = vec3_dot(vec3_sub(point, r.origin), normal) / denom;
    // t = 0 (origin on the plane) is a hit; the negated test also turns NaN into a miss.
    if (!(t >= 0)) {
        return INTERSECT_MISS;
    }
    return t;
}

double object_intersect_sphere(const sphere &s, ray r) {
    const vec3 l = vec3_sub(s.centre, r.origin);
    const double tca = vec3_dot(r.direction, l);
    // disc = tca^2 - (|L|^2 - r^2); a tangent ray (disc == 0) is a hit.
    const double disc = tca * tca - (vec3_dot(l, l) - s.radius * s.radius);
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
    if (t1 > 0) {
        return t1;
    }
    return INTERSECT_MISS;
}

double object_intersect_box(const box &b, ray r) {
    const vec3 hi = vec3_add(b.centre, b.half_size);
    const vec3 lo = vec3_sub(b.centre, b.half_size);
    // Slabs: a zero direction component divides to infinities of the right signs, which leave
    // the axis without effect inside the slab and rule the box out outside it.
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

double object_intersect_triangle(const triangle &tri, ray r) {
    const vec3 a = vec3_sub(tri.vertices[1], tri.vertices[0]);
    const vec3 b = vec3_sub(tri.vertices[2], tri.vertices[0]);
    const vec3 p = vec3_cross(r.direction, a);
    const double det = vec3_dot(b, p);
    // Parallel or nearly so; triangles are met from either side.
    if (det > -GEOMETRY_EPSILON && det < GEOMETRY_EPSILON) {
        return INTERSECT_MISS;
    }
    const double inv = 1.0 / det;
    const vec3 t_vec = vec3_sub(r.origin, tri.vertices[0]);
    // u weighs V2 and v weighs V1; edges and vertices count as inside.
    const double u = vec3_dot(t_vec, p) * inv;
    if (u < 0 || u > 1) {
        return INTERSECT_MISS;
    }
    const vec3 q = vec3_cross(t_vec, b);
    const double v = vec3_dot(r.direction, q) * inv;
    if (v < 0 || u + v > 1) {
        return INTERSECT_MISS;
    }
    // A triangle closer than the epsilon is not seen: the guard against the ray's own surface.
    const double t = vec3_dot(a, q) * inv;
    return t > GEOMETRY_EPSILON ? t : INTERSECT_MISS;
}

double object_intersect_quad(const quad &q, ray r) {
    const double t = object_intersect_plane(polygon_normal(q.vertices), q.vertices[0], r);
    if (t == INTERSECT_MISS) {
        return INTERSECT_MISS;
    }
    return object_intersect_poly(q.vertices, 4, ray_point_at(r, t)) ? t : INTERSECT_MISS;
}

int object_intersect_poly(const vec3 *vertices, int count, vec3 point) {
    if (count > 4) {
        std::fputs("WARNING: object_intersect_poly called with vertex count > 4\n", stderr);
        count = 4;
    }
    if (count < 3) {
        return 0;
    }
    // Project onto the coordinate plane that drops the normal's largest component, so that no
    // orientation collapses the polygon to a segment.
    const vec3 n = polygon_normal(vertices);
    const double nx = std::fabs(n.x), ny = std::fabs(n.y), nz = std::fabs(n.z);
    const int drop = (nx >= ny && nx >= nz) ? 0 : (ny >= nz ? 1 : 2);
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
        if ((b[i] > pb) != (b[j] > pb) && pa < (a[j] - a[i]) * (pb - b[i]) / (b[j] - b[i]) + a[i]) {
            inside = !inside;
        }
    }
    return inside;
}

vec3 polygon_normal(const vec3 *vertices) {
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
            const double t2 = object_intersect(*c.right, ray{start, r.direction});
            if (t2 == INTERSECT_MISS) {
                return tl;
            }
            return tr + VEC3_NUDGE_STEP + t2;
        }
        case 2:  // the nearer, only where both are met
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
    h->normal = object_normal(*nearest, h->point);
    return 1;
}

static vec3 box_normal(const box &b, vec3 point) {
    const vec3 d = vec3_sub(point, b.centre);
    const vec3 s = b.half_size;
    // The first face within the tolerance wins, so edges and corners take the earlier face.
    if (std::fabs(d.x - s.x) < GEOMETRY_EPSILON) return {1, 0, 0};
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
            return {0, 0, 0};
        default:
            std::fputs("WARNING: Invalid object type\n", stderr);
            return {0, 0, 0};
    }
}
