// The programs as a user runs them: the output path rule, the messages and their order, the
// exit status and the size of the picture. What happens at unusual or failing output paths is
// in tests/reliability/output_path_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <lodepng.h>

#include "picture_compare.h"
#include "support/files.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;

const std::string NO_PATH_WARNING = "WARNING: No output file specified, using out.png\n";
const std::string RENDERED = "INFO: Rendering... done.\nINFO: Rendered in #.##s.\n";

// Text as the program writes it to standard error: on Windows, where the stream is in text
// mode as in any console program, each line ends in "\r\n".
std::string as_written(const std::string &text) {
#ifdef _WIN32
    std::string lines;
    for (const char c : text) {
        if (c == '\n') {
            lines += '\r';
        }
        lines += c;
    }
    return lines;
#else
    return text;
#endif
}

class ProgramEntry : public TempFolder {
   protected:
    // A new empty working folder for one run.
    fs::path fresh_folder(const char *name) {
        const fs::path folder = root / name;
        fs::create_directory(folder);
        return folder;
    }
};

void expect_picture(const fs::path &path, unsigned width, unsigned height) {
    picture png = {};
    const int error = picture_decode(file_read(path), &png);
    ASSERT_EQ(error, 0) << lodepng_error_text(static_cast<unsigned>(error));
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
}

TEST_F(ProgramEntry, OutputPathRule) {
    const struct {
        const char *name;
        std::vector<std::string> arguments;
        const char *written;
        std::string warning;
    } cases[] = {
        {"one argument", {"pic.png"}, "pic.png", ""},
        {"no argument", {}, "out.png", NO_PATH_WARNING},
        {"two arguments", {"a.png", "b.png"}, "out.png", NO_PATH_WARNING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fresh_folder(c.name);
        const program_result r = program_run(RAYTRACE_MESH_PATH, c.arguments, folder.string());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(stderr_without_time(r.err), c.warning + RENDERED);
        EXPECT_EQ(stderr_without_time(r.err_bytes), as_written(c.warning + RENDERED));
        EXPECT_EQ(folder_entries(folder), std::set<std::string>{c.written});
        expect_picture(folder / c.written, 640, 400);
    }
}

// The textured programs read textures/ from the project root, where the tests run.
TEST_F(ProgramEntry, TexturedProgramsWriteTheirSize) {
    const struct {
        const char *name;
        const char *program;
        unsigned width, height;
    } cases[] = {
        {"raytrace_preview", RAYTRACE_PREVIEW_PATH, 640, 400},
        {"raytrace_final", RAYTRACE_FINAL_PATH, 1280, 800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / (std::string(c.name) + ".png");
        const program_result r = program_run(c.program, {path.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_picture(path, c.width, c.height);
    }
}

}  // namespace
