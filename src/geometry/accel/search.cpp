// The walks through the tree and the grids, and the public searches over them.
#include <bit>
#include <cstdint>
#include <limits>

#include "geometry/accel.h"
#include "geometry/accel/kernels.h"
#include "geometry/accel/layout.h"
#include "geometry/accel/prims.h"
#include "geometry/intersect.h"

// A child postponed by the nearest-hit search: an inner node (count 0) or a leaf.
struct accel_stack_entry {
    uint32_t child;
    uint32_t count;
    float enter;
};

// The nearest-hit walk from node: the children met, nearest entry first, each within the
// running limit; never stops early (false).
template <typename Path>
static bool accel_tree_walk(const scene_accel *a, const object *objects, const ray &r,
                            const typename Path::prepared &q, uint32_t node,
                            accel_nearest *result) {
    accel_nearest s = *result;
    accel_stack_entry stack[ACCEL_STACK_SIZE];
    int top = 0;
    for (;;) {
        const scene_accel_node &n = a->nodes[node];
        float enter[4];
        unsigned mask = Path::boxes(n, q, s.limit(), enter);
        // The children met, nearest entry first.
        int order[4];
        int met = 0;
        for (; mask != 0; mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            int at = met++;
            while (at > 0 && enter[order[at - 1]] > enter[k]) {
                order[at] = order[at - 1];
                at--;
            }
            order[at] = k;
        }
        // The farther ones wait on the stack, the nearest of them on top; a nearest leaf is
        // tested at once and a nearest inner node is visited next.
        for (int i = met - 1; i >= 1; i--) {
            const int k = order[i];
            stack[top++] = {n.child[k], n.count[k], enter[k]};
        }
        if (met > 0) {
            const int k = order[0];
            if (n.count[k] == 0) {
                node = n.child[k];
                continue;
            }
            accel_leaf_walk<Path::width>(a, objects, r, n.child[k], &s);
        }
        // Next: the nearest postponed child that may still hold a hit. Boxes entered beyond
        // the best distance cannot hold a nearer hit; one entered exactly at it may hold an
        // equal one of a lower index, so it is still visited.
        node = ACCEL_NONE;
        while (top > 0) {
            const accel_stack_entry e = stack[--top];
            if (s.best.index != ACCEL_NONE && e.enter > s.best.t) {
                continue;
            }
            if (e.count == 0) {
                node = e.child;
                break;
            }
            accel_leaf_walk<Path::width>(a, objects, r, e.child, &s);
        }
        if (node == ACCEL_NONE) {
            break;
        }
    }
    *result = s;
    return false;
}

// The shadow walk from node: the children met in any order, until the first object met.
template <typename Path>
static bool accel_tree_walk(const scene_accel *a, const object *objects, const ray &r,
                            const typename Path::prepared &q, uint32_t node, accel_any *s) {
    uint32_t stack[ACCEL_STACK_SIZE];
    int top = 0;
    stack[top++] = node;
    while (top > 0) {
        const scene_accel_node &n = a->nodes[stack[--top]];
        float enter[4];
        for (unsigned mask = Path::boxes(n, q, s->limit(), enter); mask != 0; mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            if (n.count[k] > 0) {
                if (accel_leaf_walk<Path::width>(a, objects, r, n.child[k], s)) {
                    return true;
                }
            } else {
                stack[top++] = n.child[k];
            }
        }
    }
    return false;
}

// The cell of the projection (pu, pv), or ACCEL_NONE when the projection lies outside every
// entry's span or the cell lists nothing, so that nothing bounded can be met.
static inline uint32_t accel_grid_find(const scene_accel_grid &g, double pu, double pv) {
    if (!(pu >= g.low_u && pu <= g.high_u && pv >= g.low_v && pv <= g.high_v)) {
        return ACCEL_NONE;
    }
    const uint32_t cell = accel_grid_cell(pv, g.low_v, g.scale_v, g.cells_v) * g.cells_u +
                          accel_grid_cell(pu, g.low_u, g.scale_u, g.cells_u);
    return g.first[cell] != g.first[cell + 1] ? cell : ACCEL_NONE;
}

