// Helpers of the reliability tests: scratch folders, whole-file reads and writes, runs of the
// programs as child processes, and PNG fixtures made with the codec's own encoder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <lodepng.h>

using bytes = std::vector<unsigned char>;

// A new empty folder under the system's temporary folder; its path.
std::string scratch_make();

// Removes a scratch folder and everything in it, restoring write permission first.
void scratch_remove(const std::string &path);

// The whole file, or an empty vector with *ok = false when it cannot be read.
bytes file_read(const std::string &path, bool *ok = nullptr);
void file_write(const std::string &path, const bytes &data);
bool file_exists(const std::string &path);

// Names in folder that start with ".raytrace-": the program's temporary files.
std::vector<std::string> temp_files_in(const std::string &folder);

// How a child process ended and what it wrote.
struct program_result {
    int status;  // exit status; -1 when a signal ended it
    int signal;  // the signal that ended it, or 0
    std::string err;
    std::string out;
};

// A started child: its pid and the files that collect its standard output and error.
struct program_child {
    pid_t pid;
    std::string out_path;
    std::string err_path;
};

// Resource limits for a child, each applied when not negative: RLIMIT_FSIZE in bytes (with
// SIGXFSZ ignored, so that write() fails with EFBIG instead) and RLIMIT_AS in bytes.
struct program_limits {
    long file_size;
    long address_space;
};

constexpr program_limits NO_LIMITS = {-1, -1};

// Starts exe with args in folder cwd; its output goes to two files in log_folder.
program_child program_start(const std::string &exe, const std::vector<std::string> &args,
                            const std::string &cwd, const std::string &log_folder,
                            program_limits limits = NO_LIMITS);

// Waits for the child to end (killing it after timeout_s seconds) and collects its output.
program_result program_wait(const program_child &c, double timeout_s = 600);

// Start and wait in one.
program_result program_run(const std::string &exe, const std::vector<std::string> &args,
                           const std::string &cwd, const std::string &log_folder,
                           program_limits limits = NO_LIMITS);

// stderr with the seconds of the timing line replaced by "#.##", for exact comparisons.
std::string stderr_without_time(const std::string &err);

// A decoded picture: 8-bit RGBA bytes, row after row.
struct rgba_image {
    unsigned width;
    unsigned height;
    bytes pixels;
};

// Decodes PNG bytes the way the texture loader does (8-bit RGBA); the decoder's code.
unsigned png_decode_rgba(const bytes &png, rgba_image *out);

// How a fixture is stored: the PNG's colour type, bit depth, interlace method and, for
// palette images, the palette's RGBA entries.
struct png_format {
    LodePNGColorType colour_type;
    unsigned bit_depth;
    unsigned interlace;  // 0 none, 1 Adam7
    std::vector<uint32_t> palette;
};

// Encodes raw pixels that are already in fmt's own layout (samples of bit_depth, big-endian
// for 16 bits, packed rows for depths below 8) into a PNG of exactly that format.
bytes png_encode_as(const bytes &raw, unsigned w, unsigned h, const png_format &fmt);

// Plain 8-bit RGBA PNG of the given pixels.
bytes png_encode_rgba(const rgba_image &img);

// Offset of the first chunk of the given type (its length field), or 0 when there is none.
size_t png_chunk_offset(const bytes &png, const char *type);

// Recomputes the checksum of the chunk at offset after its data were changed.
void png_chunk_fix_crc(bytes *png, size_t offset);

// A PNG file from parts: signature, IHDR with the given fields, one IDAT holding zlib_data
// and IEND, each with a correct checksum.
bytes png_assemble(uint32_t width, uint32_t height, unsigned bit_depth, unsigned colour_type,
                   const bytes &zlib_data);

// data compressed as one zlib stream by the codec's compressor.
bytes zlib_compress(const bytes &data);

// A zlib stream of n zero bytes, written directly (one literal, then copies of 258 bytes):
// about 1/1300 of n, made in a fraction of the time the compressor would take.
bytes zlib_zeros(size_t n);

// True when this build (and so the programs beside it) runs under a sanitizer, whose
// runtime reserves far more address space than any RLIMIT_AS that tests could set.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool BUILT_WITH_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool BUILT_WITH_SANITIZER = true;
#else
constexpr bool BUILT_WITH_SANITIZER = false;
#endif
#else
constexpr bool BUILT_WITH_SANITIZER = false;
#endif
