// Program entry: build the scene, render it on eight workers, write the PNG.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "geometry/accel.h"
#include "image/pages.h"
#include "image/png_write.h"
#include "render/output.h"
#include "render/render.h"
#include "render/ticks.h"
#include "scenes/scenes.h"
#include "settings.h"

#ifdef _WIN32
#include <windows.h>
#endif

// Any failed allocation, in any thread, ends the run with one FATAL line: no exception leaves
// the allocator.
[[noreturn]] static void main_out_of_memory() {
    std::fputs("FATAL: Out of memory\n", stderr);
    std::_Exit(1);
}

struct main_free_picture {
    void operator()(uint32_t *p) const { std::free(p); }
};

#ifdef _WIN32
// The path for the messages: UTF-8, as the Linux programs write it (a lone surrogate, which
// no UTF-8 can hold, becomes U+FFFD; the file calls still get the path as given).
static std::string main_message_path(const wchar_t *path) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, path, -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, path, -1, text.data(), n, nullptr, nullptr);
    }
    text.resize(text.size() - 1);
    return text;
}
#define MAIN_TEXT(s) L##s
#else
static const char *main_message_path(const char *path) { return path; }
#define MAIN_TEXT(s) s
#endif

// On Windows the arguments come as the system gives them, in UTF-16 (wmain).
#ifdef _WIN32
int wmain(int argc, wchar_t **argv) {
#else
int main(int argc, char **argv) {
#endif
    std::set_new_handler(main_out_of_memory);

    const output_char *path = MAIN_TEXT("out.png");
    if (argc == 2) {
        path = argv[1];
    } else {
        std::fputs("WARNING: No output file specified, using out.png\n", stderr);
    }

    // The picture first, so that the workers, started next, fill it while the scene and its
    // structure are built here. Huge pages where offered: the white fill touches every page.
    constexpr size_t pixel_count = static_cast<size_t>(OUTPUT_WIDTH) * OUTPUT_HEIGHT;
    std::unique_ptr<uint32_t[], main_free_picture> picture(
        static_cast<uint32_t *>(pages_alloc(pixel_count * sizeof(uint32_t))));
    if (!picture) {
        main_out_of_memory();
    }
    render_flow flow = {};
    render_flow_start(&flow, picture.get(), pixel_count * sizeof(uint32_t));  // opaque white

    scene s = {};
    if (!scene_build(&s)) {
        render_flow_cancel(&flow);
        return 1;
    }
    // Both before the render: from here on the camera describes the sample grid, the picture
    // the output pixels.
    scene_accel_attach(&s);
    render_sample_grid(s.camera);
    // The encode's pieces go beside the render, each as soon as its rows are rendered.
    png_pieces *pieces =
        png_pieces_begin(picture.get(), OUTPUT_WIDTH, OUTPUT_HEIGHT, PNG_MAX_THREADS);

    std::fputs("INFO: Rendering... ", stderr);
    render_flow_run(&flow, &s, pieces);

    png_bytes png = {};
    int error = png_pieces_file(pieces, picture.get(), OUTPUT_WIDTH, OUTPUT_HEIGHT, &png);
    if (error == PNG_ENCODE_OK) {
        error = output_put_bytes(path, png.data.get(), png.size);
    }
    // Each message formatted first and written in one call: one whole line per write.
    char line[64];
    std::snprintf(line, sizeof line, "done.\nINFO: Rendered in %2.2fs.\n",
                  tick_elapsed_seconds(flow.start_tick, flow.end_tick));
    std::fputs(line, stderr);
    if (error != 0) {
        const std::string message = "FATAL: Error #" + std::to_string(error) + " writing \"" +
                                    main_message_path(path) + "\"\n";
        std::fputs(message.c_str(), stderr);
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
    return error != 0 ? 1 : 0;
}
