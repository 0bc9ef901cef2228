#include "teapot_mesh.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string_view>

// Table order: the bottom follows the lower body, and its patches are turned so that row
// u = 0 is the body's bottom edge and each bottom group continues the body group above it.
// clang-format off
const std::array<teapot_group, TEAPOT_PATCH_COUNT> TEAPOT_GROUPS = {{
    {0, false, "rim"},         {1, false, "rim"},         {2, false, "rim"},         {3, false, "rim"},
    {4, false, "upper_body"},  {5, false, "upper_body"},  {6, false, "upper_body"},  {7, false, "upper_body"},
    {8, false, "lower_body"},  {9, false, "lower_body"},  {10, false, "lower_body"}, {11, false, "lower_body"},
    {31, true, "bottom"},      {30, true, "bottom"},      {29, true, "bottom"},      {28, true, "bottom"},
    {12, false, "handle"},     {13, false, "handle"},     {14, false, "handle"},     {15, false, "handle"},
    {16, false, "spout"},      {17, false, "spout"},      {18, false, "spout"},      {19, false, "spout"},
    {20, false, "lid_knob"},   {21, false, "lid_knob"},   {22, false, "lid_knob"},   {23, false, "lid_knob"},
    {24, false, "lid"},        {25, false, "lid"},        {26, false, "lid"},        {27, false, "lid"},
}};
// clang-format on

// Placement in the scene: p' = SCALE * p + (CX, CY, CZ).
static constexpr double SCALE = 0.604394;
static constexpr double CX = -0.146385;
static constexpr double CY = -0.05;
static constexpr double CZ = 0.0;

void teapot_fatal(const std::string &what) { std::fprintf(stderr, "FATAL: %s\n", what.c_str()); }

// Splits a line into blank-separated fields.
static std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            ++i;
        }
        if (i > start) {
            fields.push_back(line.substr(start, i - start));
        }
    }
    return fields;
}

// Whole-field number parsing; false if the field is not exactly one number.
static bool parse_int(std::string_view s, int *out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size();
}

static bool parse_double(std::string_view s, double *out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && end == s.data() + s.size() && std::isfinite(*out);
}

// Reads the patch file into *set. Returns false after printing a FATAL line.
bool teapot_load(const char *path, teapot_patches *set) {
    std::ifstream in(path);
    if (!in) {
        teapot_fatal(std::string("cannot read ") + path);
        return false;
    }
    // Data lines with their line numbers; comments and blank lines dropped.
    std::vector<std::pair<int, std::vector<std::string_view>>> rows;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    if (in.bad()) {
        teapot_fatal(std::string("cannot read ") + path);
        return false;
    }
    for (size_t n = 0; n < lines.size(); ++n) {
        std::vector<std::string_view> f = split_fields(lines[n]);
        if (!f.empty() && f[0][0] != '#') {
            rows.push_back({static_cast<int>(n + 1), f});
        }
    }
    auto where = [&](size_t r) {
        int n = r < rows.size() ? rows[r].first : static_cast<int>(lines.size());
        return std::string(path) + ":" + std::to_string(n) + ": ";
    };
    auto section = [&](size_t r, const char *name, int count) {
        int n = 0;
        if (r >= rows.size() || rows[r].second.size() != 2 || rows[r].second[0] != name ||
            !parse_int(rows[r].second[1], &n) || n != count) {
            teapot_fatal(where(r) + "expected \"" + name + " " + std::to_string(count) + "\"");
            return false;
        }
        return true;
    };

    size_t r = 0;
    if (!section(r++, "patches", TEAPOT_PATCH_COUNT)) {
        return false;
    }
    for (int p = 0; p < TEAPOT_PATCH_COUNT; ++p, ++r) {
        int id = -1;
        if (r >= rows.size() || rows[r].second.size() != 18) {
            teapot_fatal(where(r) + "expected patch " + std::to_string(p) +
                         ": number, label and 16 point numbers");
            return false;
        }
        const std::vector<std::string_view> &f = rows[r].second;
        if (!parse_int(f[0], &id) || id != p) {
            teapot_fatal(where(r) + "expected patch number " + std::to_string(p));
            return false;
        }
        set->labels[p] = std::string(f[1]);
        for (int m = 0; m < 16; ++m) {
            int k = -1;
            if (!parse_int(f[2 + m], &k) || k < 0 || k >= TEAPOT_POINT_COUNT) {
                teapot_fatal(where(r) + "bad point number \"" + std::string(f[2 + m]) + "\"");
                return false;
            }
            set->nets[p][m] = k;
        }
    }
    if (!section(r++, "points", TEAPOT_POINT_COUNT)) {
        return false;
    }
    for (int i = 0; i < TEAPOT_POINT_COUNT; ++i, ++r) {
        int id = -1;
        teapot_point q;
        if (r >= rows.size() || rows[r].second.size() != 4) {
            teapot_fatal(where(r) + "expected point " + std::to_string(i) + ": number and x y z");
            return false;
        }
        const std::vector<std::string_view> &f = rows[r].second;
        if (!parse_int(f[0], &id) || id != i) {
            teapot_fatal(where(r) + "expected point number " + std::to_string(i));
            return false;
        }
        if (!parse_double(f[1], &q.x) || !parse_double(f[2], &q.y) || !parse_double(f[3], &q.z)) {
            teapot_fatal(where(r) + "bad coordinate in point " + std::to_string(i));
            return false;
        }
        set->points[i] = q;
    }
    if (r != rows.size()) {
        teapot_fatal(where(r) + "unexpected data after the last point");
        return false;
    }
    // The group order names patches by number, so a file in another order must not pass.
    for (const teapot_group &g : TEAPOT_GROUPS) {
        if (set->labels[g.patch] != g.label) {
            teapot_fatal(std::string(path) + ": patch " + std::to_string(g.patch) + " is \"" +
                         set->labels[g.patch] + "\", expected \"" + g.label + "\"");
            return false;
        }
    }
    return true;
}