// Either search through one cell of a grid: the boxes listed there with the tree's own box
// test (within the search's limit), the leaves met, and the subtrees met by the tree's own
// walk from there; true when the search may stop.
template <typename Path, typename Search>
static inline bool accel_grid_walk(const scene_accel *a, const object *objects, const ray &r,
                                   const scene_accel_direction &d, double pad,
                                   const scene_accel_grid &g, uint32_t cell, Search *s) {
    accel_ray ray_q;
    accel_ray_setup(r, d, pad, &ray_q);
    const typename Path::prepared q = Path::prepare(ray_q);
    for (uint32_t i = g.first[cell]; i < g.first[cell + 1]; i++) {
        const scene_accel_node &group = g.groups[i];
        float enter[4];
        for (unsigned mask = Path::boxes(group, q, s->limit(), enter); mask != 0;
             mask &= mask - 1) {
            const int k = __builtin_ctz(mask);
            if (group.count[k] > 0 ? accel_leaf_walk<Path::width>(a, objects, r, group.child[k], s)
                                   : accel_tree_walk<Path>(a, objects, r, q, group.child[k], s)) {
                return true;
            }
        }
    }
    return false;
}

// The shadow search through the grid of d, in the cell of the ray's origin; false at once
// when the origin's projection lies outside every entry's. Serves "Grids along a light" in
// accel.h.
template <typename Path>
static bool accel_grid_any(const scene_accel *a, const object *objects, const ray &r,
                           const scene_accel_direction &d, double pad) {
    const scene_accel_grid &g = *d.grid;
    const uint32_t cell = accel_grid_find(g, vec3_dot(r.origin, g.u), vec3_dot(r.origin, g.v));
    if (cell == ACCEL_NONE) {
        return false;
    }
    accel_any s;
    return accel_grid_walk<Path>(a, objects, r, d, pad, g, cell, &s);
}

// Whether two points are the same bit for bit (so -0 and 0 differ, as they may in a ray).
static inline bool accel_same_point(vec3 p, vec3 q) {
    return std::bit_cast<uint64_t>(p.x) == std::bit_cast<uint64_t>(q.x) &&
           std::bit_cast<uint64_t>(p.y) == std::bit_cast<uint64_t>(q.y) &&
           std::bit_cast<uint64_t>(p.z) == std::bit_cast<uint64_t>(q.z);
}

// The nearest-hit search through the grid from the ray's origin, for a ray whose direction
// has the positive depth along the grid's w given, in the ray's cell; nothing when the ray's
// projection lies outside every entry's. Serves "A grid from an origin" in accel.h.
template <typename Path>
static void accel_grid_nearest(const scene_accel *a, const object *objects, const ray &r,
                               const scene_accel_direction &d, double pad, double depth,
                               accel_nearest *result) {
    const scene_accel_grid &g = *a->from;
    const uint32_t cell =
        accel_grid_find(g, vec3_dot(r.direction, g.u) / depth, vec3_dot(r.direction, g.v) / depth);
    if (cell == ACCEL_NONE) {
        return;
    }
    accel_nearest s = *result;
    accel_grid_walk<Path>(a, objects, r, d, pad, g, cell, &s);
    *result = s;
}

// The leaf at units[first] for the lanes of the group whose bits are set in lanes, each into its
// own s[lane]: in AVX2 the rays in lanes, else each lane's own leaf walk.
// Serves "Rays in groups" in accel.h.
template <typename Path>
static inline void accel_group_leaf(const scene_accel *a, const object *objects, const ray *rays,
                                    const accel_group_lanes &l, uint32_t first, unsigned lanes,
                                    accel_nearest *s) {
#if defined(ACCEL_HAVE_AVX2)
    if constexpr (Path::width == 4) {
        accel_avx2_group_leaf(a, objects, rays, l, first, lanes, s);
        return;
    }
#endif
    (void)l;
    for (unsigned m = lanes; m != 0; m &= m - 1) {
        const int j = __builtin_ctz(m);
        accel_leaf_walk<Path::width>(a, objects, rays[j], first, &s[j]);
    }
}

