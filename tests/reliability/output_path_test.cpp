// Output paths beyond the ordinary: a file already there, names with spaces and non-ASCII
// characters, names and paths at and past the system's limits, folders that do not exist or
// cannot be written, writes that fail part way, and paths that are not plain files: devices,
// FIFOs, pipes, symbolic links, kept permissions. A failed write reports
// "FATAL: Error #<errno> writing ..." after the timing line, exits 1 and keeps whatever was at
// the path; no run leaves anything but the picture behind.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "picture_compare.h"
#include "reliability/reliability_support.h"
#include "support/expect.h"
#include "support/files.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;

const std::string PREVIEW = RAYTRACE_PREVIEW_PATH;
const std::string MESH = RAYTRACE_MESH_PATH;

#ifdef _WIN32
const std::string PREVIEW_LINES =
    "INFO: Loaded texture \"textures\\grass.png\" (512x512)\n"
    "INFO: Loaded texture \"textures\\mercator.png\" (1024x512)\n"
    "INFO: Rendering... done.\n"
    "INFO: Rendered in #.##s.\n";
#else
const std::string PREVIEW_LINES =
    "INFO: Loaded texture \"textures/grass.png\" (512x512)\n"
    "INFO: Loaded texture \"textures/mercator.png\" (1024x512)\n"
    "INFO: Rendering... done.\n"
    "INFO: Rendered in #.##s.\n";
#endif

// The whole picture want, and nothing after it.
bool is_picture(const bytes &png, const picture &want) {
    picture img;
    return picture_decode(png, &img) == 0 && png_ends_with_iend(png) && img.width == want.width &&
           img.height == want.height && img.pixels == want.pixels;
}

