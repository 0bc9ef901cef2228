// Properties of the generated teapot table: telling rows, bounds, grid layout and seams.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <set>
#include <vector>

#include "scenes/mesh_triangles.h"

namespace {

struct vertex {
    double x, y, z;
    bool operator==(const vertex &) const = default;
    auto operator<=>(const vertex &) const = default;
};

void PrintTo(const vertex &v, std::ostream *os) {
    *os << "(" << v.x << ", " << v.y << ", " << v.z << ")";
}

// Vertex k (0..2) of triangle t.
vertex tri_vertex(uint32_t t, int k) {
    const double *p = &mesh_triangles[9 * t + 3 * k];
    return {p[0], p[1], p[2]};
}

struct box {
    double x0, x1, y0, y1, z0, z1;
};

// Bounds over triangles 32 * g0 .. 32 * (g1 + 1) - 1.
box groups_bounds(uint32_t g0, uint32_t g1) {
    box b = {INFINITY, -INFINITY, INFINITY, -INFINITY, INFINITY, -INFINITY};
    for (uint32_t t = 32 * g0; t < 32 * (g1 + 1); ++t) {
        for (int k = 0; k < 3; ++k) {
            vertex v = tri_vertex(t, k);
            b = {std::min(b.x0, v.x), std::max(b.x1, v.x), std::min(b.y0, v.y),
                 std::max(b.y1, v.y), std::min(b.z0, v.z), std::max(b.z1, v.z)};
        }
    }
    return b;
}

// The 5 x 5 samples of group g, grid[i][j] = S(u_i, v_j), read back from its quads
// (quad 4a + b: p0 = S(u_b, v_a), p1 = S(u_b, v_a+1), p2 = S(u_b+1, v_a+1), p3 = S(u_b+1, v_a)).
// *consistent turns false if two quads disagree about a shared sample.
using grid5 = std::array<std::array<vertex, 5>, 5>;
grid5 group_grid(uint32_t g, bool *consistent) {
    grid5 grid;
    std::array<std::array<bool, 5>, 5> seen = {};
    *consistent = true;
    auto put = [&](int i, int j, vertex v) {
        if (seen[i][j] && !(grid[i][j] == v)) {
            *consistent = false;
        }
        grid[i][j] = v;
        seen[i][j] = true;
    };
    for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
            uint32_t t = 32 * g + 2 * (4 * a + b);
            put(b, a, tri_vertex(t, 0));
            put(b, a + 1, tri_vertex(t, 1));
            put(b + 1, a + 1, tri_vertex(t, 2));
            put(b + 1, a, tri_vertex(t + 1, 1));
        }
    }
    return grid;
}

}  // namespace

