// The search structure as the scene grows: the mesh scene (its camera, lights, floor and
// shading) with the teapot tessellated ever finer, each of the 32 patches on an n x n grid of
// quads for n = 4 ... 128 (about a million triangles), beside Embree 3 on the same triangles
// when the build found it.
//
//   bench_scale [repetitions [largest n [smallest n]]]      run from the project root
//
// For every size: the structure's build time on the calling thread, its bytes per triangle
// (everything it owns), the build's peak memory above its start, the picture rendered on the
// calling thread (all eight strips in turn, and the slowest of them alone) and on the eight
// workers, the searches per second on the workers, and the searches alone: the one-thread
// picture's searches (its primary rays one by one, its shadow rays toward their lights)
// recorded once and replayed on the calling thread by each structure. Embree builds with one thread
// at high quality and searches single rays; its searches go through the structure's hooks, so the
// camera, the tracer and the shading are the program's own. Every figure is the median of the
// repetitions, taken in turn with Embree's.
//
// The triangle routine ignores a triangle whose |det| is below 0.00001 (an absolute band),
// so an unscaled fine mesh would lose its smallest triangles. Each size is therefore the
// whole scene scaled by n / 4 about the origin: its triangles then meet that band as the
// shipped teapot's do (n = 4 is the shipped scene itself), and the picture is the same
// view. The table counts the teapot's pixels under both searches so that the loss shows.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "geometry/accel.h"
#include "geometry/intersect.h"
#include "render/camera.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"
#include "teapot_mesh.h"

#if defined(BENCH_HAVE_EMBREE)
#include <embree3/rtcore.h>
#endif

// Every allocation of the program is counted, so that the structure's size and the build's
// peak are what it really holds.
static std::atomic<int64_t> bench_heap_now{0};
static std::atomic<int64_t> bench_heap_peak{0};

static void bench_heap_add(int64_t bytes) {
    const int64_t now = bench_heap_now.fetch_add(bytes) + bytes;
    int64_t peak = bench_heap_peak.load();
    while (now > peak && !bench_heap_peak.compare_exchange_weak(peak, now)) {
    }
}

