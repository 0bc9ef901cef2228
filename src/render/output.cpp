#include "render/output.h"

#include <string>

#include "image/png_write.h"

#ifdef _WIN32

#include <windows.h>

// The Windows form: every call takes the UTF-16 path as the system gave it. Errors are the
// system's codes (GetLastError).

// Writes size bytes to the open handle, resuming after short writes. 0 or the system's code.
static int output_write_all(HANDLE h, const unsigned char *bytes, size_t size) {
    while (size > 0) {
        const DWORD chunk = size < (DWORD{1} << 30) ? static_cast<DWORD>(size) : DWORD{1} << 30;
        DWORD written = 0;
        if (!WriteFile(h, bytes, chunk, &written, nullptr)) {
            return static_cast<int>(GetLastError());
        }
        if (written == 0) {
            return ERROR_WRITE_FAULT;
        }
        bytes += written;
        size -= written;
    }
    return 0;
}

// The folder part of a path, with its closing separator (empty for a bare name).
static std::wstring output_folder_of(const std::wstring &path) {
    const size_t separator = path.find_last_of(L"\\/:");
    return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

// Writes the bytes into an existing device or pipe (NUL, CON, COM1, \\.\pipe\...), opened
// for writing without creating or truncating anything. 0 or the system's code.
static int output_write_device(const wchar_t *path, const unsigned char *bytes, size_t size) {
    const HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    const int error = output_write_all(h, bytes, size);
    CloseHandle(h);
    return error;
}

// Puts the bytes at target through a temporary file in its folder, flushed to disk and then
// moved over the target with write-through, so that the path holds the previous file or the
// whole new one. The temporary file is marked for deletion from its creation until it is whole
// (the system deletes it when the handle closes, also when the process is ended), so that a
// run ended before the move leaves nothing behind, but in the moment between the unmarking
// and the move. On failure the temporary file is deleted. 0 or the system's code.
static int output_replace_file(const std::wstring &target, const unsigned char *bytes,
                               size_t size) {
    const std::wstring folder = output_folder_of(target);
    std::wstring temp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // A name no other run holds: the process id and a counter, tried until one is free.
    static const wchar_t DIGITS[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    unsigned long long seed = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                              GetTickCount() ^ reinterpret_cast<uintptr_t>(&temp);
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; attempt++) {
        std::wstring name = L".raytrace-";
        unsigned long long v = seed + static_cast<unsigned long long>(attempt) * 7919u;
        for (int i = 0; i < 6; i++) {
            name += DIGITS[v % 36];
            v /= 36;
        }
        temp = folder + name;
        h = CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return static_cast<int>(GetLastError());
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        return ERROR_FILE_EXISTS;
    }
    FILE_DISPOSITION_INFO disposition = {TRUE};
    const bool marked =
        SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
    int error = output_write_all(h, bytes, size);
    if (error == 0 && !FlushFileBuffers(h)) {
        error = static_cast<int>(GetLastError());
    }
    if (error == 0 && marked) {
        // Unmarked, and seen to be: a file still marked would vanish once moved.
        disposition.DeleteFile = FALSE;
        FILE_STANDARD_INFO standard = {};
        if (!SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) ||
            !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
            error = static_cast<int>(GetLastError());
        } else if (standard.DeletePending) {
            error = ERROR_ACCESS_DENIED;
        }
    }
    if (!CloseHandle(h) && error == 0) {
        error = static_cast<int>(GetLastError());
    }
    if (error == 0 && !MoveFileExW(temp.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = static_cast<int>(GetLastError());
    }
    if (error != 0) {
        DeleteFileW(temp.c_str());
    }
    return error;
}

// Puts the bytes where path leads: into an existing device or pipe as it is; in place of a
// regular file, or as a new one. A folder, or a file that may not be replaced (read-only, held
// open by a program that shares no deletion), is the system's refusal. 0 or the system's code.
int output_put_bytes(const wchar_t *path, const unsigned char *bytes, size_t size) {
    const std::wstring name = path;
    if (name.empty()) {
        return ERROR_PATH_NOT_FOUND;
    }
    // A look at what is there, asking for no access: no sharing conflicts, no device acted on
    // beyond being opened.
    const HANDLE h = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) {
            return static_cast<int>(error);
        }
        if (name.back() == L'\\' || name.back() == L'/') {
            return ERROR_PATH_NOT_FOUND;
        }
        return output_replace_file(name, bytes, size);  // a new file
    }
    const DWORD type = GetFileType(h);
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool have_info = type == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
        return output_write_device(path, bytes, size);
    }
    if (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return ERROR_ACCESS_DENIED;  // what opening a folder for writing gives
    }
    if (have_info && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return ERROR_ACCESS_DENIED;  // a read-only file is not replaced
    }
    if (name.back() == L'\\' || name.back() == L'/') {
        return ERROR_DIRECTORY;  // a file named as a folder
    }
    // A file another program holds open without sharing its deletion cannot be replaced: found
    // before anything is written, as the sharing violation (32) it is.
    const HANDLE replaced =
        CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (replaced == INVALID_HANDLE_VALUE) {
        return static_cast<int>(GetLastError());
    }
    CloseHandle(replaced);
    return output_replace_file(name, bytes, size);
}