// raytrace_preview runs in the project root (the tests' working folder, where textures/ is)
// and writes into a scratch folder. The suite renders one reference picture first.
class OutputPath : public TempFolder {
   protected:
    static void SetUpTestSuite() {
        const fs::path folder = temp_folder_make();
        const program_result r = program_run(PREVIEW, {(folder / "reference.png").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(picture_decode(file_read(folder / "reference.png"), &reference), 0);
        const program_result m = program_run(MESH, {"mesh.png"}, folder.string());
        ASSERT_EQ(m.status, 0) << m.err;
        ASSERT_EQ(picture_decode(file_read(folder / "mesh.png"), &mesh_reference), 0);
        temp_folder_remove(folder);
    }

    static bool holds_reference(const std::string &path) {
        return is_picture(file_read(path), reference);
    }

    static picture reference;       // raytrace_preview's picture
    static picture mesh_reference;  // raytrace_mesh's
};

picture OutputPath::reference;
picture OutputPath::mesh_reference;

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
    int error;             // 0: the picture is written; else the system's code in the FATAL line
    const char *skip = nullptr;  // why the row cannot apply on this platform, or null
    bool device = false;         // the path is a device, which takes the picture and stays
    void (*then)(const std::string &path) = nullptr;  // done once the earlier file is there
};

// The system's codes: errno on Linux, GetLastError on Windows.
#ifdef _WIN32
constexpr int NO_FOLDER = ERROR_PATH_NOT_FOUND;
constexpr int IS_FOLDER = ERROR_ACCESS_DENIED;
#else
constexpr int NO_FOLDER = ENOENT;
constexpr int IS_FOLDER = EISDIR;
#endif

#ifdef _WIN32
// The handle of the "held open" row, closed after its run.
HANDLE held_open = INVALID_HANDLE_VALUE;
#endif

std::string picture_in(const std::string &folder) { return folder + "/picture.png"; }

#ifndef _WIN32
std::string name_of_length(const std::string &folder, long length) {
    return folder + "/" + std::string(static_cast<size_t>(length) - 4, 'n') + ".png";
}
#endif

const output_case OUTPUT_CASES[] = {
    {"a picture already there is replaced", picture_in, old_picture, -1, 0},
    {"a longer file already there is replaced whole", picture_in, old_long_file, -1, 0},
    {"spaces and non-ASCII characters",
     [](const std::string &f) {
         fs::create_directory(path_utf8(f + "/my pictures ü"));
         return f + "/my pictures ü/ünïcødé ファイル.png";
     },
     old_picture, -1, 0},
#ifdef _WIN32
    {"a name of NAME_MAX bytes", nullptr, nullptr, -1, 0, LINUX_ONLY},
    {"a name one byte past NAME_MAX", nullptr, nullptr, -1, 0, LINUX_ONLY},
    {"a path longer than PATH_MAX", nullptr, nullptr, -1, 0, LINUX_ONLY},
#else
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
#endif
    {"a folder that does not exist",
     [](const std::string &f) { return f + "/missing/picture.png"; }, nullptr, -1, NO_FOLDER},
    {"the path names a folder",
     [](const std::string &f) {
         fs::create_directory(f + "/sub");
         return f + "/sub";
     },
     nullptr, -1, IS_FOLDER},
    {"the file size limit stops the write; the old picture stays", picture_in, old_picture, 4096,
     EFBIG, PROGRAM_LIMITS_AVAILABLE ? nullptr : LINUX_ONLY},
    {"the file size limit stops the first write of a new file", picture_in, nullptr, 4096, EFBIG,
     PROGRAM_LIMITS_AVAILABLE ? nullptr : LINUX_ONLY},
#ifdef _WIN32
    {"a read-only file: the old picture stays", picture_in, old_picture, -1, ERROR_ACCESS_DENIED,
     nullptr, false,
     [](const std::string &path) {
         SetFileAttributesW(path_utf8(path).c_str(), FILE_ATTRIBUTE_READONLY);
     }},
    {"held open by another program without sharing: the old picture stays", picture_in, old_picture,
     -1, ERROR_SHARING_VIOLATION, nullptr, false,
     [](const std::string &path) {
         held_open = CreateFileW(path_utf8(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
     }},
    {"the null device NUL is written into", [](const std::string &) { return std::string("NUL"); },
     nullptr, -1, 0, nullptr, true},
    {"the null device by its full name",
     [](const std::string &) { return std::string("\\\\.\\NUL"); }, nullptr, -1, 0, nullptr, true},
#else
    {"a read-only file: the old picture stays", nullptr, nullptr, -1, 0, WINDOWS_ONLY},
    {"held open by another program without sharing: the old picture stays", nullptr, nullptr, -1, 0,
     WINDOWS_ONLY},
    {"the null device NUL is written into", nullptr, nullptr, -1, 0, WINDOWS_ONLY},
    {"the null device by its full name", nullptr, nullptr, -1, 0, WINDOWS_ONLY},
#endif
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
        if (row_skipped(c.name, c.skip)) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const std::string folder = (root / "out").string();
        fs::create_directory(folder);
        const std::string path = c.target(folder);
        const bytes old = c.earlier != nullptr ? c.earlier() : bytes{};
        if (c.earlier != nullptr) {
            file_write(path, old);
        }
        if (c.then != nullptr) {
            c.then(path);
        }
        // The run may add the picture to its folder and nothing else anywhere.
        const std::string target_folder = utf8_of(path_utf8(path).parent_path());
        const std::vector<std::string> watched = {folder, target_folder, path};
        std::vector<std::set<std::string>> expected = listings(watched);
        for (size_t i = 0; c.error == 0 && !c.device && i < watched.size(); i++) {
            if (watched[i] == target_folder) {
                expected[i].insert(utf8_of(path_utf8(path).filename()));
            }
        }

        const program_result r = program_run(PREVIEW, {path}, "", {c.file_size_limit, -1});
#ifdef _WIN32
        if (held_open != INVALID_HANDLE_VALUE) {
            CloseHandle(held_open);
            held_open = INVALID_HANDLE_VALUE;
        }
        SetFileAttributesW(path_utf8(path).c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
        EXPECT_EQ(r.status, c.error == 0 ? 0 : 1);
        EXPECT_EQ(stderr_without_time(r.err),
                  PREVIEW_LINES + (c.error == 0 ? "" : fatal_write(c.error, path)));
        EXPECT_EQ(r.out, "");
        if (c.error == 0 && !c.device) {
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
#ifdef _WIN32
    GTEST_SKIP() << "a Windows folder's read-only attribute does not stop writes into it";
#else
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
#endif
}

#ifndef _WIN32
// What a path leads to, run on raytrace_mesh in a folder of the case's own, its working folder.
// Whatever the path names (a device, a FIFO, a link) is still that after the run.

enum class delivery {
    file,         // the picture is in the file named by picture
    fifo,         // a reader of the FIFO named by picture receives it
    fifo_late,    // the same, the reader opening it only after the render
    stdout_pipe,  // the program's standard output is a pipe, which receives it
    gone_pipe,    // the standard output is a pipe whose reader has already closed it
    stdout_file,  // the standard output is the file named by picture, which receives it
    stdout_gone,  // the standard output is a file that has been deleted, which receives it
    nowhere,      // a device that discards it
};

// A name in the case folder (absolute when it starts with '/') and what it must be afterwards.
struct named_thing {
    const char *name;
    mode_t type;            // S_IFLNK, S_IFIFO, S_IFCHR, S_IFSOCK, S_IFREG
    const char *link_text;  // for a link, its text; nullptr: not compared
    unsigned major = 0;     // for a device, its numbers
    unsigned minor = 0;
};

constexpr mode_t NEW_FILE_MODE = 01000000;  // stands for 0666 less the umask

struct kind_case {
    const char *name;
    void (*make)(const std::string &folder);
    const char *arg;  // the program's argument
    delivery how;
    const char *picture;  // the file or FIFO the picture reaches, or that must stay absent
    int error;            // 0, or the errno of the FATAL line
    std::vector<named_thing> after;
    std::vector<const char *> old_kept;  // names that must hold the old picture byte for byte
    mode_t picture_mode = 0;             // permission bits of the picture file; 0: not checked
    bool owner_nobody = false;           // the picture file belongs to uid and gid 65534
    long file_size_limit = -1;
};

bytes old_mesh_picture() { return png_encode_rgba({1, 1, {1, 2, 3, 255}}); }

void make_old(const std::string &f, const char *name, mode_t mode = 0644) {
    const std::string path = f + "/" + name;
    file_write(path, old_mesh_picture());
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void make_link(const std::string &f, const char *name, const std::string &text) {
    EXPECT_EQ(::symlink(text.c_str(), (f + "/" + name).c_str()), 0) << name;
}

void make_folder(const std::string &f, const char *name) {
    std::filesystem::create_directory(f + "/" + name);
}

void make_fifo(const std::string &f, const char *name) {
    EXPECT_EQ(::mkfifo((f + "/" + name).c_str(), 0644), 0) << name;
}

void make_device(const std::string &f, const char *name, unsigned major, unsigned minor) {
    EXPECT_EQ(::mknod((f + "/" + name).c_str(), S_IFCHR | 0644, makedev(major, minor)), 0) << name;
}

void make_socket(const std::string &f, const char *name) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    const std::string path = f + "/" + name;
    ASSERT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a), 0) << path;
    ::close(s);  // the socket's path stays
}

// l0 -> l1 -> ... -> l<count-1> -> new.png.
void make_chain(const std::string &f, int count) {
    const auto link_name = [](int i) {
        std::string name = std::to_string(i);
        return name.insert(0, 1, 'l');
    };
    for (int i = 0; i < count; i++) {
        make_link(f, link_name(i).c_str(), i + 1 < count ? link_name(i + 1) : "new.png");
    }
}

// Cases anyone can run.
const kind_case KIND_CASES[] = {
    {"a FIFO with a reader",
     [](const std::string &f) { make_fifo(f, "pipe"); },
     "pipe",
     delivery::fifo,
     "pipe",
     0,
     {{"pipe", S_IFIFO, nullptr}},
     {}},
    {"a FIFO whose reader comes after the render is waited for",
     [](const std::string &f) { make_fifo(f, "pipe"); },
     "pipe",
     delivery::fifo_late,
     "pipe",
     0,
     {{"pipe", S_IFIFO, nullptr}},
     {}},
    {"a link to a FIFO",
     [](const std::string &f) {
         make_fifo(f, "pipe");
         make_link(f, "view", "pipe");
     },
     "view",
     delivery::fifo,
     "pipe",
     0,
     {{"view", S_IFLNK, "pipe"}, {"pipe", S_IFIFO, nullptr}},
     {}},
    // Links of their own, made like /dev/stdout and /dev/fd, so that a program that
    // replaced them would not replace the system's.
    {"a link to /proc/self/fd/1, a pipe",
     [](const std::string &f) { make_link(f, "stdout", "/proc/self/fd/1"); },
     "stdout",
     delivery::stdout_pipe,
     nullptr,
     0,
     {{"stdout", S_IFLNK, "/proc/self/fd/1"}},
     {}},
    {"fd/1 through a folder link to /proc/self/fd, a pipe",
     [](const std::string &f) { make_link(f, "fd", "/proc/self/fd"); },
     "fd/1",
     delivery::stdout_pipe,
     nullptr,
     0,
     {{"fd", S_IFLNK, "/proc/self/fd"}},
     {}},
    {"a link to /proc/self/fd/1, a file: replaced at its name",
     [](const std::string &f) { make_link(f, "stdout", "/proc/self/fd/1"); },
     "stdout",
     delivery::stdout_file,
     "shell.png",
     0,
     {{"stdout", S_IFLNK, "/proc/self/fd/1"}},
     {}},
    {"a link to /proc/self/fd/1, a deleted file: written into it",
     [](const std::string &f) { make_link(f, "stdout", "/proc/self/fd/1"); },
     "stdout",
     delivery::stdout_gone,
     nullptr,
     0,
     {{"stdout", S_IFLNK, "/proc/self/fd/1"}},
     {}},
    {"a pipe whose reader is gone (EPIPE)",
     [](const std::string &f) { make_link(f, "stdout", "/proc/self/fd/1"); },
     "stdout",
     delivery::gone_pipe,
     nullptr,
     EPIPE,
     {{"stdout", S_IFLNK, "/proc/self/fd/1"}},
     {}},
    {"a socket's path cannot be opened (ENXIO)",
     [](const std::string &f) { make_socket(f, "sock"); },
     "sock",
     delivery::file,
     nullptr,
     ENXIO,
     {{"sock", S_IFSOCK, nullptr}},
     {}},
    {"a link to a picture",
     [](const std::string &f) {
         make_old(f, "today.png");
         make_link(f, "latest.png", "today.png");
     },
     "latest.png",
     delivery::file,
     "today.png",
     0,
     {{"latest.png", S_IFLNK, "today.png"}},
     {}},
    {"a chain of two links into other folders, each read against its own folder",
     [](const std::string &f) {
         make_folder(f, "one");
         make_folder(f, "two");
         make_old(f, "two/today.png", 0640);
         make_link(f, "latest.png", "one/mid.png");
         make_link(f, "one/mid.png", "../two/today.png");
     },
     "latest.png",
     delivery::file,
     "two/today.png",
     0,
     {{"latest.png", S_IFLNK, "one/mid.png"}, {"one/mid.png", S_IFLNK, "../two/today.png"}},
     {},
     0640},
    {"an absolute link in a folder",
     [](const std::string &f) {
         make_folder(f, "one");
         make_folder(f, "two");
         make_old(f, "two/today.png");
         make_link(f, "one/latest.png", f + "/two/today.png");
     },
     "one/latest.png",
     delivery::file,
     "two/today.png",
     0,
     {{"one/latest.png", S_IFLNK, nullptr}},
     {}},
    {"a dangling link: the picture is made at its target",
     [](const std::string &f) {
         make_folder(f, "pictures");
         make_link(f, "new.png", "pictures/new.png");
     },
     "new.png",
     delivery::file,
     "pictures/new.png",
     0,
     {{"new.png", S_IFLNK, "pictures/new.png"}},
     {},
     NEW_FILE_MODE},
    {"a dangling chain of 40 links, the most followed",
     [](const std::string &f) { make_chain(f, 40); },
     "l0",
     delivery::file,
     "new.png",
     0,
     {{"l0", S_IFLNK, "l1"}, {"l39", S_IFLNK, "new.png"}},
     {},
     NEW_FILE_MODE},
    {"a dangling chain of 41 links (ELOOP)",
     [](const std::string &f) { make_chain(f, 41); },
     "l0",
     delivery::file,
     "new.png",
     ELOOP,
     {{"l0", S_IFLNK, "l1"}, {"l40", S_IFLNK, "new.png"}},
     {}},
    {"a loop of links (ELOOP)",
     [](const std::string &f) {
         make_link(f, "a.png", "b.png");
         make_link(f, "b.png", "a.png");
     },
     "a.png",
     delivery::file,
     nullptr,
     ELOOP,
     {{"a.png", S_IFLNK, "b.png"}, {"b.png", S_IFLNK, "a.png"}},
     {}},
    {"a link to a folder (EISDIR)",
     [](const std::string &f) {
         make_folder(f, "sub");
         make_link(f, "s", "sub");
     },
     "s",
     delivery::file,
     nullptr,
     EISDIR,
     {{"s", S_IFLNK, "sub"}},
     {}},
    {"a 0600 picture stays 0600",
     [](const std::string &f) { make_old(f, "picture.png", 0600); },
     "picture.png",
     delivery::file,
     "picture.png",
     0,
     {},
     {},
     0600},
    {"a read-only picture in a writable folder is replaced and stays read-only",
     [](const std::string &f) { make_old(f, "picture.png", 0444); },
     "picture.png",
     delivery::file,
     "picture.png",
     0,
     {},
     {},
     0444},
    {"a hard link to the old picture keeps it",
     [](const std::string &f) {
         make_old(f, "picture.png");
         EXPECT_EQ(::link((f + "/picture.png").c_str(), (f + "/kept.png").c_str()), 0);
     },
     "picture.png",
     delivery::file,
     "picture.png",
     0,
     {},
     {"kept.png"}},
    {"a new file gets 0666 less the umask",
     [](const std::string &) {},
     "new.png",
     delivery::file,
     "new.png",
     0,
     {},
     {},
     NEW_FILE_MODE},
    {"the file size limit stops a write through a link; the target keeps the old picture",
     [](const std::string &f) {
         make_folder(f, "two");
         make_old(f, "two/today.png");
         make_link(f, "latest.png", "two/today.png");
     },
     "latest.png",
     delivery::file,
     "two/today.png",
     EFBIG,
     {{"latest.png", S_IFLNK, "two/today.png"}},
     {"two/today.png"},
     0,
     false,
     4096},
};

// Cases that need root: device nodes and files of another owner.
const kind_case ROOT_CASES[] = {
    {"a character device (1, 3) stays a device and takes the picture",
     [](const std::string &f) { make_device(f, "null", 1, 3); },
     "null",
     delivery::nowhere,
     nullptr,
     0,
     {{"null", S_IFCHR, nullptr, 1, 3}},
     {}},
    {"a link to a device",
     [](const std::string &f) {
         make_device(f, "null", 1, 3);
         make_link(f, "sink.png", "null");
     },
     "sink.png",
     delivery::nowhere,
     nullptr,
     0,
     {{"sink.png", S_IFLNK, "null"}, {"null", S_IFCHR, nullptr, 1, 3}},
     {}},
    {"a device that refuses the write (1, 7; ENOSPC)",
     [](const std::string &f) { make_device(f, "full", 1, 7); },
     "full",
     delivery::nowhere,
     nullptr,
     ENOSPC,
     {{"full", S_IFCHR, nullptr, 1, 7}},
     {}},
    {"a picture of another owner keeps its owner, group and mode",
     [](const std::string &f) {
         make_old(f, "picture.png", 0640);
         EXPECT_EQ(::chown((f + "/picture.png").c_str(), 65534, 65534), 0);
     },
     "picture.png",
     delivery::file,
     "picture.png",
     0,
     {},
     {},
     0640,
     true},
};

// Cases that need file permissions, which root ignores.
const kind_case PERMISSION_CASES[] = {
    {"a link into a read-only folder (EACCES); the target keeps the old picture",
     [](const std::string &f) {
         make_folder(f, "locked");
         make_old(f, "locked/today.png");
         make_link(f, "latest.png", "locked/today.png");
         EXPECT_EQ(::chmod((f + "/locked").c_str(), 0555), 0);
     },
     "latest.png",
     delivery::file,
     "locked/today.png",
     EACCES,
     {{"latest.png", S_IFLNK, "locked/today.png"}},
     {"locked/today.png"}},
};

// Names of the program's temporary files anywhere under folder.
std::vector<std::string> temp_files_under(const std::string &folder) {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::recursive_directory_iterator(folder)) {
        if (e.path().filename().string().starts_with(".raytrace-")) {
            found.push_back(e.path().string());
        }
    }
    return found;
}

mode_t umask_now() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Everything that arrives on fd (a FIFO opened with O_NONBLOCK for reading) until its last
// writer closes it, or until the child c has ended without ever opening it, or for at most
// timeout_s seconds.
bytes fd_collect(int fd, const program_child &c, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    bytes got;
    unsigned char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        // A FIFO reports neither data nor a hang-up before its first writer has come.
        pollfd p = {fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready > 0) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                got.insert(got.end(), buffer, buffer + n);
            } else if (n == 0) {
                break;
            }
            continue;
        }
        siginfo_t info = {};
        if (ready == 0 &&
            ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == c.pid) {
            break;  // ended, and never opened it
        }
    }
    return got;
}

