// Writes the two texture images the textured scenes load: textures/grass.png (512 x 512, tiles
// in both directions) and textures/mercator.png (1024 x 512, equirectangular, wraps in x).
//
//   make_textures <output dir>
//
// Every value comes from an integer hash and plain + - * / on doubles (no libm calls, no
// std::random), so the pixels are the same bytes on every machine.
#include <lodepng.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Linear RGB in [0, 1], row 0 at the top.
struct image {
    int width;
    int height;
    std::vector<double> rgb;
};

struct colour {
    double r, g, b;
};

static colour colour_mix(colour a, colour b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

static colour colour_scale(colour c, double s) { return {c.r * s, c.g * s, c.b * s}; }

static double clamp01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// 0 below e0, 1 above e1, a cubic step between.
static double smoothstep(double e0, double e1, double x) {
    const double t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3.0 - 2.0 * t);
}

// Mixes a lattice point and a seed into 32 well-spread bits (xor-shift-multiply rounds).
static uint32_t noise_hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// The hash as a double in [0, 1).
static double noise_unit(uint32_t x, uint32_t y, uint32_t seed) {
    return noise_hash(x, y, seed) * (1.0 / 4294967296.0);
}

// i mod n into [0, n), also for negative i.
static uint32_t noise_wrap(int i, int n) { return static_cast<uint32_t>(((i % n) + n) % n); }

// Value noise in [0, 1) on a lattice of px x py cells that repeats, so noise at x and at
// x + px is the same; the quintic fade keeps the slope continuous across cell edges.
static double noise_value(double x, double y, int px, int py, uint32_t seed) {
    const int ix = static_cast<int>(x >= 0.0 ? x : x - 1.0);
    const int iy = static_cast<int>(y >= 0.0 ? y : y - 1.0);
    double tx = x - ix, ty = y - iy;
    tx = tx * tx * tx * (tx * (tx * 6.0 - 15.0) + 10.0);
    ty = ty * ty * ty * (ty * (ty * 6.0 - 15.0) + 10.0);
    const uint32_t x0 = noise_wrap(ix, px), x1 = noise_wrap(ix + 1, px);
    const uint32_t y0 = noise_wrap(iy, py), y1 = noise_wrap(iy + 1, py);
    const double a = noise_unit(x0, y0, seed), b = noise_unit(x1, y0, seed);
    const double c = noise_unit(x0, y1, seed), d = noise_unit(x1, y1, seed);
    const double top = a + (b - a) * tx, bottom = c + (d - c) * tx;
    return top + (bottom - top) * ty;
}

// Octaves of value noise at (u, v) in image units [0, 1), normalised to [0, 1). The first
// octave has px x py cells; each further one doubles the cells and halves the weight, so
// every octave repeats once per image as well.
static double noise_fbm(double u, double v, int px, int py, int octaves, uint32_t seed) {
    double sum = 0.0, total = 0.0, amp = 1.0;
    for (int o = 0; o < octaves; ++o) {
        sum += amp * noise_value(u * px, v * py, px, py, seed + 101u * o);
        total += amp;
        amp *= 0.5;
        px *= 2;
        py *= 2;
    }
    return sum / total;
}

// Blends c into pixel (x, y) by weight a; coordinates wrap so strokes cross the edges.
static void image_blend(image *img, int x, int y, colour c, double a) {
    x = static_cast<int>(noise_wrap(x, img->width));
    y = static_cast<int>(noise_wrap(y, img->height));
    double *p = &img->rgb[3 * (static_cast<size_t>(y) * img->width + x)];
    p[0] += (c.r - p[0]) * a;
    p[1] += (c.g - p[1]) * a;
    p[2] += (c.b - p[2]) * a;
}

// Grass: mottled greens from low-frequency noise, fine vertical grain from noise stretched
// in y, then thousands of short thin blades drawn with wrap-around.
static image texture_make_grass() {
    image img = {512, 512, std::vector<double>(512 * 512 * 3)};
    const colour dark = {0.10, 0.24, 0.05}, light = {0.32, 0.52, 0.12}, dry = {0.45, 0.48, 0.16};
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const double u = (x + 0.5) / img.width, v = (y + 0.5) / img.height;
            const double patch = noise_fbm(u, v, 4, 4, 5, 11u);
            const double dryness = smoothstep(0.55, 0.75, noise_fbm(u, v, 3, 3, 4, 23u));
            const double grain = noise_fbm(u, v, 128, 16, 2, 37u);
            colour c = colour_mix(dark, light, 0.15 + 0.7 * smoothstep(0.2, 0.8, patch));
            c = colour_mix(c, dry, 0.6 * dryness);
            c = colour_scale(c, 0.75 + 0.5 * grain);
            double *p = &img.rgb[3 * (static_cast<size_t>(y) * img.width + x)];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    // Each blade rises from its root with a slight lean, 6 to 20 pixels long, a shade
    // lighter or darker than the ground, and fades towards its tip.
    const int BLADES = 12000;
    for (uint32_t i = 0; i < BLADES; ++i) {
        const double x0 = 512.0 * noise_unit(i, 0, 51u), y0 = 512.0 * noise_unit(i, 1, 51u);
        const double lean = noise_unit(i, 2, 51u) - 0.5;
        const double length = 6.0 + 14.0 * noise_unit(i, 3, 51u);
        const double shade = 0.7 + 0.7 * noise_unit(i, 4, 51u);
        const colour tip = colour_scale(colour_mix(dark, light, noise_unit(i, 5, 51u)), shade);
        for (double t = 0.0; t < length; t += 0.5) {
            const double x = x0 + lean * t * (0.5 + t / length), y = y0 - t;
            const double a = 0.8 * (1.0 - t / length);
            image_blend(&img, static_cast<int>(x + 512.0), static_cast<int>(y + 512.0), tip, a);
        }
    }
    return img;
}

