// The floor of a run's start: linked like the program, with the same engine, scene and
// libraries (its calls keep every part of them in the link), it returns as soon as main is
// reached. bench_whole_stages times it from the start of the process to its exit.
#include <cstdint>

#include "geometry/accel.h"
#include "render/output.h"
#include "render/render.h"
#include "scenes/scenes.h"
#include "settings.h"

int main(int argc, char **argv) {
    // Never true when started as bench_whole_stages starts it (with one argument); the calls
    // keep what the program links.
    if (argc > 2) {
        static uint32_t picture[OUTPUT_WIDTH * OUTPUT_HEIGHT];
        scene s = {};
        if (scene_build(&s)) {
            scene_accel_attach(&s);
            render_sample_grid(s.camera);
            render_parallel(&s, picture);
            output_write_png(argv[1], picture, OUTPUT_WIDTH, OUTPUT_HEIGHT);
            scene_accel_detach(&s);
            scene_free(&s);
        }
    }
    return 0;
}