// accel_grid_walk of the nearest-hit search for each lane whose bit is set in lanes, all in one
// cell: every lane's box tests of a group with its own limit, then the group's leaves and
// subtrees in the group's order, so each lane's tests run in its single search's order.
// Serves "Rays in groups" in accel.h.
template <typename Path>
static void accel_group_cell(const scene_accel *a, const object *objects, const ray *rays,
                             const accel_group_lanes &l, const typename Path::prepared *q,
                             const scene_accel_grid &g, uint32_t cell, unsigned lanes,
                             accel_nearest *s) {
    for (uint32_t i = g.first[cell]; i < g.first[cell + 1]; i++) {
        const scene_accel_node &group = g.groups[i];
        unsigned met[4] = {0, 0, 0, 0};  // per box, the lanes that may meet it
        for (unsigned m = lanes; m != 0; m &= m - 1) {
            const int j = __builtin_ctz(m);
            float enter[4];
            for (unsigned box = Path::boxes(group, q[j], s[j].limit(), enter); box != 0;
                 box &= box - 1) {
                met[__builtin_ctz(box)] |= 1u << j;
            }
        }
        for (int k = 0; k < 4; k++) {
            if (met[k] == 0) {
                continue;
            }
            if (group.count[k] > 0) {
                accel_group_leaf<Path>(a, objects, rays, l, group.child[k], met[k], s);
                continue;
            }
            for (unsigned m = met[k]; m != 0; m &= m - 1) {
                const int j = __builtin_ctz(m);
                accel_tree_walk<Path>(a, objects, rays[j], q[j], group.child[k], &s[j]);
            }
        }
    }
}

int scene_accel_intersect(const scene_accel *a, const object *objects, const ray &r, hit *h) {
    if (a->hooks != nullptr) {
        return a->hooks->intersect(a->hooks->context, a, objects, r, h);
    }
    return scene_accel_search_nearest(a, objects, r, h);
}

int scene_accel_occluded(const scene_accel *a, const object *objects, const ray &r) {
    if (a->hooks != nullptr) {
        return a->hooks->occluded(a->hooks->context, a, objects, r);
    }
    return scene_accel_search_any(a, objects, r);
}

int scene_accel_occluded_along(const scene_accel *a, const object *objects, const ray &r,
                               const scene_accel_direction &d) {
    if (a->hooks != nullptr) {
        return a->hooks->occluded(a->hooks->context, a, objects, r);
    }
    return scene_accel_search_any_along(a, objects, r, d);
}

int scene_accel_occluded_light(const scene_accel *a, const object *objects, const ray &r,
                               uint32_t light) {
    return light < a->light_count ? scene_accel_occluded_along(a, objects, r, a->lights[light])
                                  : scene_accel_occluded(a, objects, r);
}

// How the nearest-hit search ends from its best among the bounded objects: the unbounded
// objects in array order, then the winner's point and normal, which may write messages. The
// one ending of scene_accel_search_nearest and of a group's lanes ("Rays in groups" in
// accel.h).
[[gnu::always_inline]] static inline int accel_nearest_finish(const scene_accel *a,
                                                              const object *objects, const ray &r,
                                                              accel_nearest *s, hit *h) {
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        const scene_accel_prim &p = a->unbounded[k];
        s->take(accel_prim_intersect(p, objects, r), p.index);
    }
    if (s->best.index == ACCEL_NONE) {
        return 0;
    }
    const object &nearest = objects[s->best.index];
    h->object = &nearest;
    h->point = ray_point_at(r, s->best.t);
    if (s->best.triangle != nullptr) {
        // object_normal's operations on the triangle's vertices, which the leaf holds bit for
        // bit: the object and its shape are not read, which in a large scene is two misses.
        // Serves "The winner's normal" in accel.h.
        const scene_accel_unit &u = *s->best.triangle;
        const scene_accel_unit *table = &u + u.triangle.table;
        const vec3 v[3] = {accel_leaf_vertex(table, u.triangle.vertex[0]),
                           accel_leaf_vertex(table, u.triangle.vertex[1]),
                           accel_leaf_vertex(table, u.triangle.vertex[2])};
        h->normal = vec3_normalize(polygon_normal(v));
    } else {
        h->normal = object_normal(nearest, h->point);
    }
    return 1;
}

