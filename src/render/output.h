// Writing the finished picture.
#pragma once

#include <cstddef>
#include <cstdint>

// The characters of a path as the system gives them: UTF-16 on Windows, bytes elsewhere.
#ifdef _WIN32
using output_char = wchar_t;
#else
using output_char = char;
#endif

// Encodes width x height packed pixels (8-bit RGBA in memory) as a PNG file at path, with
// png_encode's default settings (image/png_write.h), and puts it where opening path for
// writing would lead:
// - into an existing device, FIFO or pipe (symbolic links followed), opened for writing
//   without creating or truncating anything; a FIFO without a reader is waited for;
// - a regular file, or a name that does not exist yet, at the end of the path's symbolic
//   links: the bytes go to a file in that folder that has no name until it is whole and synced
//   (O_TMPFILE; a named temporary file where the file system has no such files), which then
//   takes the name or replaces the file (keeping its permission bits, and its owner and group
//   where the program may set them) and the folder is synced. The links stay links, and the
//   file appears whole or not at all.
// Returns 0 on success, else the encoder's code (png_encode_error, 200 and up) or the system's
// errno (EISDIR for a folder, ELOOP for a loop of links); no temporary file is left behind on
// failure, nor by a run killed while it writes (but for the named form).
// On Windows: a device or pipe (NUL, CON, COM1, \\.\pipe\...) is written into; a regular file
// or a new name goes through a temporary file in its folder, marked for deletion while it is
// written (so that a process ended then leaves none), flushed to disk and moved over the
// target (MoveFileExW, replacing, write-through). The code is then the system's (GetLastError):
// 5 for a folder or a read-only file, 32 for a file another program holds open without
// sharing, 3 for a missing folder.
int output_write_png(const output_char *path, const uint32_t *pixels, uint32_t width,
                     uint32_t height);

// The second half of output_write_png: puts size encoded bytes where path leads, in the same
// ways. 0, or errno (on Windows the system's code).
int output_put_bytes(const output_char *path, const unsigned char *bytes, size_t size);