void *operator new(size_t size) {
    void *p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    bench_heap_add(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
}

void *operator new[](size_t size) { return operator new(size); }

void *operator new(size_t size, std::align_val_t align) {
    void *p =
        std::aligned_alloc(static_cast<size_t>(align), (size + static_cast<size_t>(align) - 1) &
                                                           ~(static_cast<size_t>(align) - 1));
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    bench_heap_add(static_cast<int64_t>(malloc_usable_size(p)));
    return p;
}

void *operator new[](size_t size, std::align_val_t align) { return operator new(size, align); }

void operator delete(void *p) noexcept {
    if (p != nullptr) {
        bench_heap_add(-static_cast<int64_t>(malloc_usable_size(p)));
        std::free(p);
    }
}

void operator delete[](void *p) noexcept { operator delete(p); }

void operator delete(void *p, size_t) noexcept { operator delete(p); }

void operator delete[](void *p, size_t) noexcept { operator delete(p); }

void operator delete(void *p, std::align_val_t) noexcept { operator delete(p); }

void operator delete[](void *p, std::align_val_t) noexcept { operator delete(p); }

void operator delete(void *p, size_t, std::align_val_t) noexcept { operator delete(p); }

void operator delete[](void *p, size_t, std::align_val_t) noexcept { operator delete(p); }

namespace {

double bench_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double bench_median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The mesh scene at one size: the shipped scene's camera, lights, materials and floor, the
// teapot tessellated on n x n quads per patch, everything scaled by n / 4.
struct bench_size {
    int n;
    scene s;
    uint32_t triangles;
};

void bench_scene_make(const teapot_patches &patches, int n, bench_size *out) {
    scene shipped = {};
    scene_build(&shipped);
    const material floor_material = shipped.objects[0].material;
    const material mesh_material = shipped.objects[1].material;
    const plane floor = *static_cast<const plane *>(shipped.objects[0].shape);
    const double k = n / 4.0;
    camera *cam = new camera(*shipped.camera);
    cam->position = vec3_scale(cam->position, k);
    cam->look_at = vec3_scale(cam->look_at, k);
    light *lights = new light[shipped.light_count];
    std::copy(shipped.lights, shipped.lights + shipped.light_count, lights);
    const uint32_t light_count = shipped.light_count;
    const double ambient = shipped.ambient;
    const vec3 background = shipped.background;
    scene_free(&shipped);

    // As in the shipped scene, the table's last triangle is left out.
    const std::vector<teapot_point> v = teapot_tessellate(patches, n, n == 4);
    const uint32_t triangles = static_cast<uint32_t>(v.size() / 3 - 1);
    scene_object_table.clear();
    scene_object_table.reserve(triangles + 1);
    scene_object_table.push_back(
        object_new_plane(floor_material, vec3_scale(floor.point, k), floor.normal));
    auto at = [&](size_t i) { return vec3_make(v[i].x * k, v[i].y * k, v[i].z * k); };
    for (uint32_t t = 0; t < triangles; t++) {
        scene_object_table.push_back(
            object_new_triangle(mesh_material, at(3 * t), at(3 * t + 1), at(3 * t + 2)));
    }
    out->n = n;
    out->triangles = triangles;
    out->s = {cam,
              scene_copy_objects(),
              static_cast<uint32_t>(scene_object_table.size()),
              lights,
              light_count,
              ambient,
              background,
              nullptr};
}

// All eight strips in turn on the calling thread; returns the longest strip's seconds, which
// would set the eight workers' time if they did not share the rows out.
double bench_render_serial(const scene *s, uint32_t *pixels) {
    double slowest = 0;
    for (uint32_t strip = 0; strip < RENDER_STRIPS; strip++) {
        render_job job = {s, s->camera, pixels, static_cast<int>(strip)};
        const double t0 = bench_now();
        render_strip(&job);
        slowest = std::max(slowest, bench_now() - t0);
    }
    return slowest;
}

// One picture rendered on the calling thread with hooks in the searches' place, the
// structure's earlier hooks put back after it.
void bench_render_hooked(scene *s, const scene_accel_hooks *hooks) {
    const scene_accel_hooks *saved = scene_accel_set_hooks(s->accel, hooks);
    std::vector<uint32_t> pixels(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT);
    bench_render_serial(s, pixels.data());
    scene_accel_set_hooks(s->accel, saved);
}

// Counts a picture's searches through the hooks, then calls the hooked search (or the
// structure's own).
struct bench_counter {
    const scene_accel_hooks *inner;  // null: the structure's own searches
    uint64_t searches;
};

int bench_count_nearest(void *context, const scene_accel *a, const object *objects, const ray &r,
                        hit *h) {
    bench_counter &c = *static_cast<bench_counter *>(context);
    c.searches++;
    return c.inner ? c.inner->intersect(c.inner->context, a, objects, r, h)
                   : scene_accel_search_nearest(a, objects, r, h);
}

int bench_count_shadow(void *context, const scene_accel *a, const object *objects, const ray &r) {
    bench_counter &c = *static_cast<bench_counter *>(context);
    c.searches++;
    return c.inner ? c.inner->occluded(c.inner->context, a, objects, r)
                   : scene_accel_search_any(a, objects, r);
}

uint64_t bench_count_searches(scene *s, const scene_accel_hooks *inner) {
    bench_counter c = {inner, 0};
    const scene_accel_hooks hooks = {bench_count_nearest, bench_count_shadow, &c};
    bench_render_hooked(s, &hooks);
    return c.searches;
}

// A picture's searches as the tracer asks for them, for the searches-alone column: each ray
// with the light it goes toward (the light whose direction it has bit for bit), or
// BENCH_NEAREST for a nearest-hit search.
constexpr uint32_t BENCH_NEAREST = UINT32_MAX;

struct bench_search {
    ray r;
    uint32_t light;
};

struct bench_recorder {
    const scene *s;
    std::vector<bench_search> searches;
};

bool bench_same_direction(vec3 a, vec3 b) { return std::memcmp(&a, &b, sizeof(vec3)) == 0; }

int bench_record_nearest(void *context, const scene_accel *a, const object *objects, const ray &r,
                         hit *h) {
    static_cast<bench_recorder *>(context)->searches.push_back({r, BENCH_NEAREST});
    return scene_accel_search_nearest(a, objects, r, h);
}

int bench_record_shadow(void *context, const scene_accel *a, const object *objects, const ray &r) {
    bench_recorder &c = *static_cast<bench_recorder *>(context);
    uint32_t light = 0;
    while (light < c.s->light_count &&
           !bench_same_direction(c.s->lights[light].direction, r.direction)) {
        light++;
    }
    c.searches.push_back({r, light});
    return scene_accel_search_any(a, objects, r);
}

// The searches of one picture rendered on the calling thread (each primary ray alone).
std::vector<bench_search> bench_record_searches(scene *s) {
    bench_recorder c = {s, {}};
    const scene_accel_hooks hooks = {bench_record_nearest, bench_record_shadow, &c};
    bench_render_hooked(s, &hooks);
    return c.searches;
}

volatile uint64_t bench_sink;  // keeps the replayed searches' results alive

// The recorded searches replayed on the calling thread: through hooks (inner) or the
// structure's own searches, a shadow ray toward a light with that light's preparation.
double bench_replay(const scene *s, const std::vector<bench_search> &searches,
                    const scene_accel_hooks *inner) {
    uint64_t met = 0;
    const double t0 = bench_now();
    for (const bench_search &q : searches) {
        hit h;
        if (q.light == BENCH_NEAREST) {
            met += inner ? inner->intersect(inner->context, s->accel, s->objects, q.r, &h)
                         : scene_accel_search_nearest(s->accel, s->objects, q.r, &h);
        } else if (inner) {
            met += inner->occluded(inner->context, s->accel, s->objects, q.r);
        } else if (q.light < s->light_count) {
            met += scene_accel_occluded_light(s->accel, s->objects, q.r, q.light);
        } else {
            met += scene_accel_search_any(s->accel, s->objects, q.r);
        }
    }
    const double seconds = bench_now() - t0;
    bench_sink = met;
    return seconds;
}

// The pixels whose primary ray meets a triangle of the teapot.
uint32_t bench_teapot_pixels(const scene *s) {
    const camera_frame f = camera_frame_make(s->camera);
    uint32_t n = 0;
    for (uint32_t y = 0; y < f.height; y++) {
        for (uint32_t x = 0; x < f.width; x++) {
            hit h = {};
            if (scene_accel_intersect(s->accel, s->objects, camera_frame_ray(f, x, y), &h) &&
                h.object->type == OBJECT_TRIANGLE) {
                n++;
            }
        }
    }
    return n;
}

// What one search gives at one size, medians of the repetitions.
struct bench_figures {
    std::vector<double> build, serial, slowest_strip, parallel, searches_alone;
    double bytes_per_triangle;
    double peak_mb;
    uint64_t searches;
    uint32_t teapot_pixels;
};

// Renders the scene with its accel on one thread and on the workers, once each.
void bench_time_renders(const scene *s, bench_figures *f) {
    std::vector<uint32_t> pixels(static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT);
    double t0 = bench_now();
    f->slowest_strip.push_back(bench_render_serial(s, pixels.data()));
    f->serial.push_back(bench_now() - t0);
    t0 = bench_now();
    render_parallel(s, pixels.data());
    f->parallel.push_back(bench_now() - t0);
}

#if defined(BENCH_HAVE_EMBREE)
std::atomic<int64_t> embree_now{0};
std::atomic<int64_t> embree_peak{0};

bool embree_memory(void *, ssize_t bytes, bool) {
    const int64_t now = embree_now.fetch_add(bytes) + bytes;
    int64_t peak = embree_peak.load();
    while (now > peak && !embree_peak.compare_exchange_weak(peak, now)) {
    }
    return true;
}

// The triangles (objects 1 ... count - 1) in Embree; the floor (object 0), a plane, is tested
// by its own routine beside it, as the structure tests it.
struct embree_search {
    RTCDevice device;
    RTCScene scene;
    scene_accel_hooks hooks;
};

void embree_hit_ray(ray r, double tfar, RTCRayHit *q) {
    q->ray.org_x = static_cast<float>(r.origin.x);
    q->ray.org_y = static_cast<float>(r.origin.y);
    q->ray.org_z = static_cast<float>(r.origin.z);
    q->ray.dir_x = static_cast<float>(r.direction.x);
    q->ray.dir_y = static_cast<float>(r.direction.y);
    q->ray.dir_z = static_cast<float>(r.direction.z);
    q->ray.tnear = static_cast<float>(GEOMETRY_EPSILON);
    q->ray.tfar = static_cast<float>(tfar);
    q->ray.mask = 0xffffffffu;
    q->ray.flags = 0;
    q->ray.time = 0;
    q->hit.geomID = RTC_INVALID_GEOMETRY_ID;
}

int embree_nearest(void *context, const scene_accel *, const object *objects, const ray &r,
                   hit *h) {
    const embree_search &e = *static_cast<const embree_search *>(context);
    double t = object_intersect(objects[0], r);
    const object *nearest = t == INTERSECT_MISS ? nullptr : &objects[0];
    RTCRayHit q;
    embree_hit_ray(r, nearest ? t : std::numeric_limits<double>::infinity(), &q);
    RTCIntersectContext ic;
    rtcInitIntersectContext(&ic);
    rtcIntersect1(e.scene, &ic, &q);
    if (q.hit.geomID != RTC_INVALID_GEOMETRY_ID) {
        t = q.ray.tfar;
        nearest = &objects[1 + q.hit.primID];
    }
    if (nearest == nullptr) {
        return 0;
    }
    h->object = nearest;
    h->point = ray_point_at(r, t);
    h->normal = object_normal(*nearest, h->point);
    return 1;
}

int embree_any(void *context, const scene_accel *, const object *objects, const ray &r) {
    const embree_search &e = *static_cast<const embree_search *>(context);
    if (object_intersect(objects[0], r) != INTERSECT_MISS) {
        return 1;
    }
    RTCRayHit q;
    embree_hit_ray(r, std::numeric_limits<double>::infinity(), &q);
    RTCIntersectContext ic;
    rtcInitIntersectContext(&ic);
    rtcOccluded1(e.scene, &ic, &q.ray);
    return q.ray.tfar < 0 ? 1 : 0;
}

// Builds Embree's structure over the triangles; returns the build time, and the bytes it
// holds beyond the vertex and index buffers in *bytes.
double embree_build(const scene *s, embree_search *e, double *bytes, double *peak,
                    const char *device = "threads=1",
                    RTCBuildQuality quality = RTC_BUILD_QUALITY_HIGH) {
    e->device = rtcNewDevice(device);
    rtcSetDeviceMemoryMonitorFunction(e->device, embree_memory, nullptr);
    const uint32_t count = s->object_count - 1;
    RTCGeometry g = rtcNewGeometry(e->device, RTC_GEOMETRY_TYPE_TRIANGLE);
    float *v = static_cast<float *>(rtcSetNewGeometryBuffer(
        g, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * count));
    unsigned *idx = static_cast<unsigned *>(rtcSetNewGeometryBuffer(
        g, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), count));
    for (uint32_t t = 0; t < count; t++) {
        const triangle &tri = *static_cast<const triangle *>(s->objects[1 + t].shape);
        for (int k = 0; k < 3; k++) {
            v[9 * t + 3 * k] = static_cast<float>(tri.vertices[k].x);
            v[9 * t + 3 * k + 1] = static_cast<float>(tri.vertices[k].y);
            v[9 * t + 3 * k + 2] = static_cast<float>(tri.vertices[k].z);
            idx[3 * t + k] = 3 * t + k;
        }
    }
    rtcCommitGeometry(g);
    e->scene = rtcNewScene(e->device);
    rtcSetSceneBuildQuality(e->scene, quality);
    rtcAttachGeometry(e->scene, g);
    rtcReleaseGeometry(g);
    const int64_t before = embree_now.load();
    embree_peak.store(before);
    const double t0 = bench_now();
    rtcCommitScene(e->scene);
    const double seconds = bench_now() - t0;
    *bytes = static_cast<double>(embree_now.load() - before);
    *peak = static_cast<double>(embree_peak.load() - before);
    e->hooks = {embree_nearest, embree_any, e};
    return seconds;
}

void embree_free(embree_search *e) {
    rtcReleaseScene(e->scene);
    rtcReleaseDevice(e->device);
}
#endif

// One structure's medians at one size, as a JSON object for scripts/plot-performance.
std::string bench_json_figures(const bench_figures &f) {
    char text[384];
    std::snprintf(text, sizeof(text),
                  "{\"build_ms\": %.3f, \"bytes_per_triangle\": %.1f, \"peak_mb\": %.3f, "
                  "\"one_thread_ms\": %.3f, \"slowest_strip_ms\": %.3f, "
                  "\"searches_alone_ms\": %.3f, \"workers_ms\": %.3f, \"searches\": %.0f}",
                  bench_median(f.build) * 1e3, f.bytes_per_triangle, f.peak_mb,
                  bench_median(f.serial) * 1e3, bench_median(f.slowest_strip) * 1e3,
                  bench_median(f.searches_alone) * 1e3, bench_median(f.parallel) * 1e3,
                  static_cast<double>(f.searches));
    return text;
}

// The rows printed so far, as JSON objects (written by --json).
std::vector<std::string> bench_json_rows;

void bench_row(const teapot_patches &patches, int n, int repetitions) {
    bench_size z = {};
    bench_scene_make(patches, n, &z);
    scene &s = z.s;
    bench_figures ours = {};
#if defined(BENCH_HAVE_EMBREE)
    bench_figures theirs = {};
#endif
    std::vector<bench_search> searches;
    for (int rep = 0; rep < repetitions; rep++) {
        const int64_t start = bench_heap_now.load();
        bench_heap_peak.store(start);
        double t0 = bench_now();
        s.accel = nullptr;
        scene_accel_attach(&s);
        ours.build.push_back(bench_now() - t0);
        ours.bytes_per_triangle = static_cast<double>(bench_heap_now.load() - start) / z.triangles;
        ours.peak_mb = static_cast<double>(bench_heap_peak.load() - start) / 1e6;
        if (rep == 0) {
            ours.searches = bench_count_searches(&s, nullptr);
            ours.teapot_pixels = bench_teapot_pixels(&s);
            searches = bench_record_searches(&s);
        }
        bench_time_renders(&s, &ours);
        ours.searches_alone.push_back(bench_replay(&s, searches, nullptr));
#if defined(BENCH_HAVE_EMBREE)
        embree_search e = {};
        double bytes = 0, peak = 0;
        theirs.build.push_back(embree_build(&s, &e, &bytes, &peak));
        theirs.bytes_per_triangle = bytes / z.triangles;
        theirs.peak_mb = peak / 1e6;
        scene_accel_set_hooks(s.accel, &e.hooks);
        if (rep == 0) {
            theirs.searches = bench_count_searches(&s, &e.hooks);
            theirs.teapot_pixels = bench_teapot_pixels(&s);
        }
        bench_time_renders(&s, &theirs);
        theirs.searches_alone.push_back(bench_replay(&s, searches, &e.hooks));
        scene_accel_set_hooks(s.accel, nullptr);
        embree_free(&e);
#endif
        scene_accel_free(s.accel);
        s.accel = nullptr;
    }
    const double par = bench_median(ours.parallel);
    const double strip = bench_median(ours.slowest_strip);
    const double alone = bench_median(ours.searches_alone);
    std::printf("| %d | %u | %.2f | %.0f | %.2f (%.2f x) | %.1f | %.1f | %.1f | %.1f | %.1f | %u |",
                n, z.triangles, bench_median(ours.build) * 1e3, ours.bytes_per_triangle,
                ours.peak_mb, ours.peak_mb * 1e6 / (ours.bytes_per_triangle * z.triangles),
                bench_median(ours.serial) * 1e3, strip * 1e3, alone * 1e3, par * 1e3,
                ours.searches / par / 1e6, ours.teapot_pixels);
#if defined(BENCH_HAVE_EMBREE)
    const double tpar = bench_median(theirs.parallel);
    const double tstrip = bench_median(theirs.slowest_strip);
    // The least eight-worker times as well: on a shared machine the workers' time moves with
    // the other work far more than one thread's does, and the least is the steadiest of them.
    const double least = *std::min_element(ours.parallel.begin(), ours.parallel.end());
    const double tleast = *std::min_element(theirs.parallel.begin(), theirs.parallel.end());
    const double talone = bench_median(theirs.searches_alone);
    std::printf(
        " %.2f | %.0f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %u | %.2f | %.2f | %.2f | "
        "%.2f | %.2f | %.2f |",
        bench_median(theirs.build) * 1e3, theirs.bytes_per_triangle, theirs.peak_mb,
        bench_median(theirs.serial) * 1e3, tstrip * 1e3, talone * 1e3, tpar * 1e3,
        theirs.searches / tpar / 1e6, theirs.teapot_pixels,
        bench_median(ours.build) / bench_median(theirs.build),
        bench_median(ours.serial) / bench_median(theirs.serial), strip / tstrip, alone / talone,
        par / tpar, least / tleast);
#endif
    std::printf("\n");
    std::fflush(stdout);
    std::string json = "{\"n\": " + std::to_string(n) +
                       ", \"triangles\": " + std::to_string(z.triangles) +
                       ", \"ours\": " + bench_json_figures(ours);
#if defined(BENCH_HAVE_EMBREE)
    json += ", \"embree\": " + bench_json_figures(theirs);
#endif
    bench_json_rows.push_back(json + "}");
    scene_free(&s);
}

// The structure's build alone at one size: ours on the calling thread and on eight threads
// (scene_accel_build_threads), Embree's on one thread at medium and high quality and its
// default (every processor, medium quality), each repetition running all in turn.
void bench_build_row(const teapot_patches &patches, int n, int repetitions) {
    bench_size z = {};
    bench_scene_make(patches, n, &z);
    scene &s = z.s;
    std::vector<double> one, eight;
#if defined(BENCH_HAVE_EMBREE)
    std::vector<double> medium, high, all;
#endif
    for (int rep = 0; rep < repetitions; rep++) {
        double t0 = bench_now();
        scene_accel *a = scene_accel_build(s.objects, s.object_count);
        one.push_back(bench_now() - t0);
        scene_accel_free(a);
        t0 = bench_now();
        a = scene_accel_build_threads(s.objects, s.object_count, 8);
        eight.push_back(bench_now() - t0);
        scene_accel_free(a);
#if defined(BENCH_HAVE_EMBREE)
        double bytes = 0, peak = 0;
        embree_search e = {};
        medium.push_back(
            embree_build(&s, &e, &bytes, &peak, "threads=1", RTC_BUILD_QUALITY_MEDIUM));
        embree_free(&e);
        e = {};
        high.push_back(embree_build(&s, &e, &bytes, &peak, "threads=1", RTC_BUILD_QUALITY_HIGH));
        embree_free(&e);
        e = {};
        all.push_back(embree_build(&s, &e, &bytes, &peak, "", RTC_BUILD_QUALITY_MEDIUM));
        embree_free(&e);
#endif
    }
    std::printf("| %d | %u | %.2f | %.2f |", n, z.triangles, bench_median(one) * 1e3,
                bench_median(eight) * 1e3);
#if defined(BENCH_HAVE_EMBREE)
    std::printf(" %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |", bench_median(medium) * 1e3,
                bench_median(high) * 1e3, bench_median(all) * 1e3,
                bench_median(one) / bench_median(medium), bench_median(one) / bench_median(high),
                bench_median(eight) / bench_median(all));
#endif
    std::printf("\n");
    std::fflush(stdout);
    scene_free(&s);
}

}  // namespace

