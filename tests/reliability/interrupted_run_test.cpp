// A run killed at any moment loses nothing and leaves nothing: raytrace_final (run in the
// project root, where its textures are; raytrace_mesh under a sanitizer) is SIGKILLed (on Windows
// ended by TerminateProcess) again and again at seeded random moments spread over its run (before,
// during and after the write) on a path that holds an older picture; afterwards the path holds that
// picture byte for byte or the complete new one, never a partial file. On Linux, where the folder
// can hold files without a name, no temporary file is left but for one that holds the whole
// picture: a kill in the moment (two system calls) between its link under a temporary name and the
// rename, which the kills aimed at the write meet about once in 40 runs. (In a folder whose
// file system has no such files a killed run may leave its named temporary file; on Windows,
// whose temporary file is marked for deletion while it is written, one ended in the moment
// between its creation and the marking, or the unmarking and the move: those are counted.)
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "picture_compare.h"
#include "reliability/reliability_support.h"
#include "support/files.h"
#include "support/program.h"

namespace {

// raytrace_final; under a sanitizer, whose runtime makes it ten times slower, raytrace_mesh,
// which writes its picture the same way in a tenth of the time.
const std::string PROGRAM = BUILT_WITH_SANITIZER ? RAYTRACE_MESH_PATH : RAYTRACE_FINAL_PATH;

using clock_type = std::chrono::steady_clock;

// What tells one file at a path from another that replaces it, and a truncation: the inode and
// size on Linux; on Windows the size and the creation and last write times.
struct file_identity {
    unsigned long long id = 0;
    unsigned long long size = 0;
    unsigned long long written = 0;
    bool operator==(const file_identity &) const = default;
};

bool identity_of(const std::string &path, file_identity *out) {
#ifdef _WIN32
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(std::filesystem::path(path).c_str(), GetFileExInfoStandard, &a)) {
        return false;
    }
    *out = {uint64_t{a.ftCreationTime.dwHighDateTime} << 32 | a.ftCreationTime.dwLowDateTime,
            uint64_t{a.nFileSizeHigh} << 32 | a.nFileSizeLow,
            uint64_t{a.ftLastWriteTime.dwHighDateTime} << 32 | a.ftLastWriteTime.dwLowDateTime};
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    *out = {static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
            0};
#endif
    return true;
}

// Whether the program c holds a file open in folder (a file without a name shows as one there),
// as its descriptors in /proc say: the moment it writes the picture. Linux only; elsewhere
// false.
bool writes_in(const program_child &c, const std::string &folder) {
#ifdef _WIN32
    (void)c;
    (void)folder;
    return false;
#else
    const std::string fds = "/proc/" + std::to_string(c.pid) + "/fd";
    DIR *d = ::opendir(fds.c_str());
    if (d == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent *e = ::readdir(d)) {
        char text[4096];
        const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), text, sizeof text);
        if (n > 0 && std::string(text, static_cast<size_t>(n)).starts_with(folder + "/")) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
#endif
}

// Whether the folder's file system makes files without a name (O_TMPFILE), so that the
// programs' writes there leave no temporary name behind.
bool holds_unnamed_files(const std::string &folder) {
#ifdef _WIN32
    (void)folder;
    return false;
#else
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
#endif
}

TEST(InterruptedRun, PathHoldsTheOldOrTheCompleteNewPicture) {
    const std::string root = temp_folder_make().string();
    const std::string folder = root + "/out";
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/picture.png";
    const bytes old = png_encode_rgba({1, 2, {200, 0, 0, 255, 0, 200, 0, 255}});

    // One whole run gives the new picture and the length of a run.
    file_write(path, old);
    const auto t0 = clock_type::now();
    const program_result first = program_run(PROGRAM, {path});
    const double run_s = std::chrono::duration<double>(clock_type::now() - t0).count();
    ASSERT_EQ(first.status, 0) << first.err;
    picture fresh;
    ASSERT_EQ(picture_decode(file_read(path), &fresh), 0);

    // Half the runs are killed at moments spread evenly over 0 .. 1.3 run lengths with a
    // seeded jitter, so that the last ones come after the program has finished. The others
    // are killed inside the write: as soon as the file being written appears (on Linux the
    // file without a name that the program holds open in the folder, else its temporary
    // name), or as soon as the path itself changes (which, for a writer that is not atomic,
    // is when the file is truncated).
    constexpr int RUNS = 40;
    const bool unnamed = holds_unnamed_files(folder);
    const auto is_fresh = [&](const bytes &b) {
        picture img;
        return picture_decode(b, &img) == 0 && img.width == fresh.width &&
               img.height == fresh.height && img.pixels == fresh.pixels;
    };

    std::mt19937 rng(20250607);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    int kept_old = 0;
    int got_new = 0;
    int left_temp = 0;
    int left_whole = 0;
    for (int i = 0; i < RUNS; i++) {
        for (const std::string &t : temp_files_in(folder)) {
            std::filesystem::remove(folder + "/" + t);
        }
        std::filesystem::remove(path);
        file_write(path, old);
        file_identity before;
        ASSERT_TRUE(identity_of(path, &before));
        const int mode = i % 4;  // 0, 2: at a moment; 1: at the temporary file; 3: at the path
        const double delay_s = 1.3 * run_s * (i + jitter(rng)) / RUNS;
        const auto start = clock_type::now();
        const program_child c = program_start(PROGRAM, {path});
        const auto deadline = start + std::chrono::duration<double>(3 * run_s + 1);
        if (mode == 1) {
            while ((unnamed || temp_files_in(folder).empty()) && !writes_in(c, folder) &&
                   !program_ended(c) && clock_type::now() < deadline) {
            }
        } else if (mode == 3) {
            file_identity now;
            while (identity_of(path, &now) && now == before && !program_ended(c) &&
                   clock_type::now() < deadline) {
            }
        } else {
            std::this_thread::sleep_until(start + std::chrono::duration<double>(delay_s));
        }
        program_kill(c);
        const program_result r = program_wait(c);

        SCOPED_TRACE("run " + std::to_string(i) +
                     (mode == 1   ? " killed at the file being written"
                      : mode == 3 ? " killed when the path changed"
                                  : " killed after " + std::to_string(delay_s) + " s"));
        const bytes now = file_read(path);
        const bool is_old = now == old;
        const bool is_new = !is_old && is_fresh(now);
        EXPECT_TRUE(is_old || is_new) << "the path holds " << now.size() << " other bytes";
        kept_old += is_old;
        got_new += is_new;
        if (r.signal == 0) {
            // The run ended by itself before the kill: a whole picture and no temporary file.
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(is_new);
            EXPECT_EQ(temp_files_in(folder), std::vector<std::string>{});
        } else {
            const std::vector<std::string> temps = temp_files_in(folder);
            left_temp += !temps.empty();
            // A file without a name leaves none, but for a kill in the moment (two system
            // calls) between its link under a temporary name and the rename over the target,
            // when it holds the whole picture.
            for (const std::string &t : temps) {
                const bool whole = is_fresh(file_read(folder + "/" + t));
                EXPECT_TRUE(whole || !unnamed) << t << " holds part of a picture";
                left_whole += whole;
            }
        }
    }
#ifdef _WIN32
    const char *why = " (named temporary files)";
#else
    const char *why = unnamed ? "" : " (the folder's file system has no files without a name)";
#endif
    std::printf(
        "%d runs of %.3f s: %d kept the old picture, %d have the new one, "
        "%d killed runs left a temporary file%s, %d of them a whole picture\n",
        RUNS, run_s, kept_old, got_new, left_temp, why, left_whole);
    temp_folder_remove(root);
}

}  // namespace