// Serves "Rays outside the fast path" in accel.h: a ray without a pad goes to the linear scan.
int scene_accel_search_nearest(const scene_accel *a, const object *objects, const ray &r, hit *h) {
    const scene_accel_direction d = accel_direction_prepare(r.direction);
    const double pad = accel_ray_pad(a, r, d);
    if (pad == 0) {
        return scene_intersect(objects, a->object_count, r, h);
    }
    accel_nearest s = {.best = {.t = INTERSECT_MISS,
                                .index = ACCEL_NONE,
                                .limit = std::numeric_limits<float>::infinity(),
                                .triangle = nullptr}};
    // A ray from the grid's origin has the pad the grid was built with. The depth is written
    // in the test and again for the search; the compiler forms it once (a select forming it
    // ahead of the test was 1 % slower).
    const scene_accel_grid *from = a->from;
    if (from != nullptr && accel_same_point(r.origin, from->origin) &&
        vec3_dot(r.direction, from->w) > 0) {
        const double depth = vec3_dot(r.direction, from->w);
        accel_on_path(a->path, [&](auto path) {
            accel_grid_nearest<decltype(path)>(a, objects, r, d, pad, depth, &s);
        });
    } else if (a->nodes != nullptr && !accel_ray_clear(a, r, pad)) {
        accel_ray q;
        accel_ray_setup(r, d, pad, &q);
        accel_on_path(a->path, [&](auto path) {
            using Path = decltype(path);
            accel_tree_walk<Path>(a, objects, r, Path::prepare(q), 0, &s);
        });
    }
    return accel_nearest_finish(a, objects, r, &s, h);
}

// Every ray of the group left whole to scene_accel_intersect_finish.
static void accel_group_leave(uint32_t count, scene_accel_group *g) {
    for (uint32_t j = 0; j < count; j++) {
        g->lanes[j].searched = false;
    }
}

void scene_accel_intersect_group(const scene_accel *a, const object *objects, const ray *rays,
                                 uint32_t count, scene_accel_group *g) {
    if (a->hooks != nullptr) {
        accel_group_leave(count, g);
        return;
    }
    scene_accel_search_nearest_group(a, objects, rays, count, g);
}

// Serves "Rays in groups" in accel.h: a full group whose rays all take the grid from an origin
// into one cell goes through it lane by lane; any other group is left ray by ray to the
// finish. Writes no messages.
void scene_accel_search_nearest_group(const scene_accel *a, const object *objects, const ray *rays,
                                      uint32_t count, scene_accel_group *g) {
    const scene_accel_grid *from = a->from;
    bool together = count == ACCEL_GROUP && from != nullptr;
    for (uint32_t j = 0; together && j < ACCEL_GROUP; j++) {
        together = accel_same_point(rays[j].origin, from->origin);
    }
    // Every ray of the group starts at the grid's origin, so each one's pad (accel_ray_pad) is
    // this one where its direction is of unit length.
    const double pad = together ? accel_origin_pad(a, from->origin) : 0;
    together = together && pad != 0;
    uint32_t cell = ACCEL_NONE;
    unsigned lanes = 0;  // the rays whose projection falls in a cell
    for (uint32_t j = 0; together && j < ACCEL_GROUP; j++) {
        const ray &r = rays[j];
        // The unit test of the direction's preparation here; the rest of it only where the
        // boxes are tested.
        const double depth = vec3_dot(r.direction, from->w);
        together = accel_unit_length(r.direction) && depth > 0;
        if (!together) {
            break;
        }
        const uint32_t c = accel_grid_find(*from, vec3_dot(r.direction, from->u) / depth,
                                           vec3_dot(r.direction, from->v) / depth);
        if (c == ACCEL_NONE) {
            continue;
        }
        together = cell == ACCEL_NONE || c == cell;
        cell = c;
        lanes |= 1u << j;
    }
    if (!together) {
        accel_group_leave(count, g);
        return;
    }
    accel_nearest s[ACCEL_GROUP];
    for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
        s[j] = {.best = {.t = INTERSECT_MISS,
                         .index = ACCEL_NONE,
                         .limit = std::numeric_limits<float>::infinity(),
                         .triangle = nullptr}};
    }
    if (lanes != 0) {
        accel_group_lanes l;
        for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
            const vec3 o = rays[j].origin;
            const vec3 dir = rays[j].direction;
            l.origin[0][j] = o.x;
            l.origin[1][j] = o.y;
            l.origin[2][j] = o.z;
            l.direction[0][j] = dir.x;
            l.direction[1][j] = dir.y;
            l.direction[2][j] = dir.z;
        }
        accel_on_path(a->path, [&](auto path) {
            using Path = decltype(path);
            typename Path::prepared q[ACCEL_GROUP];
            for (unsigned m = lanes; m != 0; m &= m - 1) {
                const int j = __builtin_ctz(m);
                accel_ray ray_q;
                accel_ray_setup(rays[j], accel_direction_prepare(rays[j].direction), pad, &ray_q);
                q[j] = Path::prepare(ray_q);
            }
            accel_group_cell<Path>(a, objects, rays, l, q, *from, cell, lanes, s);
        });
    }
    for (uint32_t j = 0; j < ACCEL_GROUP; j++) {
        g->lanes[j] = {.searched = true,
                       .t = s[j].best.t,
                       .index = s[j].best.index,
                       .triangle = s[j].best.triangle};
    }
}

