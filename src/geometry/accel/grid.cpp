// The grids that take the place of the tree's upper levels: one along each light's direction
// for the shadow searches, one from the camera's position for the primary rays (see "Grids
// along a light" and "A grid from an origin" in accel.h).
#include "geometry/accel/grid.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "geometry/accel.h"
#include "geometry/accel/layout.h"

// An entry of a grid, a leaf or a subtree: its box as its parent holds it, and the box's
// projection on the grid's plane.
struct accel_grid_entry {
    float planes[6];
    uint32_t child;
    uint32_t count;
    double low_u, high_u, low_v, high_v;
    double distance;  // from a grid's origin, the least squared distance to a corner: an order
};

// The entries of a grid: the tree's leaves, with their boxes as their parents hold them, or
// where they are more than at most, the deepest cut across the tree that has at most that
// many entries (subtrees, and the entries above them); none when even the root's children are
// too many.
static std::vector<accel_grid_entry> accel_grid_cut(const scene_accel *a, uint64_t at_most) {
    auto add_children = [a](std::vector<accel_grid_entry> *out, uint32_t node) {
        const scene_accel_node &n = a->nodes[node];
        for (int k = 0; k < 4; k++) {
            if (n.count[k] == 0 && n.child[k] == ACCEL_NONE) {
                continue;  // an empty child
            }
            accel_grid_entry entry = {.planes = {},
                                      .child = n.child[k],
                                      .count = n.count[k],
                                      .low_u = 0,
                                      .high_u = 0,
                                      .low_v = 0,
                                      .high_v = 0,
                                      .distance = INFINITY};
            for (int row = 0; row < 6; row++) {
                entry.planes[row] = n.planes[row][k];
            }
            out->push_back(entry);
        }
    };
    std::vector<accel_grid_entry> cut;
    add_children(&cut, 0);
    if (cut.size() > at_most) {
        return {};
    }
    for (;;) {
        std::vector<accel_grid_entry> next;
        bool deeper = false;
        for (const accel_grid_entry &entry : cut) {
            if (entry.count > 0) {
                next.push_back(entry);
            } else {
                add_children(&next, entry.child);
                deeper = true;
            }
            if (next.size() > at_most) {
                return cut;
            }
        }
        if (!deeper) {
            return cut;
        }
        cut.swap(next);
    }
}

// A grid's entries take about 170 bytes each (an entry falls in two to three cells, four to a
// group of 128 bytes); the cut is halved until the grid fits in budget.
template <typename Make>
static scene_accel_grid *accel_grid_within(const scene_accel *a, Make make) {
    if (a->nodes == nullptr) {
        return nullptr;
    }
    for (uint64_t at_most = a->grid_budget / 170; at_most >= 4; at_most /= 2) {
        std::vector<accel_grid_entry> cut = accel_grid_cut(a, at_most);
        if (cut.empty()) {
            return nullptr;
        }
        bool fits = true;
        scene_accel_grid *g = make(&cut, &fits);
        if (g != nullptr || !fits) {
            return g;
        }
    }
    return nullptr;
}

static vec3 accel_grid_corner(const accel_grid_entry &entry, int corner) {
    return {entry.planes[corner & 1 ? 3 : 0], entry.planes[corner & 2 ? 4 : 1],
            entry.planes[corner & 4 ? 5 : 2]};
}

// Two unit vectors across the unit vector w: u from w's two larger components, v across both.
static void accel_grid_across(vec3 w, vec3 *u, vec3 *v) {
    const double x = std::fabs(w.x), y = std::fabs(w.y), z = std::fabs(w.z);
    const vec3 across = x <= y && x <= z ? vec3_make(0, -w.z, w.y)
                        : y <= z         ? vec3_make(-w.z, 0, w.x)
                                         : vec3_make(-w.y, w.x, 0);
    *u = vec3_normalize(across);
    *v = vec3_normalize(vec3_cross(w, *u));
}

// The cells of a grid over the entries' spans: their extent, count and scale.
struct accel_grid_shape {
    double low_u, high_u, low_v, high_v;
    uint32_t cells_u, cells_v;
    double scale_u, scale_v;
};

// About one cell for every two entries, shaped as the projected scene: a coarser grid costs a
// few more box tests per ray, a finer one more memory for no gain.
static accel_grid_shape accel_grid_shape_of(const std::vector<accel_grid_entry> &entries) {
    double low_u = INFINITY, high_u = -INFINITY, low_v = INFINITY, high_v = -INFINITY;
    for (const accel_grid_entry &entry : entries) {
        low_u = std::min(low_u, entry.low_u);
        high_u = std::max(high_u, entry.high_u);
        low_v = std::min(low_v, entry.low_v);
        high_v = std::max(high_v, entry.high_v);
    }
    const double aspect = (high_u - low_u) / (high_v - low_v);
    const double target = 0.5 * static_cast<double>(entries.size());
    const uint32_t cells_u =
        static_cast<uint32_t>(std::clamp(std::sqrt(target * aspect), 1.0, 4096.0));
    const uint32_t cells_v =
        static_cast<uint32_t>(std::clamp(std::sqrt(target / aspect), 1.0, 4096.0));
    return {.low_u = low_u,
            .high_u = high_u,
            .low_v = low_v,
            .high_v = high_v,
            .cells_u = cells_u,
            .cells_v = cells_v,
            .scale_u = cells_u / (high_u - low_u),
            .scale_v = cells_v / (high_v - low_v)};
}

