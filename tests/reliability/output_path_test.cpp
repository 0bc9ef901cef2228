// Output paths beyond the ordinary: a file already there, names with spaces and non-ASCII
// characters, names and paths at and past the system's limits, folders that do not exist or
// cannot be written, and writes that fail part way. A failed write reports
// "FATAL: Error #<errno> writing ..." after the timing line, exits 1 and keeps whatever was at
// the path; no run leaves anything but the picture behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <set>
#include <string>

#include "reliability/reliability_support.h"
#include "support/files.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;

const std::string PREVIEW = RAYTRACE_PREVIEW_PATH;

const char PREVIEW_LINES[] =
    "INFO: Loaded texture \"textures/grass.png\" (512x512)\n"
    "INFO: Loaded texture \"textures/mercator.png\" (1024x512)\n"
    "INFO: Rendering... done.\n"
    "INFO: Rendered in #.##s.\n";

// raytrace_preview runs in the project root (the tests' working folder, where textures/ is)
// and writes into a scratch folder. The suite renders one reference picture first.
class OutputPath : public TempFolder {
   protected:
    static void SetUpTestSuite() {
        const fs::path folder = temp_folder_make();
        const program_result r = program_run(PREVIEW, {(folder / "reference.png").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(png_decode_rgba(file_read(folder / "reference.png"), &reference), 0u);
        temp_folder_remove(folder);
    }

    // The whole reference picture and nothing after it.
    static bool holds_reference(const std::string &path) {
        const bytes png = file_read(path);
        rgba_image img;
        return png_decode_rgba(png, &img) == 0 && png_ends_with_iend(png) &&
               img.width == reference.width && img.height == reference.height &&
               img.pixels == reference.pixels;
    }

    static rgba_image reference;
};

rgba_image OutputPath::reference;

// A small picture that the render cannot be mistaken for.
bytes old_picture() { return png_encode_rgba({2, 1, {10, 20, 30, 255, 40, 50, 60, 255}}); }

// A file far longer than the picture: a writer that does not truncate leaves its tail.
bytes old_long_file() { return bytes(4 << 20, 'x'); }

std::string fatal_write(int error, const std::string &path) {
    return "FATAL: Error #" + std::to_string(error) + " writing \"" + path + "\"\n";
}

struct output_case {
    const char *name;
    std::string (*target)(const std::string &folder);  // makes what the path needs; the path
    bytes (*earlier)();    // what is at the path before the run, or null for nothing
    long file_size_limit;  // RLIMIT_FSIZE for the run, or -1
    int error;             // 0: the picture is written; else the errno of the FATAL line
};

std::string picture_in(const std::string &folder) { return folder + "/picture.png"; }

std::string name_of_length(const std::string &folder, long length) {
    return folder + "/" + std::string(static_cast<size_t>(length) - 4, 'n') + ".png";
}

const output_case OUTPUT_CASES[] = {
    {"a picture already there is replaced", picture_in, old_picture, -1, 0},
    {"a longer file already there is replaced whole", picture_in, old_long_file, -1, 0},
    {"spaces and non-ASCII characters",
     [](const std::string &f) {
         fs::create_directory(f + "/my pictures ü");
         return f + "/my pictures ü/ünïcødé ファイル.png";
     },
     old_picture, -1, 0},
    {"a name of NAME_MAX bytes",
     [](const std::string &f) { return name_of_length(f, ::pathconf(f.c_str(), _PC_NAME_MAX)); },
     nullptr, -1, 0},
    {"a name one byte past NAME_MAX",
     [](const std::string &f) {
         return name_of_length(f, ::pathconf(f.c_str(), _PC_NAME_MAX) + 1);
     },
     nullptr, -1, ENAMETOOLONG},
    {"a path longer than PATH_MAX",
     [](const std::string &f) {
         std::string p = f;
         while (p.size() <= PATH_MAX) {
             p += "/" + std::string(200, 'd');
         }
         return p + "/picture.png";
     },
     nullptr, -1, ENAMETOOLONG},
    {"a folder that does not exist",
     [](const std::string &f) { return f + "/missing/picture.png"; }, nullptr, -1, ENOENT},
    {"the path names a folder",
     [](const std::string &f) {
         fs::create_directory(f + "/sub");
         return f + "/sub";
     },
     nullptr, -1, EISDIR},
    {"the file size limit stops the write; the old picture stays", picture_in, old_picture,
     4096, EFBIG},
    {"the file size limit stops the first write of a new file", picture_in, nullptr, 4096,
     EFBIG},
};

// The names in each folder; a folder that cannot be listed (missing, or deeper than
// PATH_MAX) has none.
std::vector<std::set<std::string>> listings(const std::vector<std::string> &folders) {
    std::vector<std::set<std::string>> names;
    for (const std::string &f : folders) {
        names.push_back(folder_entries(f));
    }
    return names;
}

TEST_F(OutputPath, WrittenWholeOrReportedWithTheOldFileKept) {
    for (const output_case &c : OUTPUT_CASES) {
        SCOPED_TRACE(c.name);
        const std::string folder = (root / "out").string();
        fs::create_directory(folder);
        const std::string path = c.target(folder);
        const bytes old = c.earlier != nullptr ? c.earlier() : bytes{};
        if (c.earlier != nullptr) {
            file_write(path, old);
        }
        // The run may add the picture to its folder and nothing else anywhere.
        const std::string target_folder = fs::path(path).parent_path().string();
        const std::vector<std::string> watched = {folder, target_folder, path};
        std::vector<std::set<std::string>> expected = listings(watched);
        for (size_t i = 0; c.error == 0 && i < watched.size(); i++) {
            if (watched[i] == target_folder) {
                expected[i].insert(fs::path(path).filename().string());
            }
        }

        const program_result r = program_run(PREVIEW, {path}, "", {c.file_size_limit, -1});
        EXPECT_EQ(r.status, c.error == 0 ? 0 : 1);
        EXPECT_EQ(stderr_without_time(r.err),
                  PREVIEW_LINES + (c.error == 0 ? "" : fatal_write(c.error, path)));
        EXPECT_EQ(r.out, "");
        if (c.error == 0) {
            EXPECT_TRUE(holds_reference(path));
        } else if (c.earlier != nullptr) {
            EXPECT_EQ(file_read(path), old);
        }
        EXPECT_EQ(listings(watched), expected);
        temp_folder_remove(folder);
    }
}

// A folder nobody may write into: the run cannot create its file, reports it and leaves the
// earlier picture as it was.
TEST_F(OutputPath, UnwritableFolderKeepsThePreviousPicture) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root, which writes to read-only folders anyway";
    }
    const std::string folder = (root / "out").string();
    const std::string path = folder + "/picture.png";
    fs::create_directory(folder);
    file_write(path, old_picture());
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    const program_result r = program_run(PREVIEW, {path});
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(stderr_without_time(r.err), PREVIEW_LINES + fatal_write(EACCES, path));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(file_read(path), old_picture());
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{"picture.png"});
}

}  // namespace