TEST(MeshTriangles, TellingRows) {
    const struct {
        const char *name;
        uint32_t t;
        double v[9];
    } cases[] = {
        {"rim first", 0, {0.6998, -0.05, 1.4505, 0.6342, -0.3821, 1.4505, 0.6233, -0.3775, 1.4952}},
        {"rim second", 1, {0.6233, -0.3775, 1.4952, 0.688, -0.05, 1.4952, 0.6998, -0.05, 1.4505}},
        {"bottom reaches centre",
         390,
         {0.3586, -0.05, 0.0078, 0.3195, -0.2482, 0.0078, -0.1464, -0.05, 0}},
        {"bottom centre degenerate",
         391,
         {-0.1464, -0.05, 0, -0.1464, -0.05, 0, 0.3586, -0.05, 0.0078}},
        {"knob top degenerate",
         768,
         {-0.1464, -0.05, 1.9038, -0.1464, -0.05, 1.9038, 0.0436, -0.131, 1.8741}},
        {"last used", 1022, {0.4983, 0.2243, 1.5044, 0.5524, -0.05, 1.5044, 0.6393, -0.05, 1.4505}},
        {"lid last half-quad",
         1023,
         {0.6393, -0.05, 1.4505, 0.5784, 0.2584, 1.4505, 0.4983, 0.2243, 1.5044}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (int k = 0; k < 9; ++k) {
            EXPECT_EQ(mesh_triangles[9 * c.t + k], c.v[k]) << "value " << k;
        }
    }
}

TEST(MeshTriangles, ValuesAreWholeTenThousandthsWithoutNegativeZero) {
    for (uint32_t i = 0; i < MESH_TRIANGLE_COUNT * 9; ++i) {
        double v = mesh_triangles[i];
        ASSERT_EQ(std::round(v * 10000.0) / 10000.0, v) << "value " << i;
        ASSERT_FALSE(v == 0.0 && std::signbit(v)) << "value " << i;
    }
}

TEST(MeshTriangles, Bounds) {
    box b = groups_bounds(0, 31);
    EXPECT_EQ(b.x0, -1.9596);
    EXPECT_EQ(b.x1, 1.9256);
    EXPECT_EQ(b.y0, -1.2588);
    EXPECT_EQ(b.y1, 1.1588);
    EXPECT_EQ(b.z0, 0.0);
    EXPECT_EQ(b.z1, 1.9038);
}

TEST(MeshTriangles, RangesPerPart) {
    const struct {
        const char *name;
        uint32_t g0, g1;
        double z0, z1;
        double x0, x1;  // NAN where the part's x range is not pinned down
    } cases[] = {
        {"rim", 0, 3, 1.4505, 1.51, NAN, NAN},
        {"upper body", 4, 7, 0.544, 1.4505, NAN, NAN},
        {"lower body", 8, 11, 0.0907, 0.544, NAN, NAN},
        {"bottom", 12, 15, 0, 0.0907, NAN, NAN},
        {"handle", 16, 19, 0.3626, 1.3599, -1.9596, -1.053},
        {"spout", 20, 23, 0.3626, 1.4973, 0.8811, 1.9256},
        {"lid knob", 24, 27, 1.6319, 1.9038, NAN, NAN},
        {"lid", 28, 31, 1.4505, 1.6319, NAN, NAN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        box b = groups_bounds(c.g0, c.g1);
        EXPECT_EQ(b.z0, c.z0);
        EXPECT_EQ(b.z1, c.z1);
        if (!std::isnan(c.x0)) {
            EXPECT_EQ(b.x0, c.x0);
            EXPECT_EQ(b.x1, c.x1);
        }
    }
}

TEST(MeshTriangles, DistinctVerticesAndDegenerateTriangles) {
    std::set<vertex> distinct;
    std::vector<uint32_t> degenerate;
    for (uint32_t t = 0; t < MESH_TRIANGLE_COUNT; ++t) {
        vertex a = tri_vertex(t, 0), b = tri_vertex(t, 1), c = tri_vertex(t, 2);
        distinct.insert({a, b, c});
        int equal_pairs = (a == b) + (b == c) + (c == a);
        EXPECT_NE(equal_pairs, 3) << "triangle " << t << " collapses to a point";
        if (equal_pairs > 0) {
            degenerate.push_back(t);
        }
    }
    EXPECT_EQ(distinct.size(), 529u);
    // Bottom: the second half of each column's last quad, whose u = 1 edge is the centre.
    // Knob: the first half of each column's first quad, whose u = 0 edge is the top.
    std::vector<uint32_t> expected;
    for (uint32_t t = 391; t <= 511; t += 8) {
        expected.push_back(t);
    }
    for (uint32_t t = 768; t <= 888; t += 8) {
        expected.push_back(t);
    }
    EXPECT_EQ(degenerate, expected);
    EXPECT_TRUE(distinct.count({-0.1464, -0.05, 0}));
    EXPECT_TRUE(distinct.count({-0.1464, -0.05, 1.9038}));
}

TEST(MeshTriangles, QuadSplitSharesDiagonal) {
    for (uint32_t q = 0; q < MESH_TRIANGLE_COUNT / 2; ++q) {
        SCOPED_TRACE(testing::Message() << "quad " << q);
        // Triangle 2q = (p0, p1, p2), triangle 2q + 1 = (p2, p3, p0).
        EXPECT_EQ(tri_vertex(2 * q + 1, 0), tri_vertex(2 * q, 2));
        EXPECT_EQ(tri_vertex(2 * q + 1, 2), tri_vertex(2 * q, 0));
    }
}

TEST(MeshTriangles, GroupsAreFiveByFiveGrids) {
    for (uint32_t g = 0; g < 32; ++g) {
        bool consistent = false;
        group_grid(g, &consistent);
        EXPECT_TRUE(consistent) << "group " << g;
    }
}

// Neighbouring patches share their edges sample for sample. This pins down what bounds and
// telling rows leave open: the bottom's turn and order, and the handle and spout order.
TEST(MeshTriangles, NeighbouringGroupsShareEdges) {
    auto grid = [](uint32_t g) {
        bool consistent = false;
        return group_grid(g, &consistent);
    };
    // Row u = 1 of group upper + i is row u = 0 of group lower + i, for i < count.
    const struct {
        const char *name;
        uint32_t upper, lower, count;
    } rows[] = {
        {"rim to upper body", 0, 4, 4},       {"upper to lower body", 4, 8, 4},
        {"lower body to bottom", 8, 12, 4},   {"handle, upper to lower", 16, 18, 2},
        {"spout, inner to outer", 20, 22, 2}, {"lid knob to lid", 24, 28, 4},
    };
    for (const auto &r : rows) {
        for (uint32_t i = 0; i < r.count; ++i) {
            SCOPED_TRACE(testing::Message() << r.name << ", group " << r.upper + i);
            EXPECT_EQ(grid(r.upper + i)[4], grid(r.lower + i)[0]);
        }
    }
    // Around a ring, column v = 1 of each group is column v = 0 of the next, cyclically.
    const struct {
        const char *name;
        uint32_t first, count;
    } rings[] = {
        {"rim", 0, 4},       {"upper body", 4, 4}, {"lower body", 8, 4}, {"bottom", 12, 4},
        {"handle", 16, 2},   {"handle", 18, 2},    {"spout", 20, 2},     {"spout", 22, 2},
        {"lid knob", 24, 4}, {"lid", 28, 4},
    };
    for (const auto &r : rings) {
        for (uint32_t i = 0; i < r.count; ++i) {
            uint32_t g = r.first + i, next = r.first + (i + 1) % r.count;
            SCOPED_TRACE(testing::Message() << r.name << ", group " << g);
            grid5 a = grid(g), b = grid(next);
            for (int u = 0; u < 5; ++u) {
                EXPECT_EQ(a[u][4], b[u][0]) << "u sample " << u;
            }
        }
    }
}
