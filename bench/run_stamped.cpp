// The program's run, step for step as src/render/main.cpp takes it, with a time stamp after
// each step: the same calls in the same order, the same messages on standard error, the same
// file. The stamps (CLOCK_MONOTONIC, which every process shares) go to standard output in one
// write at the end, as lines "stamp <name> <nanoseconds>", for bench_whole_stages, which
// stamps the start of the process and the texture lines on standard error itself. The render
// runs from the "picture" stamp, just before the gate opens, to the "render" stamp, the end of
// its last row (the pieces of the encode go on beside it); "encode" is what is left of the
// encode after it. Keep the steps in step with main.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "geometry/accel.h"
#include "image/pages.h"
#include "image/png_write.h"
#include "render/output.h"
#include "render/render.h"
#include "render/ticks.h"
#include "scenes/scenes.h"
#include "settings.h"

namespace {

struct run_stamp {
    const char *name;
    timespec at;
};

run_stamp run_stamps[16];
int run_stamp_count = 0;

void run_mark(const char *name) {
    run_stamps[run_stamp_count].name = name;
    clock_gettime(CLOCK_MONOTONIC, &run_stamps[run_stamp_count].at);
    run_stamp_count++;
}

// A stamp taken elsewhere: ns on the steady clock, which is CLOCK_MONOTONIC here.
void run_mark_at(const char *name, long long ns) {
    run_stamps[run_stamp_count].name = name;
    run_stamps[run_stamp_count].at = {static_cast<time_t>(ns / 1000000000),
                                      static_cast<long>(ns % 1000000000)};
    run_stamp_count++;
}

void run_report() {
    char text[1024];
    size_t used = 0;
    for (int i = 0; i < run_stamp_count; i++) {
        const long long ns =
            static_cast<long long>(run_stamps[i].at.tv_sec) * 1000000000 + run_stamps[i].at.tv_nsec;
        used += static_cast<size_t>(std::snprintf(text + used, sizeof text - used,
                                                  "stamp %s %lld\n", run_stamps[i].name, ns));
    }
    std::fwrite(text, 1, used, stdout);
    std::fflush(stdout);
}

[[noreturn]] void run_out_of_memory() {
    std::fputs("FATAL: Out of memory\n", stderr);
    std::_Exit(1);
}

struct run_free_picture {
    void operator()(uint32_t *p) const { std::free(p); }
};

}  // namespace

int main(int argc, char **argv) {
    run_mark("main");
    std::set_new_handler(run_out_of_memory);

    const char *path = "out.png";
    if (argc == 2) {
        path = argv[1];
    } else {
        std::fputs("WARNING: No output file specified, using out.png\n", stderr);
    }

    constexpr size_t pixel_count = static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT;
    std::unique_ptr<uint32_t[], run_free_picture> picture(
        static_cast<uint32_t *>(pages_alloc(pixel_count * sizeof(uint32_t))));
    if (!picture) {
        run_out_of_memory();
    }
    render_flow flow = {};
    render_flow_start(&flow, picture.get(), pixel_count * sizeof(uint32_t));

    scene s = {};
    if (!scene_build(&s)) {
        render_flow_cancel(&flow);
        return 1;
    }
    run_mark("scene_build");
    scene_accel_attach(&s);
    render_sample_grid(s.camera);
    run_mark("accel_attach");
    png_pieces *pieces =
        png_pieces_begin(picture.get(), OUTPUT_WIDTH, OUTPUT_HEIGHT, PNG_MAX_THREADS);
    run_mark("picture");

    std::fputs("INFO: Rendering... ", stderr);
    render_flow_run(&flow, &s, pieces);
    // The render ends with its last row; the pieces' encode goes on beside it until then.
    run_mark_at("render", flow.end_ns);

    png_bytes png = {};
    int error = png_pieces_file(pieces, picture.get(), OUTPUT_WIDTH, OUTPUT_HEIGHT, &png);
    run_mark("encode");
    if (error == PNG_ENCODE_OK) {
        error = output_put_bytes(path, png.data.get(), png.size);
    }
    run_mark("file");
    std::fprintf(stderr, "done.\nINFO: Rendered in %2.2fs.\n",
                 tick_elapsed_seconds(flow.start_tick, flow.end_tick));
    if (error != 0) {
        std::fprintf(stderr, "FATAL: Error #%d writing \"%s\"\n", error, path);
    }

    if (RENDER_RUN_RELEASES_MEMORY) {
        png.data.reset();
        png_pieces_free(pieces);
        picture.reset();
        scene_accel_detach(&s);
        scene_free(&s);
    } else {
        static_cast<void>(png.data.release());
        static_cast<void>(picture.release());
    }
    run_mark("release");
    run_report();
    return error != 0 ? 1 : 0;
}
