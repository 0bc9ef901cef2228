// The programs as a user runs them: the output path rule, the messages and their order, the
// exit status, write failures and the size of the picture.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

const std::string NO_PATH_WARNING = "WARNING: No output file specified, using out.png\n";
const std::string RENDERED = "INFO: Rendering... done.\nINFO: Rendered in X.XXs.\n";

struct run_result {
    int status;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;  // the render time replaced by X.XX
};

class ProgramEntry : public TempFolder {
   protected:
    // Runs program in folder with the arguments (already quoted for the shell), capturing both
    // streams outside that folder.
    run_result run(const char *program, const fs::path &folder, const std::string &arguments) {
        const fs::path out = root / "stdout";
        const fs::path err = root / "stderr";
        const std::string command = "cd '" + folder.string() + "' && exec '" + program + "' " +
                                    arguments + " >'" + out.string() + "' 2>'" + err.string() + "'";
        const int status = std::system(command.c_str());
        static const std::regex timing("Rendered in [0-9]+\\.[0-9][0-9]s\\.");
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, file_bytes(out),
                std::regex_replace(file_bytes(err), timing, "Rendered in X.XXs.")};
    }

    // A new empty working folder for one run.
    fs::path fresh_folder(const char *name) {
        const fs::path folder = root / name;
        fs::create_directory(folder);
        return folder;
    }
};

void expect_picture(const fs::path &path, unsigned width, unsigned height) {
    const decoded_png png = decode_png(path);
    ASSERT_EQ(png.error, 0u) << lodepng_error_text(png.error);
    EXPECT_EQ(png.width, width);
    EXPECT_EQ(png.height, height);
}

TEST_F(ProgramEntry, OutputPathRule) {
    const struct {
        const char *name;
        const char *arguments;
        const char *written;
        std::string warning;
    } cases[] = {
        {"one argument", "pic.png", "pic.png", ""},
        {"no argument", "", "out.png", NO_PATH_WARNING},
        {"two arguments", "a.png b.png", "out.png", NO_PATH_WARNING},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fresh_folder(c.name);
        const run_result r = run(RAYTRACE_MESH_PATH, folder, c.arguments);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.warning + RENDERED);
        EXPECT_EQ(folder_entries(folder), std::set<std::string>{c.written});
        expect_picture(folder / c.written, 640, 400);
    }
}

TEST_F(ProgramEntry, ReplacesAnExistingFileWhole) {
    const fs::path folder = fresh_folder("run");
    write_file(folder / "pic.png", std::string(4 << 20, 'x'));
    const run_result r = run(RAYTRACE_MESH_PATH, folder, "pic.png");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, RENDERED);
    const std::string bytes = file_bytes(folder / "pic.png");
    EXPECT_LT(bytes.size(), size_t{4 << 20});
    EXPECT_TRUE(ends_with_iend(bytes));
    expect_picture(folder / "pic.png", 640, 400);
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{"pic.png"});
}

// After the timing line, one FATAL line with the system's code and the path; status 1.
TEST_F(ProgramEntry, WriteFailureIsFatal) {
    const struct {
        const char *name;
        const char *path;
        int error;
    } cases[] = {
        {"folder does not exist", "missing/pic.png", ENOENT},
        {"path names a folder", "sub", EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = fresh_folder(c.name);
        fs::create_directory(folder / "sub");
        const run_result r = run(RAYTRACE_MESH_PATH, folder, c.path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, RENDERED + "FATAL: Error #" + std::to_string(c.error) + " writing \"" +
                             c.path + "\"\n");
        EXPECT_EQ(folder_entries(folder), std::set<std::string>{"sub"});
        EXPECT_EQ(folder_entries(folder / "sub"), std::set<std::string>{});
    }
}

TEST_F(ProgramEntry, ReadOnlyFolderIsFatal) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    const fs::path folder = fresh_folder("run");
    fs::create_directory(folder / "locked");
    write_file(folder / "locked" / "pic.png", "earlier picture");
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const run_result r = run(RAYTRACE_MESH_PATH, folder, "locked/pic.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, RENDERED + "FATAL: Error #" + std::to_string(EACCES) +
                         " writing \"locked/pic.png\"\n");
    EXPECT_EQ(file_bytes(folder / "locked" / "pic.png"), "earlier picture");
    EXPECT_EQ(folder_entries(folder / "locked"), std::set<std::string>{"pic.png"});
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
        std::string argument = "'";
        argument += path.string();
        argument += "'";
        const run_result r = run(c.program, fs::current_path(), argument);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_picture(path, c.width, c.height);
    }
}

}  // namespace