// Runs one case in a new folder under root, which the fixture removes.
void check_kind_case(const kind_case &c, const std::string &root, const picture &picture_pixels) {
    SCOPED_TRACE(c.name);
    static int serial = 0;
    const std::string f = root + "/case-" + std::to_string(++serial);
    std::filesystem::create_directory(f);
    c.make(f);
    const auto in_case = [&](const char *name) {
        return name[0] == '/' ? std::string(name) : f + "/" + name;
    };

    int reader = -1;  // where the picture arrives when it is not a file
    int child_stdout = -1;
    int gone_file = -1;
    if (c.how == delivery::stdout_file) {
        child_stdout =
            ::open(in_case(c.picture).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(child_stdout, 0) << std::strerror(errno);
    } else if (c.how == delivery::stdout_gone) {
        const std::string path = f + "/gone.png";
        gone_file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(gone_file, 0) << std::strerror(errno);
        file_write(path, bytes(100000, 'x'));  // longer than the picture
        ::unlink(path.c_str());
        child_stdout = gone_file;
    } else if (c.how == delivery::fifo) {
        reader = ::open(in_case(c.picture).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0) << std::strerror(errno);
    } else if (c.how == delivery::gone_pipe) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        child_stdout = ends[1];
    }  // delivery::stdout_pipe: the runner's own pipe, collected as the output
    const program_child child =
        program_start(MESH, {c.arg}, f, {c.file_size_limit, -1}, {}, child_stdout);
    if (child_stdout >= 0 && child_stdout != gone_file) {
        ::close(child_stdout);
    }
    if (c.how == delivery::fifo_late) {
        // raytrace_mesh renders in well under this; it then waits in its open.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        reader = ::open(in_case(c.picture).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader, 0) << std::strerror(errno);
    }
    bytes received;
    if (reader >= 0) {
        received = fd_collect(reader, child, 60);
        ::close(reader);
    }
    const program_result r = program_wait(child, 60);
    if (c.how == delivery::stdout_pipe) {
        received.assign(r.out.begin(), r.out.end());
    }
    if (gone_file >= 0) {
        unsigned char buffer[65536];
        ssize_t n;
        for (off_t at = 0; (n = ::pread(gone_file, buffer, sizeof buffer, at)) > 0; at += n) {
            received.insert(received.end(), buffer, buffer + n);
        }
        ::close(gone_file);
    }

    EXPECT_EQ(r.status, c.error == 0 ? 0 : 1);
    const std::string fatal =
        c.error == 0 ? ""
                     : "FATAL: Error #" + std::to_string(c.error) + " writing \"" + c.arg + "\"\n";
    EXPECT_EQ(stderr_without_time(r.err),
              "INFO: Rendering... done.\nINFO: Rendered in #.##s.\n" + fatal);
    if (c.how != delivery::stdout_pipe) {
        EXPECT_EQ(r.out, "");
    }
    if (c.how == delivery::fifo || c.how == delivery::fifo_late || c.how == delivery::stdout_pipe ||
        c.how == delivery::stdout_gone) {
        EXPECT_TRUE(is_picture(received, picture_pixels)) << received.size() << " bytes received";
    }
    const bool kept_at_picture =
        c.picture != nullptr && std::find_if(c.old_kept.begin(), c.old_kept.end(), [&](auto n) {
                                    return std::strcmp(n, c.picture) == 0;
                                }) != c.old_kept.end();
    if ((c.how == delivery::file || c.how == delivery::stdout_file) && c.picture != nullptr &&
        !kept_at_picture) {
        const std::string path = in_case(c.picture);
        if (c.error == 0) {
            struct stat st = {};
            EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_TRUE(is_picture(file_read(path), picture_pixels));
            if (c.picture_mode != 0) {
                const mode_t want =
                    c.picture_mode == NEW_FILE_MODE ? 0666 & ~umask_now() : c.picture_mode;
                EXPECT_EQ(st.st_mode & 07777, want);
            }
            if (c.owner_nobody) {
                EXPECT_EQ(st.st_uid, 65534u);
                EXPECT_EQ(st.st_gid, 65534u);
            }
        } else {
            EXPECT_FALSE(file_exists(path));
        }
    }
    for (const char *name : c.old_kept) {
        EXPECT_EQ(file_read(in_case(name)), old_mesh_picture()) << name;
    }
    for (const named_thing &t : c.after) {
        SCOPED_TRACE(t.name);
        const std::string path = in_case(t.name);
        struct stat st = {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, t.type);
        if (t.link_text != nullptr) {
            char text[PATH_MAX] = {};
            EXPECT_GT(::readlink(path.c_str(), text, sizeof text - 1), 0);
            EXPECT_STREQ(text, t.link_text);
        }
        if (t.type == S_IFCHR) {
            EXPECT_EQ(::major(st.st_rdev), t.major);
            EXPECT_EQ(::minor(st.st_rdev), t.minor);
        }
    }
    EXPECT_EQ(temp_files_under(f), std::vector<std::string>{});
}