#else

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <ctime>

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

// Gives the file being written the owner, group and permission bits of the file it replaces
// (old->st_mode != 0), or those of a newly created file. Owner and group stay the program's
// where it may not set them (EPERM, or EINVAL for an id this system cannot map). 0 or errno.
static int output_take_attributes(int fd, const struct stat &old) {
    if (old.st_mode == 0) {
        // The file was made private; give it the mode a newly created file would get.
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

// Gives the open file old's attributes and the bytes, and syncs it. 0 or errno.
static int output_fill_file(int fd, const struct stat &old, const unsigned char *bytes,
                            size_t size) {
    int error = output_take_attributes(fd, old);
    if (error == 0) {
        error = output_write_all(fd, bytes, size);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    return error;
}

// Puts the bytes at target through a named temporary sibling file and a rename, so that a
// reader never sees a partial picture and a failed write keeps the previous file (described
// by old, st_mode 0 when there is none). A run killed before the rename leaves the temporary
// file: the form for folders that cannot hold a file without a name. 0 or errno.
static int output_replace_named(const std::string &target, const struct stat &old,
                                const unsigned char *bytes, size_t size) {
    const std::string folder = output_folder_of(target);
    std::string temp = (folder.empty() ? "./" : folder) + ".raytrace-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return errno;
    }
    int error = output_fill_file(fd, old, bytes, size);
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

// Gives the open file that has no name yet (O_TMPFILE) the name given: by its entry in
// /proc/self/fd, else (no /proc) by the descriptor itself (AT_EMPTY_PATH, which older
// kernels refuse with ENOENT to a process without CAP_DAC_READ_SEARCH). Never replaces a
// name: EEXIST where one is taken. 0 or errno.
static int output_link_unnamed(int fd, const std::string &name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error == EEXIST) {
        return error;
    }
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    return errno == EEXIST ? EEXIST : error;
}

// A name in the folder (with its closing slash, or "./") that no file had a moment ago.
static std::string output_temp_name(const std::string &folder, unsigned attempt) {
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    timespec now = {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    uint64_t v = (uint64_t{static_cast<uint32_t>(::getpid())} << 32) ^
                 static_cast<uint64_t>(now.tv_nsec) ^ (uint64_t{attempt} * 0x9e3779b97f4a7c15u);
    std::string name = folder + ".raytrace-";
    for (int i = 0; i < 6; i++) {
        name += DIGITS[v % 36];
        v /= 36;
    }
    return name;
}

// Puts the bytes at target as output_replace_named does, but written into a file that has no
// name until it is whole and synced (O_TMPFILE in the target's folder): a run killed while it
// writes leaves nothing behind. The file then takes the target's name at once where there is
// none to replace; else it is linked in under a temporary name and renamed over the target,
// the one moment (two system calls) a kill would leave a name behind. A folder whose file
// system cannot make such a file, or link it, goes the named way. 0 or errno.
static int output_replace_file(const std::string &target, const struct stat &old,
                               const unsigned char *bytes, size_t size) {
    const std::string folder = output_folder_of(target);
    const std::string in = folder.empty() ? "./" : folder;
    const int fd = ::open(in.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        // EOPNOTSUPP, EISDIR (a kernel that does not know the flag), or a folder the named
        // form fails on too, with the code it has always given.
        return output_replace_named(target, old, bytes, size);
    }
    int error = output_fill_file(fd, old, bytes, size);
    if (error != 0) {
        ::close(fd);
        return error;
    }
    // Where there is no file to replace, the target's name at once; else (or where a file
    // was made there since the look) a free temporary name, then the rename over the target.
    std::string temp;
    error = old.st_mode == 0 ? output_link_unnamed(fd, target) : EEXIST;
    for (unsigned attempt = 0; attempt < 100 && error == EEXIST; attempt++) {
        temp = output_temp_name(in, attempt);
        error = output_link_unnamed(fd, temp);
    }
    if (error == 0 && !temp.empty() && ::rename(temp.c_str(), target.c_str()) != 0) {
        const int refused = errno;
        ::unlink(temp.c_str());
        ::close(fd);
        return refused;
    }
    ::close(fd);  // synced, and linked or given up: its result tells nothing more
    if (error != 0) {
        // No name could be given (no /proc and no capability to link a descriptor, or a
        // file system that refuses): written again the named way, which keeps the old file.
        return output_replace_named(target, old, bytes, size);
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

#endif

int output_write_png(const output_char *path, const uint32_t *pixels, uint32_t width,
                     uint32_t height) {
    png_bytes png = {};
    const int error = png_encode(pixels, width, height, &png);
    if (error != PNG_ENCODE_OK) {
        return error;
    }
    return output_put_bytes(path, png.data.get(), png.size);
}
