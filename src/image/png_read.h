// Reading PNG files: a bounded read of a file's chunks, which never blocks and never reads past
// what the image can need. The decoding is in image/png_decode.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/png_format.h"

// The decoder's codes that the reader gives itself: a path that cannot be opened or read, or
// that names anything but a regular file ("failed to open file for reading"); chunks beyond
// what the header's dimensions can need (the code the decoder gives image data that do not
// match the dimensions, such as a decompression bomb).
constexpr unsigned PNG_ERROR_OPEN = 78;
constexpr unsigned PNG_ERROR_TOO_LARGE = 91;
// The decoder's "memory allocation failed", when the file's bytes cannot be held (where no
// out-of-memory handler ends the program first, as the programs' does).
constexpr unsigned PNG_ERROR_NO_MEMORY = 83;

// Room for ancillary chunks (profiles, text, metadata) beyond the image data: the largest
// text or colour profile that the decoder accepts by default.
constexpr uint64_t PNG_ANCILLARY_ALLOWANCE = 16u << 20;

// Where the reader takes its bytes: an open file read from its current offset (fd >= 0),
// else memory. size is the file's size (from fstat) or the memory's.
struct png_source {
    int fd;
    const unsigned char *data;
    uint64_t size;
};

// The most bytes of chunks after the header that an image of this header can need: the image
// data deflated in the longest form an encoder writes (fixed-code literals, 9 bits a byte;
// stored blocks are shorter), room for a flush and a chunk frame at every scanline and every
// 64 KiB, and the ancillary allowance. Saturates at UINT64_MAX.
uint64_t png_read_budget(uint32_t width, uint32_t height, unsigned colour_type, unsigned bit_depth,
                         unsigned interlace);

// Reads a PNG file into *out: the signature and header, then chunk by chunk up to and with the
// end chunk, never further. It stops early where the decoder's verdict is already decided by
// what was read (a header it refuses, a chunk cut off by the end of the file or longer than
// the format allows, a critical chunk of a type it does not know); what *out then holds gives
// the decoder the same code as the whole file. Returns 0 when *out is ready to be decoded (it
// may still be broken), PNG_ERROR_TOO_LARGE when the file's chunks exceed png_read_budget,
// PNG_ERROR_OPEN when a read fails, PNG_ERROR_NO_MEMORY when the bytes cannot be held.
unsigned png_read_bounded(const png_source &src, std::vector<unsigned char> *out);

// Opens path without blocking and reads it with png_read_bounded. Anything but a regular
// file (a folder, FIFO, device or socket; on Windows a folder or a device name such as NUL,
// CON or COM1) fails with PNG_ERROR_OPEN without being read. The system calls, POSIX and
// Windows, are in image/png_file.cpp, apart from the format's rules.
unsigned png_read_file(const char *path, std::vector<unsigned char> *out);

// The reader's one read from a file: up to n bytes from fd at its current offset into dst,
// an interrupted read retried; *got tells how many came, fewer than n only at the end of
// the file. False when a read fails (*got then holds the bytes read before it).
bool png_file_take(int fd, unsigned char *dst, size_t n, size_t *got);
