#include "render/output.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "render/png_write.h"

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

// Puts the bytes at path through a temporary sibling file and a rename, so that a reader
// never sees a partial picture and a failed write keeps the previous file. 0 or errno.
static int output_replace_file(const char *path, const unsigned char *bytes, size_t size) {
    const std::string target = path;
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string temp = folder + (slash == std::string::npos ? "/" : "") + ".raytrace-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return errno;
    }
    // mkstemp makes the file private; give it the mode a newly created file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    int error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    if (error == 0) {
        error = output_write_all(fd, bytes, size);
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), path) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
    }
    return error;
}

int output_write_png(const char *path, const uint32_t *pixels, uint32_t width, uint32_t height) {
    png_bytes png = {};
    const int error = png_encode(pixels, width, height, &png);
    if (error != PNG_ENCODE_OK) {
        return error;
    }
    return output_replace_file(path, png.data.get(), png.size);
}
