// make_mesh_table: turns the teapot's Bezier patches into the triangle table of the mesh scene.
//
//   make_mesh_table <patches.txt> <out.cpp>
//
// Each of the 32 groups of 32 triangles is one patch sampled on a 5 x 5 grid of (u, v) and
// split into 16 quads of two triangles, then placed in the scene and rounded to 4 decimals.
// All arithmetic is in double precision; only the final coordinates are rounded. On any error
// it prints one FATAL line and leaves no output file behind.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

static constexpr int PATCH_COUNT = 32;
static constexpr int POINT_COUNT = 306;
static constexpr int GRID = 5;  // samples per direction: u, v in {0, 1/4, 1/2, 3/4, 1}

struct point3 {
    double x, y, z;
};

struct patch_set {
    std::array<std::array<int, 16>, PATCH_COUNT> nets;
    std::array<std::string, PATCH_COUNT> labels;
    std::array<point3, POINT_COUNT> points;
};

// One group of the table: which patch, and whether both parameters run backwards.
struct group_source {
    int patch;
    bool turned;
    const char *label;
};

// Table order: the bottom follows the lower body, and its patches are turned so that row
// u = 0 is the body's bottom edge and each bottom group continues the body group above it.
// clang-format off
static constexpr std::array<group_source, PATCH_COUNT> GROUPS = {{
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

static void fatal(const std::string &what) {
    std::fprintf(stderr, "FATAL: %s\n", what.c_str());
}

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
static bool patches_load(const char *path, patch_set *set) {
    std::ifstream in(path);
    if (!in) {
        fatal(std::string("cannot read ") + path);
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
        fatal(std::string("cannot read ") + path);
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
            fatal(where(r) + "expected \"" + name + " " + std::to_string(count) + "\"");
            return false;
        }
        return true;
    };

    size_t r = 0;
    if (!section(r++, "patches", PATCH_COUNT)) {
        return false;
    }
    for (int p = 0; p < PATCH_COUNT; ++p, ++r) {
        int id = -1;
        if (r >= rows.size() || rows[r].second.size() != 18) {
            fatal(where(r) + "expected patch " + std::to_string(p) +
                  ": number, label and 16 point numbers");
            return false;
        }
        const std::vector<std::string_view> &f = rows[r].second;
        if (!parse_int(f[0], &id) || id != p) {
            fatal(where(r) + "expected patch number " + std::to_string(p));
            return false;
        }
        set->labels[p] = std::string(f[1]);
        for (int m = 0; m < 16; ++m) {
            int k = -1;
            if (!parse_int(f[2 + m], &k) || k < 0 || k >= POINT_COUNT) {
                fatal(where(r) + "bad point number \"" + std::string(f[2 + m]) + "\"");
                return false;
            }
            set->nets[p][m] = k;
        }
    }
    if (!section(r++, "points", POINT_COUNT)) {
        return false;
    }
    for (int i = 0; i < POINT_COUNT; ++i, ++r) {
        int id = -1;
        point3 q;
        if (r >= rows.size() || rows[r].second.size() != 4) {
            fatal(where(r) + "expected point " + std::to_string(i) + ": number and x y z");
            return false;
        }
        const std::vector<std::string_view> &f = rows[r].second;
        if (!parse_int(f[0], &id) || id != i) {
            fatal(where(r) + "expected point number " + std::to_string(i));
            return false;
        }
        if (!parse_double(f[1], &q.x) || !parse_double(f[2], &q.y) || !parse_double(f[3], &q.z)) {
            fatal(where(r) + "bad coordinate in point " + std::to_string(i));
            return false;
        }
        set->points[i] = q;
    }
    if (r != rows.size()) {
        fatal(where(r) + "unexpected data after the last point");
        return false;
    }
    // The group order names patches by number, so a file in another order must not pass.
    for (const group_source &g : GROUPS) {
        if (set->labels[g.patch] != g.label) {
            fatal(std::string(path) + ": patch " + std::to_string(g.patch) + " is \"" +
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
static point3 patch_eval(const patch_set &set, const std::array<int, 16> &net, double u, double v) {
    std::array<double, 4> bu = bernstein(u);
    std::array<double, 4> bv = bernstein(v);
    point3 s = {0.0, 0.0, 0.0};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const point3 &p = set.points[net[4 * r + c]];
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

static point3 place(point3 p) {
    return {round4(SCALE * p.x + CX), round4(SCALE * p.y + CY), round4(SCALE * p.z + CZ)};
}

// The table in order: 32 groups x 16 quads x 2 triangles x 3 vertices.
static std::vector<point3> mesh_build(const patch_set &set) {
    std::vector<point3> verts;
    verts.reserve(PATCH_COUNT * 32 * 3);
    for (const group_source &g : GROUPS) {
        std::array<int, 16> net = set.nets[g.patch];
        if (g.turned) {
            // S(1 - u, 1 - v): the net read backwards.
            for (int m = 0; m < 16; ++m) {
                net[m] = set.nets[g.patch][15 - m];
            }
        }
        // grid[i][j] = S(u_i, v_j).
        point3 grid[GRID][GRID];
        for (int i = 0; i < GRID; ++i) {
            for (int j = 0; j < GRID; ++j) {
                grid[i][j] = place(patch_eval(set, net, i / 4.0, j / 4.0));
            }
        }
        // Outer loop along v, inner along u; quad 4a + b gives (p0, p1, p2), (p2, p3, p0).
        for (int a = 0; a < GRID - 1; ++a) {
            for (int b = 0; b < GRID - 1; ++b) {
                point3 p0 = grid[b][a], p1 = grid[b][a + 1];
                point3 p2 = grid[b + 1][a + 1], p3 = grid[b + 1][a];
                for (const point3 &p : {p0, p1, p2, p2, p3, p0}) {
                    verts.push_back(p);
                }
            }
        }
    }
    return verts;
}

// Shortest decimal that reads back as exactly v, always with a decimal point.
static std::string number_text(double v) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find('.') == std::string::npos) {
        s += ".0";
    }
    return s;
}

static std::string table_source(const std::vector<point3> &verts) {
    std::ostringstream out;
    out << "// Generated by tools/make_mesh_table from tools/teapot/patches.txt; do not edit.\n"
           "// Regenerate with:\n"
           "//   cmake --build build --target make_mesh_table &&\n"
           "//   build/tools/make_mesh_table tools/teapot/patches.txt "
           "src/scenes/mesh_triangles.cpp\n"
           "#include \"scenes/mesh_triangles.h\"\n"
           "\n"
           "// clang-format off\n"
           "const double mesh_triangles[MESH_TRIANGLE_COUNT * 9] = {\n";
    size_t tri_count = verts.size() / 3;
    for (size_t t = 0; t < tri_count; ++t) {
        if (t % 32 == 0) {
            const group_source &g = GROUPS[t / 32];
            out << "    // group " << t / 32 << ": " << g.label << ", patch " << g.patch
                << (g.turned ? ", turned" : "") << "\n";
        }
        out << "   ";
        for (int k = 0; k < 3; ++k) {
            const point3 &p = verts[3 * t + k];
            for (double c : {p.x, p.y, p.z}) {
                std::string s = number_text(c) + ",";
                out << std::string(s.size() < 9 ? 9 - s.size() : 1, ' ') << s;
            }
        }
        out << "  // " << t << "\n";
    }
    out << "};\n"
           "// clang-format on\n";
    return out.str();
}

// Writes text to path through a temporary file, so a failed run leaves no partial table.
static bool file_write_whole(const char *path, const std::string &text) {
    std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            fatal("cannot write " + tmp);
            return false;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            fatal("cannot write " + tmp);
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path) != 0) {
        fatal("cannot rename " + tmp + " to " + path);
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fatal("usage: make_mesh_table <patches.txt> <out.cpp>");
        return 1;
    }
    static patch_set set;
    if (!patches_load(argv[1], &set)) {
        return 1;
    }
    std::vector<point3> verts = mesh_build(set);
    if (!file_write_whole(argv[2], table_source(verts))) {
        return 1;
    }
    std::fprintf(stderr, "INFO: wrote %zu triangles to %s\n", verts.size() / 3, argv[2]);
    return 0;
}
