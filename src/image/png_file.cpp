// The texture reader's system calls: opening a file without blocking and reading from it, in
// the POSIX form and the Windows form. The format's rules are in png_read.cpp.
#include "image/png_read.h"

#ifdef _WIN32

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

bool png_file_take(int fd, unsigned char *dst, size_t n, size_t *got) {
    *got = 0;
    while (*got < n) {
        const size_t left = n - *got;
        const int r =
            _read(fd, dst + *got, left < (1u << 30) ? static_cast<unsigned>(left) : 1u << 30);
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

// The path (UTF-8) as UTF-16 for the wide file calls. A name the system resolves to a device
// (NUL, CON, COM1, anything under \\.\) is refused before it is opened, since opening a device
// can act on it; a folder cannot be opened as a file; what was opened must be a file on disk.
// The handle becomes a C runtime descriptor in binary mode, read as on Linux.
unsigned png_read_file(const char *path, std::vector<unsigned char> *out) {
    out->clear();
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) {
        return PNG_ERROR_OPEN;
    }
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
    const DWORD full_size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(full_size, L'\0');
    if (full_size == 0 || GetFullPathNameW(wide.c_str(), full_size, full.data(), nullptr) == 0 ||
        full.starts_with(L"\\\\.\\")) {
        return PNG_ERROR_OPEN;
    }
    const HANDLE h =
        CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return PNG_ERROR_OPEN;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    LARGE_INTEGER size = {};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(h, &size) ||
        size.QuadPart < 0) {
        CloseHandle(h);
        return PNG_ERROR_OPEN;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return PNG_ERROR_OPEN;
    }
    const unsigned code =
        png_read_bounded({fd, nullptr, static_cast<uint64_t>(size.QuadPart)}, out);
    _close(fd);  // closes the handle too
    if (code != 0) {
        out->clear();
    }
    return code;
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

#endif