// A new grid: frame's axes, origin and pad, shape's cells, cells + 1 offsets and group_count
// groups of four empty children. Released by accel_grids_free.
static scene_accel_grid *accel_grid_new(const scene_accel_grid &frame,
                                        const accel_grid_shape &shape, uint64_t group_count) {
    const uint32_t cells = shape.cells_u * shape.cells_v;
    scene_accel_grid *g = new scene_accel_grid{.u = frame.u,
                                               .v = frame.v,
                                               .w = frame.w,
                                               .origin = frame.origin,
                                               .low_u = shape.low_u,
                                               .high_u = shape.high_u,
                                               .low_v = shape.low_v,
                                               .high_v = shape.high_v,
                                               .scale_u = shape.scale_u,
                                               .scale_v = shape.scale_v,
                                               .cells_u = shape.cells_u,
                                               .cells_v = shape.cells_v,
                                               .pad = frame.pad,
                                               .first = new uint32_t[cells + 1],
                                               .groups = new scene_accel_node[group_count],
                                               .next = nullptr};
    for (uint64_t i = 0; i < group_count; i++) {
        accel_node_clear(&g->groups[i]);
    }
    return g;
}

void accel_grids_free(scene_accel *a) {
    while (a->grids != nullptr) {
        scene_accel_grid *next = a->grids->next;
        delete[] a->grids->first;
        delete[] a->grids->groups;
        delete a->grids;
        a->grids = next;
    }
    a->from = nullptr;
}

// Hands the grid g to a, which releases it with the structure.
static void accel_grid_keep(scene_accel *a, scene_accel_grid *g) {
    g->next = a->grids;
    a->grids = g;
}

// The grid over the entries' spans (low_u ... high_v set), in their order within each cell;
// null when it would take more than budget bytes. Enters each entry in every cell its span
// reaches, by the cell rule the searches look up with (accel_grid_cell).
static scene_accel_grid *accel_grid_fill(const std::vector<accel_grid_entry> &entries,
                                         const scene_accel_grid &frame, uint64_t budget) {
    const accel_grid_shape shape = accel_grid_shape_of(entries);
    const uint32_t cells = shape.cells_u * shape.cells_v;
    struct span {
        uint32_t u0, u1, v0, v1;
    };
    auto span_of = [&shape](const accel_grid_entry &entry) {
        return span{accel_grid_cell(entry.low_u, shape.low_u, shape.scale_u, shape.cells_u),
                    accel_grid_cell(entry.high_u, shape.low_u, shape.scale_u, shape.cells_u),
                    accel_grid_cell(entry.low_v, shape.low_v, shape.scale_v, shape.cells_v),
                    accel_grid_cell(entry.high_v, shape.low_v, shape.scale_v, shape.cells_v)};
    };
    auto for_each_cell = [&](const accel_grid_entry &entry, auto visit) {
        const span c = span_of(entry);
        for (uint32_t cv = c.v0; cv <= c.v1; cv++) {
            for (uint32_t cu = c.u0; cu <= c.u1; cu++) {
                visit(cv * shape.cells_u + cu);
            }
        }
    };

    // Counted first, so that a grid over the budget is given up before it is filled.
    std::vector<uint32_t> in_cell(cells, 0);
    for (const accel_grid_entry &entry : entries) {
        for_each_cell(entry, [&in_cell](uint32_t cell) { in_cell[cell]++; });
    }
    uint64_t group_count = 0;
    for (const uint32_t c : in_cell) {
        group_count += (c + 3) / 4;
    }
    const uint64_t bytes = group_count * sizeof(scene_accel_node) + (cells + 1) * sizeof(uint32_t);
    if (bytes > budget) {
        return nullptr;
    }

    scene_accel_grid *g = accel_grid_new(frame, shape, group_count);
    // slot[c] is where cell c's next entry goes.
    std::vector<uint32_t> slot(cells);
    uint32_t next = 0;
    for (uint32_t c = 0; c < cells; c++) {
        g->first[c] = next;
        slot[c] = 4 * next;
        next += (in_cell[c] + 3) / 4;
    }
    g->first[cells] = next;
    for (const accel_grid_entry &entry : entries) {
        for_each_cell(entry, [&](uint32_t cell) {
            const uint32_t at = slot[cell]++;
            accel_node_set(&g->groups[at / 4], static_cast<int>(at % 4), entry.planes,
                           entry.planes + 3, entry.child, entry.count);
        });
    }
    return g;
}