// Serves "Rays in groups" in accel.h: a searched lane's best taken on by the single search's
// own ending.
int scene_accel_intersect_finish(const scene_accel *a, const object *objects,
                                 const scene_accel_group &g, uint32_t i, const ray &r, hit *h) {
    const scene_accel_lane &lane = g.lanes[i];
    if (!lane.searched) {
        return scene_accel_intersect(a, objects, r, h);
    }
    accel_nearest s = {.best = {.t = lane.t,
                                .index = lane.index,
                                .limit = lane.index == ACCEL_NONE
                                             ? std::numeric_limits<float>::infinity()
                                             : accel_round_up_distance(lane.t),
                                .triangle = lane.triangle}};
    return accel_nearest_finish(a, objects, r, &s, h);
}

// Serves "Rays outside the fast path" in accel.h: a ray without a pad tests every leaf.
int scene_accel_search_any_along(const scene_accel *a, const object *objects, const ray &r,
                                 const scene_accel_direction &d) {
    int blocked = 0;
    for (uint32_t k = 0; k < a->unbounded_count; k++) {
        if (accel_prim_intersect(a->unbounded[k], objects, r) != INTERSECT_MISS) {
            blocked = 1;
        }
    }
    if (blocked || a->nodes == nullptr) {
        return blocked;
    }
    accel_any s;
    const double pad = accel_ray_pad(a, r, d);
    if (pad == 0) {
        // Every leaf in turn.
        for (uint32_t i = 0; i < a->node_count; i++) {
            for (int k = 0; k < 4; k++) {
                if (a->nodes[i].count[k] > 0 &&
                    accel_leaf_walk<1>(a, objects, r, a->nodes[i].child[k], &s)) {
                    return 1;
                }
            }
        }
        return 0;
    }
    // A grid rules out more rays than the bounding sphere, and as cheaply.
    if (d.grid != nullptr && pad <= d.grid->pad) {
        return accel_on_path(
                   a->path,
                   [&](auto path) { return accel_grid_any<decltype(path)>(a, objects, r, d, pad); })
                   ? 1
                   : 0;
    }
    if (accel_ray_clear(a, r, pad)) {
        return 0;
    }
    accel_ray q;
    accel_ray_setup(r, d, pad, &q);
    return accel_on_path(a->path,
                         [&](auto path) {
                             using Path = decltype(path);
                             return accel_tree_walk<Path>(a, objects, r, Path::prepare(q), 0, &s);
                         })
               ? 1
               : 0;
}

int scene_accel_search_any(const scene_accel *a, const object *objects, const ray &r) {
    return scene_accel_search_any_along(a, objects, r, accel_direction_prepare(r.direction));
}

scene_accel_sizes scene_accel_get_sizes(const scene_accel *a) {
    return {.objects = a->object_count,
            .unbounded = a->unbounded_count,
            .nodes = a->node_count,
            .units = a->unit_count,
            .lights = a->light_count};
}

const scene_accel_hooks *scene_accel_set_hooks(scene_accel *a, const scene_accel_hooks *hooks) {
    const scene_accel_hooks *replaced = a->hooks;
    a->hooks = hooks;
    return replaced;
}
