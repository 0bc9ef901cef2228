// Writing the picture durably: the file synced before it takes its name, and its folder synced
// after. The program's own fsync, rename and linkat are this file's, which note each call and
// pass it on to the C library's (linked into this test program alone, so that no other test
// sees them). Linux only.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "render/output.h"
#include "support/files.h"

namespace {

// A call the writer made: an fsync (of a folder or not, and which file), or a rename or
// linkat giving a file the name `to`, and whether it succeeded.
struct sync_call {
    enum { SYNC, RENAME, LINK } kind;
    bool folder;
    dev_t dev;
    ino_t ino;
    std::string to;
    bool done;
};

// The calls made while recording is set; linkat refuses every call (EPERM) while refuse_links
// is set, as a file system that cannot link an unnamed file does.
struct sync_log {
    bool recording;
    bool refuse_links;
    std::vector<sync_call> calls;
};

sync_log sync_calls;

// The C library's own form of a function this file replaces.
template <typename F>
F sync_real(const char *name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void sync_note(sync_call call) {
    if (sync_calls.recording) {
        const int saved = errno;
        sync_calls.calls.push_back(std::move(call));
        errno = saved;
    }
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = sync_real<int (*)(int)>("fsync");
    const int result = real(fd);
    const int saved = errno;
    struct stat st = {};
    const bool known = ::fstat(fd, &st) == 0;
    errno = saved;
    sync_note(
        {sync_call::SYNC, known && S_ISDIR(st.st_mode), st.st_dev, st.st_ino, "", result == 0});
    return result;
}

extern "C" int rename(const char *from, const char *to) noexcept {
    static const auto real = sync_real<int (*)(const char *, const char *)>("rename");
    const int result = real(from, to);
    sync_note({sync_call::RENAME, false, 0, 0, to, result == 0});
    return result;
}

extern "C" int linkat(int from_folder, const char *from, int to_folder, const char *to,
                      int flags) noexcept {
    static const auto real =
        sync_real<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (sync_calls.recording && sync_calls.refuse_links) {
        sync_note({sync_call::LINK, false, 0, 0, to, false});
        errno = EPERM;
        return -1;
    }
    const int result = real(from_folder, from, to_folder, to, flags);
    sync_note({sync_call::LINK, false, 0, 0, to, result == 0});
    return result;
}

namespace {

namespace fs = std::filesystem;

const uint32_t PICTURE[] = {0xff030201u, 0xff060504u, 0xff090807u, 0xff0c0b0au};

// Whether a sync reached the picture's file or the target's folder, as each is now (told by
// device and inode number).
bool sync_reaches(const sync_call &c, const struct stat &picture, const struct stat &folder) {
    const struct stat &want = c.folder ? folder : picture;
    return c.kind == sync_call::SYNC && c.done && c.dev == want.st_dev && c.ino == want.st_ino;
}

// The calls as words, for the failure messages.
std::string sync_describe(const std::vector<sync_call> &calls, const struct stat &picture,
                          const struct stat &folder, const std::string &target) {
    std::string text;
    for (const sync_call &c : calls) {
        text += text.empty() ? "" : ", ";
        if (c.kind == sync_call::SYNC) {
            text += std::string("sync ") +
                    (sync_reaches(c, picture, folder) ? "the " : "another ") +
                    (c.folder ? "folder" : "file");
        } else {
            text += std::string(c.kind == sync_call::RENAME ? "rename" : "link") +
                    (c.done ? "" : " refused") + (c.to == target ? " to the target" : " aside");
        }
    }
    return text;
}

class OutputSync : public TempFolder {};

// On every way the picture takes its name: the picture's file synced before it is given the
// target's name, and the target's folder synced after that.
TEST_F(OutputSync, FileSyncedThenNamedThenFolderSynced) {
    fs::create_directory(root / "sub");
    const struct {
        const char *name;
        const char *path;     // written, under root
        const char *target;   // where the picture lands, under root
        const char *earlier;  // an earlier file at the target, or null
        bool refuse_links;    // as a file system that cannot link an unnamed file
    } cases[] = {
        {"a new picture", "pic.png", "pic.png", nullptr, false},
        {"replacing a picture", "pic.png", "pic.png", "earlier", false},
        {"through a link into another folder", "link.png", "sub/pic.png", "earlier", false},
        {"a named temporary file", "pic.png", "pic.png", "earlier", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path target = root / c.target;
        fs::remove(target);
        fs::remove(root / c.path);
        if (c.earlier != nullptr) {
            file_write(target, bytes_of(c.earlier));
        }
        if (target != root / c.path) {
            fs::create_symlink(target, root / c.path);
        }
        sync_calls = {.recording = true, .refuse_links = c.refuse_links, .calls = {}};
        const int error = output_write_png((root / c.path).c_str(), PICTURE, 2, 2);
        sync_calls.recording = false;
        ASSERT_EQ(error, 0);

        struct stat picture = {};
        struct stat folder = {};
        ASSERT_EQ(::stat(target.c_str(), &picture), 0);
        ASSERT_EQ(::stat(target.parent_path().c_str(), &folder), 0);
        const std::vector<sync_call> &calls = sync_calls.calls;
        const std::string name = target.string();
        const std::string said = sync_describe(calls, picture, folder, name);
        size_t named = calls.size();  // the last name given to the target
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].kind != sync_call::SYNC && calls[i].done && calls[i].to == name) {
                named = i;
            }
        }
        ASSERT_LT(named, calls.size()) << "the picture never took the target's name: " << said;
        bool synced_before = false;
        bool folder_after = false;
        for (size_t i = 0; i < calls.size(); i++) {
            if (sync_reaches(calls[i], picture, folder)) {
                synced_before = synced_before || (!calls[i].folder && i < named);
                folder_after = folder_after || (calls[i].folder && i > named);
            }
        }
        EXPECT_TRUE(synced_before) << "the picture's file not synced before its naming: " << said;
        EXPECT_TRUE(folder_after) << "the folder not synced after the naming: " << said;
        EXPECT_EQ(temp_files_in(target.parent_path()), std::vector<std::string>{}) << said;
    }
}

}  // namespace