// The grid along the unit direction l: each entry's box projected across l and widened by
// 4 pad ("Grids along a light" in accel.h).
static scene_accel_grid *accel_grid_along(const scene_accel *a, vec3 l) {
    scene_accel_grid frame = {};
    accel_grid_across(l, &frame.u, &frame.v);
    frame.w = l;
    frame.pad = accel_pad_at(a, 4 * a->extent);
    const double widen = 4 * frame.pad;
    return accel_grid_within(a, [&](std::vector<accel_grid_entry> *cut, bool *) {
        for (accel_grid_entry &entry : *cut) {
            entry.low_u = entry.low_v = INFINITY;
            entry.high_u = entry.high_v = -INFINITY;
            for (int corner = 0; corner < 8; corner++) {
                const vec3 p = accel_grid_corner(entry, corner);
                const double pu = vec3_dot(p, frame.u);
                const double pv = vec3_dot(p, frame.v);
                entry.low_u = std::min(entry.low_u, pu - widen);
                entry.high_u = std::max(entry.high_u, pu + widen);
                entry.low_v = std::min(entry.low_v, pv - widen);
                entry.high_v = std::max(entry.high_v, pv + widen);
            }
        }
        return accel_grid_fill(*cut, frame, a->grid_budget);
    });
}

// The grid from the point e: each entry's box seen from e, on the plane one unit along w
// (toward the scene's centre), as (p - e) . u / (p - e) . w and the same with v, widened as "A
// grid from an origin" in accel.h says; the entries nearest e first in every cell. None when
// a box reaches near the plane through e across w, or the projections are too wide for the
// widening to cover their rounding.
static scene_accel_grid *accel_grid_from(const scene_accel *a, vec3 e) {
    if (!std::isfinite(e.x + e.y + e.z)) {
        return nullptr;
    }
    const vec3 toward = vec3_sub(a->centre, e);
    if (!(vec3_dot(toward, toward) > 0)) {
        return nullptr;
    }
    scene_accel_grid frame = {};
    frame.w = vec3_normalize(toward);
    accel_grid_across(frame.w, &frame.u, &frame.v);
    frame.origin = e;
    frame.pad = accel_pad_at(a, accel_reach(e));
    return accel_grid_within(
        a, [&](std::vector<accel_grid_entry> *cut, bool *fits) -> scene_accel_grid * {
            // A hit point lies within sqrt(3) pad of its entry's box, at a depth of at least the
            // box's least depth less that; its projection then lies within sqrt(3) pad (1 +
            // |projection|) / (depth - sqrt(3) pad) of the box's.
            double nearest = INFINITY;
            double widest = 0;
            for (accel_grid_entry &entry : *cut) {
                entry.low_u = entry.low_v = INFINITY;
                entry.high_u = entry.high_v = -INFINITY;
                for (int corner = 0; corner < 8; corner++) {
                    const vec3 p = vec3_sub(accel_grid_corner(entry, corner), e);
                    const double depth = vec3_dot(p, frame.w);
                    if (!(depth > 4 * frame.pad)) {
                        *fits = false;
                        return nullptr;
                    }
                    const double pu = vec3_dot(p, frame.u) / depth;
                    const double pv = vec3_dot(p, frame.v) / depth;
                    nearest = std::min(nearest, depth);
                    widest = std::max({widest, std::fabs(pu), std::fabs(pv)});
                    entry.low_u = std::min(entry.low_u, pu);
                    entry.high_u = std::max(entry.high_u, pu);
                    entry.low_v = std::min(entry.low_v, pv);
                    entry.high_v = std::max(entry.high_v, pv);
                    entry.distance = std::min(entry.distance, vec3_dot(p, p));
                }
            }
            if (widest > 1e6) {
                *fits = false;
                return nullptr;
            }
            const double widen = 4 * frame.pad * (1 + widest) / (nearest - 2 * frame.pad);
            for (accel_grid_entry &entry : *cut) {
                entry.low_u -= widen;
                entry.high_u += widen;
                entry.low_v -= widen;
                entry.high_v += widen;
            }
            std::stable_sort(cut->begin(), cut->end(),
                             [](const accel_grid_entry &x, const accel_grid_entry &y) {
                                 return x.distance < y.distance;
                             });
            return accel_grid_fill(*cut, frame, a->grid_budget);
        });
}

scene_accel_direction scene_accel_direction_prepare_grid(scene_accel *a, vec3 direction) {
    scene_accel_direction d = scene_accel_direction_prepare(direction);
    if (d.unit) {
        scene_accel_grid *g = accel_grid_along(a, direction);
        if (g != nullptr) {
            accel_grid_keep(a, g);
            d.grid = g;
        }
    }
    return d;
}

bool scene_accel_prepare_origin(scene_accel *a, vec3 origin) {
    if (a->nodes == nullptr || a->from != nullptr) {
        return false;
    }
    scene_accel_grid *g = accel_grid_from(a, origin);
    if (g == nullptr) {
        return false;
    }
    accel_grid_keep(a, g);
    a->from = g;
    return true;
}

uint64_t scene_accel_get_grid_budget(const scene_accel *a) { return a->grid_budget; }

void scene_accel_set_grid_budget(scene_accel *a, uint64_t bytes) { a->grid_budget = bytes; }
