// The texture reader's system calls, for systems with POSIX files: opening a file without
// blocking and reading from it. The format's rules are in png_read.cpp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "image/png_read.h"

bool png_file_take(int fd, unsigned char *dst, size_t n, size_t *got) {
    *got = 0;
    while (*got < n) {
        const ssize_t r = ::read(fd, dst + *got, n - *got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            return false;
        }
        if (r == 0) {
            break;
        }
        *got += static_cast<size_t>(r);
    }
    return true;
}

unsigned png_read_file(const char *path, std::vector<unsigned char> *out) {
    out->clear();
    // Anything but a regular file is refused before it is opened (opening a device can act on
    // it); the open itself cannot block, and what it opened is checked again.
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return PNG_ERROR_OPEN;
    }
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return PNG_ERROR_OPEN;
    }
    unsigned code = PNG_ERROR_OPEN;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0) {
        code = png_read_bounded({fd, nullptr, static_cast<uint64_t>(st.st_size)}, out);
    }
    ::close(fd);
    if (code != 0) {
        out->clear();
    }
    return code;
}