// Cubic Bernstein weights at t.
static std::array<double, 4> bernstein(double t) {
    double s = 1.0 - t;
    return {s * s * s, 3.0 * t * s * s, 3.0 * t * t * s, t * t * t};
}

// S(u, v) of a 4 x 4 net: rows go with u, columns with v.
static teapot_point patch_eval(const teapot_patches &set, const std::array<int, 16> &net, double u,
                               double v) {
    std::array<double, 4> bu = bernstein(u);
    std::array<double, 4> bv = bernstein(v);
    teapot_point s = {0.0, 0.0, 0.0};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const teapot_point &p = set.points[net[4 * r + c]];
            double w = bu[r] * bv[c];
            s.x += w * p.x;
            s.y += w * p.y;
            s.z += w * p.z;
        }
    }
    return s;
}

// To 4 decimals, half away from zero; a coordinate that rounds to zero is +0.
static double round4(double v) {
    double r = std::round(v * 10000.0) / 10000.0;
    return r == 0.0 ? 0.0 : r;
}

static teapot_point place(teapot_point p, bool rounded) {
    const teapot_point q = {SCALE * p.x + CX, SCALE * p.y + CY, SCALE * p.z + CZ};
    return rounded ? teapot_point{round4(q.x), round4(q.y), round4(q.z)} : q;
}

std::vector<teapot_point> teapot_tessellate(const teapot_patches &set, int n, bool rounded) {
    std::vector<teapot_point> verts;
    verts.reserve(static_cast<size_t>(TEAPOT_PATCH_COUNT) * n * n * 6);
    std::vector<teapot_point> grid(static_cast<size_t>(n + 1) * (n + 1));
    for (const teapot_group &g : TEAPOT_GROUPS) {
        std::array<int, 16> net = set.nets[g.patch];
        if (g.turned) {
            // S(1 - u, 1 - v): the net read backwards.
            for (int m = 0; m < 16; ++m) {
                net[m] = set.nets[g.patch][15 - m];
            }
        }
        // grid[i][j] = S(u_i, v_j) with u_i = i / n, v_j = j / n.
        auto at = [&](int i, int j) -> teapot_point & {
            return grid[static_cast<size_t>(i) * (n + 1) + j];
        };
        for (int i = 0; i <= n; ++i) {
            for (int j = 0; j <= n; ++j) {
                at(i, j) = place(
                    patch_eval(set, net, i / static_cast<double>(n), j / static_cast<double>(n)),
                    rounded);
            }
        }
        // Outer loop along v, inner along u; quad n a + b gives (p0, p1, p2), (p2, p3, p0).
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
                const teapot_point p0 = at(b, a), p1 = at(b, a + 1);
                const teapot_point p2 = at(b + 1, a + 1), p3 = at(b + 1, a);
                for (const teapot_point &p : {p0, p1, p2, p2, p3, p0}) {
                    verts.push_back(p);
                }
            }
        }
    }
    return verts;
}