#endif

// Device nodes, FIFOs, pipes through /proc, sockets, symbolic links, modes and owners are
// Linux's; Windows' devices, read-only files and files held open are rows of OUTPUT_CASES.
TEST_F(OutputPath, PathLeadsToDevicesFifosPipesAndLinkTargets) {
#ifdef _WIN32
    GTEST_SKIP() << "FIFOs, device nodes, /proc and symbolic links are Linux's";
#else
    for (const kind_case &c : KIND_CASES) {
        check_kind_case(c, root.string(), mesh_reference);
    }
#endif
}

TEST_F(OutputPath, DevicesAndOwnersAsRoot) {
#ifdef _WIN32
    GTEST_SKIP() << "device nodes and file owners are Linux's";
#else
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making device nodes and giving files away needs root";
    }
    for (const kind_case &c : ROOT_CASES) {
        check_kind_case(c, root.string(), mesh_reference);
    }
#endif
}

TEST_F(OutputPath, UnwritableLinkTargetKeepsThePreviousPicture) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links and permission bits are Linux's";
#else
    if (::geteuid() == 0) {
        GTEST_SKIP() << "running as root, which writes to read-only folders anyway";
    }
    for (const kind_case &c : PERMISSION_CASES) {
        check_kind_case(c, root.string(), mesh_reference);
    }
#endif
}

}  // namespace
