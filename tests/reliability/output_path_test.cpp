// Output paths beyond the ordinary: a picture already there, names with spaces and non-ASCII
// characters, names and paths at and past the system's limits, and writes that fail part way.
// A failed write reports "FATAL: Error #<errno> writing ..." after the timing line, exits 1
// and keeps whatever was at the path; no run leaves its temporary file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <string>

#include "reliability/reliability_support.h"

namespace {

const std::string PREVIEW = RAYTRACE_PREVIEW_PATH;

const char PREVIEW_LINES[] =
    "INFO: Loaded texture \"textures/grass.png\" (512x512)\n"
    "INFO: Loaded texture \"textures/mercator.png\" (1024x512)\n"
    "INFO: Rendering... done.\n"
    "INFO: Rendered in #.##s.\n";

// raytrace_preview runs in the project root (the tests' working folder, where textures/ is)
// and writes into a scratch folder. The suite renders one reference picture first.
class OutputPath : public testing::Test {
   protected:
    static void SetUpTestSuite() {
        const std::string folder = scratch_make();
        const program_result r = program_run(PREVIEW, {folder + "/reference.png"}, ".", folder);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(png_decode_rgba(file_read(folder + "/reference.png"), &reference), 0u);
        scratch_remove(folder);
    }

    void SetUp() override {
        root = scratch_make();
        logs = root + "/logs";
        std::filesystem::create_directory(logs);
    }
    void TearDown() override { scratch_remove(root); }

    // A small picture that the render cannot be mistaken for.
    static bytes old_picture() {
        return png_encode_rgba({2, 1, {10, 20, 30, 255, 40, 50, 60, 255}});
    }

    bool holds_reference(const std::string &path) {
        rgba_image img;
        return png_decode_rgba(file_read(path), &img) == 0 && img.width == reference.width &&
               img.height == reference.height && img.pixels == reference.pixels;
    }

    static rgba_image reference;
    std::string root;
    std::string logs;
};

rgba_image OutputPath::reference;

std::string fatal_write(int error, const std::string &path) {
    return "FATAL: Error #" + std::to_string(error) + " writing \"" + path + "\"\n";
}

struct output_case {
    const char *name;
    std::string (*target)(const std::string &folder);  // makes what the path needs; the path
    bool old_picture;      // an earlier picture is at the path before the run
    long file_size_limit;  // RLIMIT_FSIZE for the run, or -1
    int error;             // 0: the picture is written; else the errno of the FATAL line
};

std::string name_of_length(const std::string &folder, long length) {
    return folder + "/" + std::string(static_cast<size_t>(length) - 4, 'n') + ".png";
}

const output_case OUTPUT_CASES[] = {
    {"a picture already there is replaced", [](const std::string &f) { return f + "/picture.png"; },
     true, -1, 0},
    {"spaces and non-ASCII characters",
     [](const std::string &f) {
         std::filesystem::create_directory(f + "/my pictures ü");
         return f + "/my pictures ü/ünïcødé ファイル.png";
     },
     true, -1, 0},
    {"a name of NAME_MAX bytes",
     [](const std::string &f) { return name_of_length(f, ::pathconf(f.c_str(), _PC_NAME_MAX)); },
     false, -1, 0},
    {"a name one byte past NAME_MAX",
     [](const std::string &f) {
         return name_of_length(f, ::pathconf(f.c_str(), _PC_NAME_MAX) + 1);
     },
     false, -1, ENAMETOOLONG},
    {"a path longer than PATH_MAX",
     [](const std::string &f) {
         std::string p = f;
         while (p.size() <= PATH_MAX) {
             p += "/" + std::string(200, 'd');
         }
         return p + "/picture.png";
     },
     false, -1, ENAMETOOLONG},
    {"the file size limit stops the write; the old picture stays",
     [](const std::string &f) { return f + "/picture.png"; }, true, 4096, EFBIG},
    {"the file size limit stops the first write of a new file",
     [](const std::string &f) { return f + "/picture.png"; }, false, 4096, EFBIG},
};

TEST_F(OutputPath, WrittenWholeOrReportedWithTheOldFileKept) {
    for (const output_case &c : OUTPUT_CASES) {
        SCOPED_TRACE(c.name);
        const std::string folder = root + "/out";
        std::filesystem::create_directory(folder);
        const std::string path = c.target(folder);
        const bytes old = old_picture();
        if (c.old_picture) {
            file_write(path, old);
        }
        const program_result r = program_run(PREVIEW, {path}, ".", logs, {c.file_size_limit, -1});
        EXPECT_EQ(r.status, c.error == 0 ? 0 : 1);
        EXPECT_EQ(stderr_without_time(r.err),
                  PREVIEW_LINES + (c.error == 0 ? "" : fatal_write(c.error, path)));
        EXPECT_EQ(r.out, "");
        if (c.error == 0) {
            EXPECT_TRUE(holds_reference(path));
        } else if (c.old_picture) {
            EXPECT_EQ(file_read(path), old);
        } else {
            EXPECT_FALSE(file_exists(path));
        }
        const std::string target_folder = std::filesystem::path(path).parent_path().string();
        EXPECT_EQ(temp_files_in(target_folder), std::vector<std::string>{});
        EXPECT_EQ(temp_files_in(folder), std::vector<std::string>{});
        std::filesystem::remove_all(folder);
    }
}

// A folder that becomes read-only after the first picture: the second run cannot create its
// temporary file, reports it and leaves the first picture as it was.
TEST_F(OutputPath, UnwritableFolderKeepsThePreviousPicture) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root, which writes to read-only folders anyway";
    }
    const std::string folder = root + "/out";
    const std::string path = folder + "/picture.png";
    std::filesystem::create_directory(folder);
    file_write(path, old_picture());
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const program_result r = program_run(PREVIEW, {path}, ".", logs);
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(stderr_without_time(r.err), PREVIEW_LINES + fatal_write(EACCES, path));
    EXPECT_EQ(file_read(path), old_picture());
    EXPECT_EQ(temp_files_in(folder), std::vector<std::string>{});
}

}  // namespace
