// Reading texture files: a bounded read of a PNG file's chunks, which never blocks and never
// reads past what the image can need, and its decoding into 8-bit RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The decoder's codes that the reader gives itself: a path that cannot be opened or read, or
// that names anything but a regular file ("failed to open file for reading"); chunks beyond
// what the header's dimensions can need (the code the decoder gives image data that do not
// match the dimensions, such as a decompression bomb).
constexpr unsigned PNG_ERROR_OPEN = 78;
constexpr unsigned PNG_ERROR_TOO_LARGE = 91;
// The decoder's "memory allocation failed", when the file's bytes cannot be held (where no
// out-of-memory handler ends the program first, as the programs' does).
constexpr unsigned PNG_ERROR_NO_MEMORY = 83;

// Bytes of the signature and the header chunk, which every PNG file starts with.
constexpr size_t PNG_HEAD_SIZE = 33;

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
// CON or COM1) fails with PNG_ERROR_OPEN without being read.
unsigned png_read_file(const char *path, std::vector<unsigned char> *out);

// Decodes a PNG held in memory into 8-bit RGBA, four bytes a pixel in rows from the top, in
// an array from malloc (*rgba; release it with free). Returns the decoder's code, 0 on
// success. LodePNG is the decoder of record: the common forms (8-bit grey, grey with alpha,
// RGB and RGBA, not interlaced, with no chunks but the header, the image data and the end
// chunk) take png_decode_fast, everything else and every fault go to LodePNG, so the pixels
// and codes are always LodePNG's.
unsigned png_decode_rgba(const unsigned char *png, size_t size, unsigned char **rgba,
                         unsigned *width, unsigned *height);

// The fast path alone: true with the pixels when the input has one of the common forms and
// is valid in every respect LodePNG checks (checksums of the chunks, the zlib header and
// Adler-32, the exact data size, the filter types) with a deflate stream in canonical form
// (every code complete, no reserved symbol); false, with nothing allocated, otherwise.
bool png_decode_fast(const unsigned char *png, size_t size, unsigned char **rgba, unsigned *width,
                     unsigned *height);
