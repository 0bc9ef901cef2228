#include "render/output.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "image/png_write.h"

// Symbolic links followed at most, as the kernel does while resolving a path.
static constexpr int OUTPUT_LINK_LIMIT = 40;

// Writes size bytes to fd, resuming after short writes and interruptions. 0 or errno.
static int output_write_all(int fd, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

// The folder part of a name, with its closing slash ("" for a name without one).
static std::string output_folder_of(const std::string &name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// Follows name link by link while it is a symbolic link; *final gets the name that is not
// one (which may not exist yet), and *st its lstat when it exists (st->st_mode 0 when not).
// A relative link is read against the folder of the link that holds it. *through_proc tells
// whether a link on the way is one of /proc's, whose text need not name its file. 0 or errno.
static int output_follow_links(const std::string &name, std::string *final, struct stat *st,
                               bool *through_proc) {
    std::string current = name;
    *through_proc = false;
    for (int links = 0;; links++) {
        if (::lstat(current.c_str(), st) != 0) {
            if (errno != ENOENT) {
                return errno;
            }
            st->st_mode = 0;
            *final = current;
            return 0;
        }
        if (!S_ISLNK(st->st_mode)) {
            *final = current;
            return 0;
        }
        if (links == OUTPUT_LINK_LIMIT) {
            return ELOOP;
        }
        const std::string folder = output_folder_of(current);
        struct statfs fs;
        if (::statfs(folder.empty() ? "." : folder.c_str(), &fs) == 0 &&
            fs.f_type == PROC_SUPER_MAGIC) {
            *through_proc = true;
        }
        std::string text(static_cast<size_t>(st->st_size > 0 ? st->st_size : 0) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(current.c_str(), text.data(), text.size());
            if (n < 0) {
                return errno;
            }
            if (static_cast<size_t>(n) < text.size()) {
                text.resize(static_cast<size_t>(n));
                break;
            }
            text.resize(text.size() * 2);  // the link grew since the lstat
        }
        current = text.starts_with('/') ? text : folder + text;
    }
}

// Runs write_all with SIGPIPE held back, so that a reader who has gone away makes the write
// fail with EPIPE instead of ending the program; a SIGPIPE raised here is taken back.
static int output_write_stream(int fd, const unsigned char *bytes, size_t size) {
    sigset_t pipe_only;
    sigset_t previous;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
    const int error = output_write_all(fd, bytes, size);
    if (error == EPIPE && sigismember(&previous, SIGPIPE) == 0) {
        const timespec now = {0, 0};
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// Opens the existing non-regular file at path (described by want) for writing, creating and
// truncating nothing. A FIFO without a reader is waited for, as by any writer; a pipe reached
// through /proc/self/fd opens at once, even when its reader is gone (the write says EPIPE).
// *fd is -1 when the path names something else than want by now. 0 or errno.
static int output_open_special(const char *path, const struct stat &want, int *fd) {
    do {
        *fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (*fd < 0 && errno == EINTR);
    if (*fd < 0) {
        return errno;
    }
    struct stat got;
    if (::fstat(*fd, &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
        ::close(*fd);
        *fd = -1;
    }
    return 0;
}

// Writes the bytes into an open device, FIFO or pipe and closes it. 0 or errno.
static int output_write_special(int fd, const unsigned char *bytes, size_t size) {
    int error = output_write_stream(fd, bytes, size);
    // Devices that keep data are synced; FIFOs, pipes and terminals cannot be (EINVAL).
    if (error == 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// Writes the bytes into the regular file at path in place, truncating it first: for a file
// that has no name to replace, reached only through a descriptor in /proc. 0 or errno.
static int output_write_in_place(const char *path, const unsigned char *bytes, size_t size) {
    const int fd = ::open(path, O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int error = output_write_all(fd, bytes, size);
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// Syncs the folder that holds a renamed file, so that the rename survives a power cut. A
// folder that may not be read cannot be opened to sync it; the picture is in place then.
static int output_sync_folder(const std::string &folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error;
}

// Gives the temporary file the owner, group and permission bits of the file it replaces
// (old->st_mode != 0), or those of a newly created file. Owner and group stay the program's
// where it may not set them (EPERM, or EINVAL for an id this system cannot map). 0 or errno.
static int output_take_attributes(int fd, const struct stat &old) {
    if (old.st_mode == 0) {
        // mkstemp makes the file private; give it the mode a newly created file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    struct stat now;
    if (::fstat(fd, &now) != 0) {
        return errno;
    }
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            if (errno != EPERM && errno != EINVAL) {
                return errno;
            }
            if (now.st_gid != old.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
                errno != EPERM && errno != EINVAL) {
                return errno;
            }
        }
    }
    // After fchown, which clears the set-user-ID and set-group-ID bits.
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// Puts the bytes at target through a temporary sibling file and a rename, so that a reader
// never sees a partial picture and a failed write keeps the previous file (described by old,
// st_mode 0 when there is none). 0 or errno.
static int output_replace_file(const std::string &target, const struct stat &old,
                               const unsigned char *bytes, size_t size) {
    const std::string folder = output_folder_of(target);
    std::string temp = (folder.empty() ? "./" : folder) + ".raytrace-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return errno;
    }
    int error = output_take_attributes(fd, old);
    if (error == 0) {
        error = output_write_all(fd, bytes, size);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return error;
    }
    return output_sync_folder(folder);
}

int output_put_bytes(const char *path, const unsigned char *bytes, size_t size) {
    const std::string name = path;
    if (name.empty() || name.ends_with('/')) {
        // Names a folder at best, which a picture cannot replace.
        struct stat st;
        return ::stat(path, &st) == 0 ? ENOTDIR : errno;
    }
    // The path may change between the look and the write: look again, a few times.
    for (int attempt = 0; attempt < 8; attempt++) {
        struct stat st;
        const bool exists = ::stat(path, &st) == 0;
        if (!exists && errno != ENOENT) {
            return errno;
        }
        if (exists && S_ISDIR(st.st_mode)) {
            return EISDIR;
        }
        if (exists && !S_ISREG(st.st_mode)) {
            int fd = -1;
            const int error = output_open_special(path, st, &fd);
            if (error != 0) {
                return error;
            }
            if (fd >= 0) {
                return output_write_special(fd, bytes, size);
            }
            continue;
        }
        std::string target;
        struct stat old;
        bool through_proc = false;
        const int error = output_follow_links(name, &target, &old, &through_proc);
        if (error != 0) {
            return error;
        }
        const bool same =
            exists ? old.st_mode != 0 && old.st_dev == st.st_dev && old.st_ino == st.st_ino
                   : old.st_mode == 0;
        if (same) {
            return output_replace_file(target, old, bytes, size);
        }
        if (exists && through_proc) {
            // A descriptor's link in /proc to a regular file that its text does not name (a
            // deleted file, or one seen from elsewhere): opened the way the path says.
            return output_write_in_place(path, bytes, size);
        }
    }
    return EAGAIN;
}

int output_write_png(const char *path, const uint32_t *pixels, uint32_t width, uint32_t height) {
    png_bytes png = {};
    const int error = png_encode(pixels, width, height, &png);
    if (error != PNG_ENCODE_OK) {
        return error;
    }
    return output_put_bytes(path, png.data.get(), png.size);
}