// Map: land where periodic-in-x noise rises above sea level, coloured from lush lowland to
// dry upland and bare peaks; oceans darken with depth; ice covers the rows near each pole.
static image texture_make_mercator() {
    image img = {1024, 512, std::vector<double>(1024 * 512 * 3)};
    // 8 x 4 cells keep the continents round in the 2:1 image. The y lattice is twice as long
    // as the image (v is halved), so only x wraps and the two poles stay unrelated.
    const int PX = 8, PY = 8;
    const double SEA = 0.53;
    const colour deep = {0.02, 0.08, 0.30}, shallow = {0.10, 0.34, 0.62};
    const colour lush = {0.14, 0.40, 0.12}, arid = {0.62, 0.52, 0.30};
    const colour upland = {0.42, 0.32, 0.20}, peak = {0.80, 0.78, 0.74};
    const colour ice = {0.93, 0.95, 0.98};
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const double u = (x + 0.5) / img.width, v = (y + 0.5) / img.height;
            const double e = noise_fbm(u, v * 0.5, PX, PY, 7, 71u);
            const double lat = v < 0.5 ? 1.0 - 2.0 * v : 2.0 * v - 1.0;
            colour c;
            if (e < SEA) {
                c = colour_mix(shallow, deep, smoothstep(0.0, 0.12, SEA - e));
            } else {
                const double h = (e - SEA) / (1.0 - SEA);
                const double wet = noise_fbm(u, v * 0.5, 2 * PX, 2 * PY, 4, 83u);
                c = colour_mix(lush, arid, smoothstep(0.45, 0.65, wet));
                c = colour_mix(c, upland, smoothstep(0.15, 0.35, h));
                c = colour_mix(c, peak, smoothstep(0.48, 0.56, h));
            }
            // A ragged cap edge 6 to 12% of the image height from each pole, lower over land.
            const double ragged =
                smoothstep(0.3, 0.7, noise_fbm(u, v * 0.5, 2 * PX, 2 * PY, 4, 97u));
            const double edge = 0.76 + 0.12 * ragged - 0.5 * clamp01(e - SEA);
            const double frost = smoothstep(edge - 0.004, edge + 0.004, lat);
            c = colour_mix(c, colour_scale(ice, 0.94 + 0.06 * e), frost);
            double *p = &img.rgb[3 * (static_cast<size_t>(y) * img.width + x)];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return img;
}

// Encodes img as 8-bit RGBA to dir/name through a temporary file, so a failed run leaves no
// partial image behind. Returns 0, or 1 after writing a FATAL line.
static int image_save(const image &img, const std::string &dir, const char *name) {
    const std::string path = dir + "/" + name, tmp = path + ".tmp";
    std::vector<unsigned char> rgba(static_cast<size_t>(img.width) * img.height * 4);
    for (size_t i = 0; i < rgba.size() / 4; ++i) {
        for (int k = 0; k < 3; ++k) {
            rgba[4 * i + k] = static_cast<unsigned char>(clamp01(img.rgb[3 * i + k]) * 255.0 + 0.5);
        }
        rgba[4 * i + 3] = 255;
    }
    // Keep the file RGBA; left to itself the encoder would drop the constant alpha.
    lodepng::State state;
    state.encoder.auto_convert = 0;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    std::vector<unsigned char> png;
    const unsigned err = lodepng::encode(png, rgba, img.width, img.height, state);
    if (err != 0) {
        const std::string msg = "FATAL: cannot encode " + path + ": " + lodepng_error_text(err);
        std::fputs((msg + "\n").c_str(), stderr);
        return 1;
    }
    std::FILE *f = std::fopen(tmp.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(png.data(), 1, png.size(), f) == png.size();
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        std::fputs(("FATAL: cannot write " + path + "\n").c_str(), stderr);
        return 1;
    }
    const std::string msg = "INFO: wrote " + path + " (" + std::to_string(img.width) + " x " +
                            std::to_string(img.height) + ")\n";
    std::fputs(msg.c_str(), stderr);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("FATAL: usage: make_textures <output dir>\n", stderr);
        return 1;
    }
    if (image_save(texture_make_grass(), argv[1], "grass.png") != 0) {
        return 1;
    }
    return image_save(texture_make_mercator(), argv[1], "mercator.png");
}