int main(int argc, char **argv) {
    // --json FILE first: the rows also go to FILE as JSON, for scripts/plot-performance.
    const char *json = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--json") == 0) {
        json = argv[2];
        argc -= 2;
        argv += 2;
    }
    // bench_scale build [repetitions [largest n [smallest n]]]: the build table alone.
    const bool build = argc > 1 && std::strcmp(argv[1], "build") == 0;
    const int at = build ? 2 : 1;
    const int repetitions = argc > at ? std::atoi(argv[at]) : 5;
    const int largest = argc > at + 1 ? std::atoi(argv[at + 1]) : 128;
    const int smallest = argc > at + 2 ? std::atoi(argv[at + 2]) : 4;
    if (repetitions < 1 || smallest < 4 || largest < smallest) {
        std::fputs(build
                       ? "FATAL: usage: bench_scale build [repetitions [largest n [smallest n]]]\n"
                       : "FATAL: usage: bench_scale [--json FILE] [repetitions >= 1 [largest n "
                         "[smallest n >= 4]]]\n",
                   stderr);
        return 1;
    }
    static teapot_patches patches;
    if (!teapot_load("tools/teapot/patches.txt", &patches)) {
        return 1;
    }
    if (build) {
        std::printf("Medians of %d, ms.\n\n| n | triangles | build, 1 thread | 8 threads |",
                    repetitions);
#if defined(BENCH_HAVE_EMBREE)
        std::printf(
            " Embree medium, 1 thread | high, 1 thread | default (every processor) | "
            "1 thread / medium | 1 thread / high | 8 threads / default |");
#endif
        std::printf("\n");
        for (int n = smallest; n <= largest; n *= 2) {
            bench_build_row(patches, n, repetitions);
        }
        return 0;
    }
    std::printf("Medians of %d; ms unless marked; rays/s on the eight workers.\n\n", repetitions);
    std::printf(
        "| n | triangles | build | bytes/tri | build peak MB (x structure) | 1 thread | "
        "slowest strip | searches alone | 8 workers | M rays/s | teapot pixels |");
#if defined(BENCH_HAVE_EMBREE)
    std::printf(
        " Embree build | bytes/tri | build peak MB | 1 thread | slowest strip | searches alone | "
        "8 workers | M rays/s | teapot pixels | build ratio | 1 thread ratio | "
        "slowest strip ratio | searches alone ratio | 8 workers ratio | 8 workers ratio, least |");
#endif
    std::printf("\n");
    for (int n = smallest; n <= largest; n *= 2) {
        bench_row(patches, n, repetitions);
    }
    if (json != nullptr) {
        FILE *f = std::fopen(json, "w");
        if (f == nullptr) {
            std::fprintf(stderr, "FATAL: cannot write %s\n", json);
            return 1;
        }
        std::fprintf(f, "{\"repetitions\": %d, \"rows\": [", repetitions);
        for (size_t i = 0; i < bench_json_rows.size(); i++) {
            std::fprintf(f, "%s\n  %s", i ? "," : "", bench_json_rows[i].c_str());
        }
        std::fprintf(f, "\n]}\n");
        if (std::fclose(f) != 0) {
            std::fprintf(stderr, "FATAL: cannot write %s\n", json);
            return 1;
        }
    }
    return 0;
}
