// Writing the picture: what the codec reads back, replacing an older file whole, failures
// that report the system's code and leave nothing behind, and a pipe without a reader.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <lodepng.h>

#include "picture_compare.h"
#include "render/output.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

// 3 x 2, with distinct bytes in every channel (alpha too) so a swapped channel or row shows.
const uint32_t PICTURE[] = {0xff030201u, 0x80060504u, 0xff090807u,
                            0x000c0b0au, 0xff0f0e0du, 0xfffffefdu};

class OutputWritePng : public TempFolder {};

TEST_F(OutputWritePng, CodecReadsBackThePixels) {
    const fs::path path = root / "pic.png";
#ifdef _WIN32
    const int error = output_write_png(path.c_str(), PICTURE, 3, 2);
#else
    const mode_t mask = ::umask(022);
    const int error = output_write_png(path.c_str(), PICTURE, 3, 2);
    ::umask(mask);
#endif
    ASSERT_EQ(error, 0);

    picture png = {};
    const int decoded = picture_decode(file_read(path), &png);
    ASSERT_EQ(decoded, 0) << lodepng_error_text(static_cast<unsigned>(decoded));
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(png.pixels, std::vector<uint32_t>(std::begin(PICTURE), std::end(PICTURE)));
#ifndef _WIN32
    // Made like any new file: readable by others under the usual mask, not private.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
#endif
    EXPECT_EQ(folder_entries(root), std::set<std::string>{"pic.png"});
}

TEST_F(OutputWritePng, ReplacesALongerFileWhole) {
    const fs::path path = root / "pic.png";
    file_write(path, bytes(100000, 'x'));
    ASSERT_EQ(output_write_png(path.c_str(), PICTURE, 3, 2), 0);
    const bytes written = file_read(path);
    EXPECT_LT(written.size(), 100000u);
    EXPECT_TRUE(png_ends_with_iend(written));
    picture png = {};
    EXPECT_EQ(picture_decode(written, &png), 0);
    EXPECT_EQ(folder_entries(root), std::set<std::string>{"pic.png"});
}

// The system's codes: errno on Linux, GetLastError on Windows.
#ifdef _WIN32
constexpr int NO_FOLDER = ERROR_PATH_NOT_FOUND;
constexpr int IS_FOLDER = ERROR_ACCESS_DENIED;
constexpr int IS_FOLDER_SLASH = ERROR_ACCESS_DENIED;
constexpr int FILE_AS_FOLDER = ERROR_PATH_NOT_FOUND;
#else
constexpr int NO_FOLDER = ENOENT;
constexpr int IS_FOLDER = EISDIR;
constexpr int IS_FOLDER_SLASH = ENOTDIR;
constexpr int FILE_AS_FOLDER = ENOTDIR;
#endif

TEST_F(OutputWritePng, FailureReportsTheCodeAndLeavesNothing) {
    fs::create_directory(root / "sub");
    file_write(root / "plain", bytes_of("unchanged"));
    const struct {
        const char *name;
        const char *path;  // under root
        int error;
    } cases[] = {
        {"folder does not exist", "missing/pic.png", NO_FOLDER},
        {"path names a folder", "sub", IS_FOLDER},
        {"path names a folder, with a slash", "sub/", IS_FOLDER_SLASH},
        {"a file used as a folder", "plain/pic.png", FILE_AS_FOLDER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / c.path;
        EXPECT_EQ(output_write_png(path.c_str(), PICTURE, 3, 2), c.error);
        EXPECT_EQ(folder_entries(root), (std::set<std::string>{"plain", "sub"}));
        EXPECT_EQ(folder_entries(root / "sub"), std::set<std::string>{});
        EXPECT_EQ(file_read(root / "plain"), bytes_of("unchanged"));
    }
}

// Files that Windows does not let a program replace, and a device, which is written into:
// a refused write keeps the earlier file and leaves no temporary file.
TEST_F(OutputWritePng, WindowsFilesKeptOrWrittenInto) {
#ifndef _WIN32
    GTEST_SKIP() << "read-only attributes, sharing modes and device names are Windows'";
#else
    const struct {
        const char *name;
        DWORD attributes;  // of the earlier file
        DWORD share;       // another handle on it, with this sharing (~0u: none open)
        int error;
    } cases[] = {
        {"a read-only file", FILE_ATTRIBUTE_READONLY, ~0u, ERROR_ACCESS_DENIED},
        {"held open without sharing", FILE_ATTRIBUTE_NORMAL, 0, ERROR_SHARING_VIOLATION},
        {"held open, sharing reading", FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ,
         ERROR_SHARING_VIOLATION},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = root / "pic.png";
        file_write(path, bytes_of("earlier picture"));
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.attributes));
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.share != ~0u) {
            held = CreateFileW(path.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
        }
        EXPECT_EQ(output_write_png(path.c_str(), PICTURE, 3, 2), c.error);
        if (held != INVALID_HANDLE_VALUE) {
            CloseHandle(held);
        }
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(file_read(path), bytes_of("earlier picture"));
        EXPECT_EQ(folder_entries(root), std::set<std::string>{"pic.png"});
        fs::remove(path);
    }
    // The null device takes the picture and stays the device.
    EXPECT_EQ(output_write_png(L"NUL", PICTURE, 3, 2), 0);
    EXPECT_EQ(folder_entries(root), std::set<std::string>{});
#endif
}

// A folder nobody may write into: the earlier picture stays as it was.
TEST_F(OutputWritePng, ReadOnlyFolderKeepsTheEarlierFile) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows folder's read-only attribute does not stop writes into it";
#else
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    const fs::path folder = root / "locked";
    fs::create_directory(folder);
    file_write(folder / "pic.png", bytes_of("earlier picture"));
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(output_write_png((folder / "pic.png").c_str(), PICTURE, 3, 2), EACCES);
    EXPECT_EQ(file_read(folder / "pic.png"), bytes_of("earlier picture"));
    EXPECT_EQ(folder_entries(folder), std::set<std::string>{"pic.png"});
#endif
}

// A pipe whose reader is gone, reached by its /proc/self/fd name: the write reports EPIPE and
// the process lives on with its signal mask as it was and no SIGPIPE left pending (one left
// there would end the program as soon as the mask lets it through).
TEST(OutputWritePngPipe, ReaderGoneIsEpipeWithTheSignalStateKept) {
#ifdef _WIN32
    GTEST_SKIP() << "/proc/self/fd and SIGPIPE are Linux's";
#else
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const std::string path = "/proc/self/fd/" + std::to_string(ends[1]);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    EXPECT_EQ(output_write_png(path.c_str(), PICTURE, 3, 2), EPIPE);
    sigset_t after;
    sigset_t pending;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    ASSERT_EQ(::sigpending(&pending), 0);
    ::close(ends[1]);
    for (int signal = 1; signal < NSIG; signal++) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
    }
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
#endif
}

}  // namespace
