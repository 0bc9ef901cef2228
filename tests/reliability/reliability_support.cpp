#include "reliability/reliability_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

std::string scratch_make() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "raytrace-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

void scratch_remove(const std::string &path) {
    std::error_code ec;
    // A test may have taken write permission away from a folder inside.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path, ec);
}

bytes file_read(const std::string &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (ok != nullptr) {
        *ok = static_cast<bool>(in);
    }
    if (!in) {
        return {};
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void file_write(const std::string &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> temp_files_in(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = ::opendir(folder.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = ::readdir(d)) {
        if (std::strncmp(e->d_name, ".raytrace-", 10) == 0) {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    return names;
}

program_child program_start(const std::string &exe, const std::vector<std::string> &args,
                            const std::string &cwd, const std::string &log_folder,
                            program_limits limits) {
    static int serial = 0;
    const std::string stem = log_folder + "/run-" + std::to_string(++serial);
    program_child c = {-1, stem + ".out", stem + ".err"};
    // Everything the child needs is prepared before the fork.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(exe.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    const int out = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 || err < 0) {
        std::perror("open");
        std::abort();
    }
    std::fflush(nullptr);
    c.pid = ::fork();
    if (c.pid == 0) {
        if (::chdir(cwd.c_str()) != 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        if (limits.file_size >= 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {static_cast<rlim_t>(limits.file_size),
                                  static_cast<rlim_t>(limits.file_size)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (limits.address_space >= 0) {
            const rlimit limit = {static_cast<rlim_t>(limits.address_space),
                                  static_cast<rlim_t>(limits.address_space)};
            ::setrlimit(RLIMIT_AS, &limit);
        }
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
    if (c.pid < 0) {
        std::perror("fork");
        std::abort();
    }
    return c;
}

static std::string program_log(const std::string &path) {
    const bytes b = file_read(path);
    return std::string(b.begin(), b.end());
}

program_result program_wait(const program_child &c, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(c.pid, &st, WNOHANG);
        if (r == c.pid) {
            break;
        }
        if (r < 0 && errno != EINTR) {
            std::perror("waitpid");
            std::abort();
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(c.pid, SIGKILL);  // a hang: the test sees the signal
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    program_result r = {-1, 0, program_log(c.err_path), program_log(c.out_path)};
    if (WIFEXITED(st)) {
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
    }
    return r;
}

program_result program_run(const std::string &exe, const std::vector<std::string> &args,
                           const std::string &cwd, const std::string &log_folder,
                           program_limits limits) {
    return program_wait(program_start(exe, args, cwd, log_folder, limits));
}

std::string stderr_without_time(const std::string &err) {
    // "Rendered in <digits>.<two digits>s." (no std::regex: GCC 12 warns inside it under ASan)
    const std::string lead = "Rendered in ";
    std::string result = err;
    for (size_t at = result.find(lead); at != std::string::npos;
         at = result.find(lead, at + lead.size())) {
        size_t i = at + lead.size();
        const size_t digits = i;
        while (i < result.size() && std::isdigit(static_cast<unsigned char>(result[i]))) {
            i++;
        }
        if (i > digits && i + 5 <= result.size() && result[i] == '.' &&
            std::isdigit(static_cast<unsigned char>(result[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(result[i + 2])) && result[i + 3] == 's' &&
            result[i + 4] == '.') {
            result.replace(digits, i + 3 - digits, "#.##");
        }
    }
    return result;
}

unsigned png_decode_rgba(const bytes &png, rgba_image *out) {
    unsigned char *rgba = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    const unsigned error = lodepng_decode32(&rgba, &w, &h, png.data(), png.size());
    if (error == 0) {
        *out = {w, h, bytes(rgba, rgba + static_cast<size_t>(w) * h * 4)};
    }
    std::free(rgba);
    return error;
}

bytes png_encode_as(const bytes &raw, unsigned w, unsigned h, const png_format &fmt) {
    LodePNGState state;
    lodepng_state_init(&state);
    // The raw pixels are already in the file's layout: no conversion, no automatic choice.
    state.encoder.auto_convert = 0;
    state.info_raw.colortype = fmt.colour_type;
    state.info_raw.bitdepth = fmt.bit_depth;
    state.info_png.color.colortype = fmt.colour_type;
    state.info_png.color.bitdepth = fmt.bit_depth;
    state.info_png.interlace_method = fmt.interlace;
    for (uint32_t p : fmt.palette) {
        lodepng_palette_add(&state.info_raw, p & 0xff, p >> 8 & 0xff, p >> 16 & 0xff, p >> 24);
        lodepng_palette_add(&state.info_png.color, p & 0xff, p >> 8 & 0xff, p >> 16 & 0xff,
                            p >> 24);
    }
    unsigned char *png = nullptr;
    size_t size = 0;
    const unsigned error = lodepng_encode(&png, &size, raw.data(), w, h, &state);
    lodepng_state_cleanup(&state);
    bytes result;
    if (error == 0) {
        result.assign(png, png + size);
    } else {
        std::fprintf(stderr, "png_encode_as: encoder error %u\n", error);
    }
    std::free(png);
    return result;
}

bytes png_encode_rgba(const rgba_image &img) {
    return png_encode_as(img.pixels, img.width, img.height, {LCT_RGBA, 8, 0, {}});
}

size_t png_chunk_offset(const bytes &png, const char *type) {
    if (png.size() < 8) {
        return 0;
    }
    const unsigned char *begin = png.data();
    const unsigned char *end = begin + png.size();
    const unsigned char *chunk = lodepng_chunk_find_const(begin + 8, end, type);
    if (chunk == nullptr || chunk >= end || end - chunk < 12) {
        return 0;
    }
    return static_cast<size_t>(chunk - begin);
}

void png_chunk_fix_crc(bytes *png, size_t offset) {
    lodepng_chunk_generate_crc(png->data() + offset);
}

static void png_append_chunk(bytes *png, const char *type, const bytes &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_chunk_create(&out, &size, static_cast<unsigned>(data.size()), type, data.data());
    png->insert(png->end(), out, out + size);
    std::free(out);
}

bytes png_assemble(uint32_t width, uint32_t height, unsigned bit_depth, unsigned colour_type,
                   const bytes &zlib_data) {
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bytes ihdr = {static_cast<unsigned char>(width >> 24),
                        static_cast<unsigned char>(width >> 16),
                        static_cast<unsigned char>(width >> 8),
                        static_cast<unsigned char>(width),
                        static_cast<unsigned char>(height >> 24),
                        static_cast<unsigned char>(height >> 16),
                        static_cast<unsigned char>(height >> 8),
                        static_cast<unsigned char>(height),
                        static_cast<unsigned char>(bit_depth),
                        static_cast<unsigned char>(colour_type),
                        0,
                        0,
                        0};
    png_append_chunk(&png, "IHDR", ihdr);
    png_append_chunk(&png, "IDAT", zlib_data);
    png_append_chunk(&png, "IEND", {});
    return png;
}

bytes zlib_compress(const bytes &data) {
    unsigned char *out = nullptr;
    size_t size = 0;
    lodepng_zlib_compress(&out, &size, data.data(), data.size(),
                          &lodepng_default_compress_settings);
    bytes result(out, out + size);
    std::free(out);
    return result;
}

// Bits go out least significant first; Huffman codes most significant bit first.
struct bit_writer {
    bytes *out;
    unsigned used;  // bits used in out->back()
};

static void bits_put(bit_writer *w, uint32_t value, unsigned count, bool code) {
    for (unsigned i = 0; i < count; i++) {
        const unsigned bit = code ? value >> (count - 1 - i) & 1 : value >> i & 1;
        if (w->used == 0) {
            w->out->push_back(0);
        }
        w->out->back() |= static_cast<unsigned char>(bit << w->used);
        w->used = (w->used + 1) % 8;
    }
}

bytes zlib_zeros(size_t n) {
    bytes z = {0x78, 0x01};  // deflate, 32K window, no dictionary; a multiple of 31
    bit_writer w = {&z, 0};
    bits_put(&w, 1, 1, false);  // last block
    bits_put(&w, 1, 2, false);  // fixed Huffman codes
    // Literals 0..143 have the 8-bit codes 0x30 + value; length 258 is code 285 (8 bits,
    // 0xc5) and distance 1 is code 0 (5 bits); the end of the block is 256 (7 zero bits).
    size_t left = n;
    if (left > 0) {
        bits_put(&w, 0x30, 8, true);
        left--;
    }
    for (; left >= 258; left -= 258) {
        bits_put(&w, 0xc5, 8, true);
        bits_put(&w, 0, 5, true);
    }
    for (; left > 0; left--) {
        bits_put(&w, 0x30, 8, true);
    }
    bits_put(&w, 0, 7, true);
    // Adler-32 of n zeros: a stays 1, b gains 1 per byte.
    const uint32_t adler = static_cast<uint32_t>(n % 65521) << 16 | 1;
    for (int shift = 24; shift >= 0; shift -= 8) {
        z.push_back(static_cast<unsigned char>(adler >> shift));
    }
    return z;
}
