// Texture files a user can hand raytrace_preview: every broken one ends the run with exactly
// one FATAL line naming the path with the decoder's code, status 1 and nothing written; the
// unusual but valid ones load, sample to their own pixels and render.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "image/png_read.h"
#include "picture_compare.h"
#include "reliability/reliability_support.h"
#include "shading/texture.h"
#include "support/expect.h"
#include "support/files.h"
#include "support/program.h"

namespace {

const std::string PREVIEW = RAYTRACE_PREVIEW_PATH;

// A scratch working folder holding textures/ with copies of the real images, where
// raytrace_preview runs and writes out.png.
class TextureInput : public testing::Test {
   protected:
    void SetUp() override {
        root = temp_folder_make().string();
        work = root + "/work";
        std::filesystem::create_directories(work + "/textures");
        std::filesystem::copy_file("textures/grass.png", work + "/textures/grass.png");
        std::filesystem::copy_file("textures/mercator.png", work + "/textures/mercator.png");
    }
    void TearDown() override { temp_folder_remove(root); }

    program_result render() { return program_run(PREVIEW, {"out.png"}, work); }

    std::string root;
    std::string work;
};

// The small valid image that the broken fixtures are cut from: 8 x 8 RGB, one IDAT.
bytes base_png() {
    bytes raw(8 * 8 * 3);
    for (size_t i = 0; i < raw.size(); i++) {
        raw[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    return png_encode_as(raw, 8, 8, {LCT_RGB, 8, 0, {}});
}

bytes cut(size_t size) {
    bytes png = base_png();
    png.resize(size);
    return png;
}

// Byte at offset within the data of the named chunk set to value; the chunk's checksum is
// then made right again unless fix_crc is false.
bytes with_byte(const char *chunk, size_t offset, unsigned char value, bool fix_crc = true) {
    bytes png = base_png();
    const size_t at = png_chunk_offset(png, chunk);
    png[at + 8 + offset] = value;
    if (fix_crc) {
        png_chunk_fix_crc(&png, at);
    }
    return png;
}

bytes with_size(uint32_t w, uint32_t h) {
    bytes png = base_png();
    const size_t at = png_chunk_offset(png, "IHDR");
    for (int i = 0; i < 4; i++) {
        png[at + 8 + i] = static_cast<unsigned char>(w >> (24 - 8 * i));
        png[at + 12 + i] = static_cast<unsigned char>(h >> (24 - 8 * i));
    }
    png_chunk_fix_crc(&png, at);
    return png;
}

// LodePNG's code for the bytes, 0 when they decode: what the program passes on for a file
// that holds them. Versions of LodePNG give some broken files different codes (a chunk type of
// zero bytes is an unknown critical chunk, 69, to one and a bad chunk name, 121, to a later
// one), so the tests ask the linked decoder rather than name one version's code.
unsigned lodepng_verdict(const unsigned char *data, size_t size) {
    unsigned char *rgba = nullptr;
    unsigned w = 0;
    unsigned h = 0;
    const unsigned code = lodepng_decode32(&rgba, &w, &h, data, size);
    std::free(rgba);
    return code;
}

// In a table of cases: the code is the decoder's verdict on the file's bytes.
constexpr unsigned DECODER_VERDICT = ~0u;

struct bad_texture {
    const char *name;
    void (*put)(const std::string &path);  // makes the file (or whatever stands) at path
    unsigned code;                         // the program's own code for it, or DECODER_VERDICT
};

void put_bytes(const std::string &path, const bytes &b) {
    std::filesystem::remove(path);
    file_write(path, b);
}

const bad_texture BAD_TEXTURES[] = {
    {"missing", [](const std::string &p) { std::filesystem::remove(p); }, 78},
    {"empty", [](const std::string &p) { put_bytes(p, {}); }, DECODER_VERDICT},
    {"a folder",
     [](const std::string &p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
     },
     78},
    {"text, not a PNG",
     [](const std::string &p) {
         const std::string text = "This is not a picture, it is a text file.\n";
         put_bytes(p, bytes(text.begin(), text.end()));
     },
     DECODER_VERDICT},
    {"signature only", [](const std::string &p) { put_bytes(p, cut(8)); }, DECODER_VERDICT},
    {"cut in the signature", [](const std::string &p) { put_bytes(p, cut(5)); }, DECODER_VERDICT},
    {"cut in the header", [](const std::string &p) { put_bytes(p, cut(20)); }, DECODER_VERDICT},
    {"cut after the header", [](const std::string &p) { put_bytes(p, cut(33)); }, DECODER_VERDICT},
    {"cut in the image data",
     [](const std::string &p) {
         const bytes png = base_png();
         const size_t at = png_chunk_offset(png, "IDAT");
         put_bytes(p, cut(at + 8 + lodepng_chunk_length(png.data() + at) / 2));
     },
     DECODER_VERDICT},
    {"cut before the end chunk",
     [](const std::string &p) { put_bytes(p, cut(base_png().size() - 12)); }, DECODER_VERDICT},
    {"cut in the end chunk", [](const std::string &p) { put_bytes(p, cut(base_png().size() - 3)); },
     DECODER_VERDICT},
    {"header: colour type 5", [](const std::string &p) { put_bytes(p, with_byte("IHDR", 9, 5)); },
     DECODER_VERDICT},
    {"header: bit depth 7", [](const std::string &p) { put_bytes(p, with_byte("IHDR", 8, 7)); },
     DECODER_VERDICT},
    {"header: compression method 1",
     [](const std::string &p) { put_bytes(p, with_byte("IHDR", 10, 1)); }, DECODER_VERDICT},
    {"header: interlace method 2",
     [](const std::string &p) { put_bytes(p, with_byte("IHDR", 12, 2)); }, DECODER_VERDICT},
    {"header: width 0", [](const std::string &p) { put_bytes(p, with_size(0, 8)); },
     DECODER_VERDICT},
    {"header: width 9, one more than the data hold",
     [](const std::string &p) { put_bytes(p, with_size(9, 8)); }, DECODER_VERDICT},
    {"wrong header checksum",
     [](const std::string &p) {
         bytes png = base_png();
         png[png_chunk_offset(png, "IHDR") + 8 + 13] ^= 1;
         put_bytes(p, png);
     },
     DECODER_VERDICT},
    {"wrong image data checksum",
     [](const std::string &p) {
         bytes png = base_png();
         const size_t at = png_chunk_offset(png, "IDAT");
         png[at + 8 + lodepng_chunk_length(png.data() + at)] ^= 0x80;
         put_bytes(p, png);
     },
     DECODER_VERDICT},
    {"wrong zlib checksum",
     [](const std::string &p) {
         bytes png = base_png();
         const size_t at = png_chunk_offset(png, "IDAT");
         png[at + 8 + lodepng_chunk_length(png.data() + at) - 1] ^= 1;
         png_chunk_fix_crc(&png, at);
         put_bytes(p, png);
     },
     DECODER_VERDICT},
    {"absurd size: 2^31-1 x 2^31-1",
     [](const std::string &p) { put_bytes(p, with_size(0x7fffffff, 0x7fffffff)); },
     DECODER_VERDICT},
    {"absurd size: 2^31 x 1, past the format's limit",
     [](const std::string &p) { put_bytes(p, with_size(0x80000000u, 1)); }, DECODER_VERDICT},
    {"absurd size: 100000 x 100000 (40 GB) with 8 x 8 of data",
     [](const std::string &p) { put_bytes(p, with_size(100000, 100000)); }, DECODER_VERDICT},
    {"decompression bomb: 1 x 1 whose data inflate to 32 MiB",
     [](const std::string &p) {
         put_bytes(p, png_assemble(1, 1, 8, 6, zlib_compress(bytes(32u << 20, 0))));
     },
     DECODER_VERDICT},
};

// A path as the messages name it: the programs' own textures/grass.png and textures/mercator.png
// are textures\grass.png and textures\mercator.png on Windows; other paths stay as given.
std::string shown(const char *path) {
    std::string text = path;
#ifdef _WIN32
    if (text.starts_with("textures/")) {
        std::replace(text.begin(), text.end(), '/', '\\');
    }
#endif
    return text;
}

std::string fatal_line(unsigned code, const char *path) {
    return "FATAL: Error #" + std::to_string(code) + " loading texture \"" + shown(path) + "\"\n";
}

std::string info_line(const char *path, unsigned w, unsigned h) {
    return "INFO: Loaded texture \"" + shown(path) + "\" (" + std::to_string(w) + "x" +
           std::to_string(h) + ")\n";
}

// A valid 4096 x 8192 grey image of zeros (a 210 kB file) under a 128 MiB address-space limit
// that a normal run stays inside (its eight render threads' stacks take half of it): the 34 MB
// of scanlines inflate, but the 134 MB of RGBA cannot be allocated. The decoder's "memory
// allocation failed" ends the run. The workers start while the images are decoded, and each
// thread's own malloc arena would reserve 64 MiB of address space as it first allocates,
// taking whatever the limit leaves at that moment; one arena keeps the runs alike.
TEST_F(TextureInput, ImageTooLargeToAllocateEndsTheRun) {
    if (!PROGRAM_LIMITS_AVAILABLE) {
        GTEST_SKIP() << "needs an address-space limit for the program, which is Linux's";
    }
    if (BUILT_WITH_SANITIZER) {
        GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit";
    }
    const program_limits limits = {-1, 128l << 20};
    const std::vector<std::string> one_arena = {"MALLOC_ARENA_MAX=1"};
    const program_result normal = program_run(PREVIEW, {"out.png"}, work, limits, one_arena);
    ASSERT_EQ(normal.status, 0) << "the limit is too tight for a normal run:\n" << normal.err;
    std::filesystem::remove(work + "/out.png");

    constexpr uint32_t W = 4096;
    constexpr uint32_t H = 8192;
    file_write(work + "/textures/grass.png",
               png_assemble(W, H, 8, 0, zlib_zeros(static_cast<size_t>(W + 1) * H)));
    const program_result r = program_run(PREVIEW, {"out.png"}, work, limits, one_arena);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, fatal_line(83, "textures/grass.png"));
    EXPECT_FALSE(file_exists(work + "/out.png"));
    EXPECT_EQ(temp_files_in(work), std::vector<std::string>{});

    // Without the limit the same file loads: it is large, not broken.
    texture t = {};
    stderr_of([&] { t = texture_load((work + "/textures/grass.png").c_str()); });
    EXPECT_EQ(t.width, static_cast<int32_t>(W));
    EXPECT_EQ(t.height, static_cast<int32_t>(H));
    texture_free(&t);
}

// Each broken file in place of the first image (the second is then never read) and in place
// of the second.
TEST_F(TextureInput, BrokenFileEndsTheRunWithOneFatalLine) {
    const std::string grass_info = info_line("textures/grass.png", 512, 512);
    const struct {
        const char *path;
        std::string before;  // what precedes the FATAL line on stderr
    } slots[] = {
        {"textures/grass.png", ""},
        {"textures/mercator.png", grass_info},
    };
    for (const bad_texture &c : BAD_TEXTURES) {
        for (const auto &slot : slots) {
            SCOPED_TRACE(std::string(c.name) + " as " + slot.path);
            const std::string file = work + "/" + slot.path;
            const bytes original = file_read(file);
            c.put(file);
            unsigned code = c.code;
            if (code == DECODER_VERDICT) {
                const bytes broken = file_read(file);
                code = lodepng_verdict(broken.data(), broken.size());
                ASSERT_NE(code, 0u) << "the decoder takes the file";
            }
            const program_result r = render();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, slot.before + fatal_line(code, slot.path));
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(file_exists(work + "/out.png"));
            EXPECT_EQ(temp_files_in(work), std::vector<std::string>{});
            std::filesystem::remove_all(file);
            file_write(file, original);
        }
    }
}

// Paths that name something other than a file: each fails at once with the code of a file that
// cannot be opened, in either slot. A FIFO without a writer would block a plain open for ever,
// so each run is given ten seconds before it is killed (and the test fails on the signal).
TEST_F(TextureInput, PathThatIsNoFileFailsAtOnce) {
    const struct {
        const char *name;
        void (*put)(const std::string &path);  // null where the row cannot apply
        const char *skip;                      // why not
    } cases[] = {
        {"a FIFO without a writer",
         LINUX_FN([](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }),
         LINUX_ONLY},
        {"a link to /dev/zero",
         LINUX_FN([](const std::string &p) { std::filesystem::create_symlink("/dev/zero", p); }),
         LINUX_ONLY},
        {"a link to /dev/null",
         LINUX_FN([](const std::string &p) { std::filesystem::create_symlink("/dev/null", p); }),
         LINUX_ONLY},
        {"a socket's path", LINUX_FN([](const std::string &p) {
             const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             ASSERT_LT(p.size(), sizeof addr.sun_path);
             std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
             EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
             ::close(s);
         }),
         LINUX_ONLY},
    };
    const std::string grass_info = info_line("textures/grass.png", 512, 512);
    for (const auto &c : cases) {
        if (row_skipped(c.name, c.skip)) {
            continue;
        }
        for (const char *slot : {"textures/grass.png", "textures/mercator.png"}) {
            SCOPED_TRACE(std::string(c.name) + " as " + slot);
            const std::string file = work + "/" + slot;
            const bytes original = file_read(file);
            std::filesystem::remove(file);
            c.put(file);
            const program_result r = program_wait(program_start(PREVIEW, {"out.png"}, work), 10);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, (slot[9] == 'g' ? "" : grass_info) + fatal_line(78, slot));
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(file_exists(work + "/out.png"));
            EXPECT_EQ(temp_files_in(work), std::vector<std::string>{});
            std::filesystem::remove(file);
            file_write(file, original);
        }
    }
}

// The loader given what is no file by name: a device (on Windows the names NUL, CON and COM1,
// which exist in every folder) or a folder fails at once with the code of a file that cannot
// be opened, reading nothing, in the one FATAL line.
TEST_F(TextureInput, DeviceOrFolderGivenToTheLoaderFailsAtOnce) {
    const struct {
        const char *path;  // relative to the work folder
        const char *skip;  // why the row cannot apply here, or null
    } cases[] = {
        {"/dev/null", LINUX_ONLY},       {"/dev/zero", LINUX_ONLY},    {"/dev/tty", LINUX_ONLY},
        {"NUL", WINDOWS_ONLY},           {"CON", WINDOWS_ONLY},        {"COM1", WINDOWS_ONLY},
        {"textures\\NUL", WINDOWS_ONLY}, {"\\\\.\\NUL", WINDOWS_ONLY}, {"textures", nullptr},
    };
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(work);
    for (const auto &c : cases) {
        if (row_skipped(c.path, c.skip)) {
            continue;
        }
        SCOPED_TRACE(c.path);
        std::vector<unsigned char> file = {1, 2, 3};
        EXPECT_EQ(png_read_file(c.path, &file), 78u);
        EXPECT_EQ(file, std::vector<unsigned char>{});
        texture t = {1, 1, nullptr};
        const std::string err = stderr_of([&] { t = texture_load(c.path); });
        EXPECT_EQ(t.pixels, nullptr);
        EXPECT_EQ(err, "FATAL: Error #78 loading texture \"" + std::string(c.path) + "\"\n");
    }
    std::filesystem::current_path(here);
}

// A sparse file of size bytes (taking no room on disk) that starts with head.
void put_sparse(const std::string &path, const bytes &head, off_t size) {
#ifdef _WIN32
    (void)path, (void)head, (void)size;
    FAIL() << "Linux only";
#else
    std::filesystem::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ::close(fd);
#endif
}

// LodePNG's verdict on a whole file, mapped rather than read into memory: of the 4 GiB files
// below it touches only the pages it looks at.
unsigned lodepng_verdict_of_file(const std::string &path) {
#ifdef _WIN32
    (void)path;
    ADD_FAILURE() << "Linux only";
    return 0;
#else
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct stat st = {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        ADD_FAILURE() << "cannot map " << path;
        if (fd >= 0) {
            ::close(fd);
        }
        return 0;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    void *map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
        ADD_FAILURE() << "cannot map " << path;
        return 0;
    }
    const unsigned code = lodepng_verdict(static_cast<const unsigned char *>(map), size);
    ::munmap(map, size);
    return code;
#endif
}

// Files of 4 GiB, far larger than the images they hold or claim, within a 1 GiB address-space
// limit (which reading them whole would break, with "memory allocation failed", and which
// leaves room for every thread's stack and malloc arena, however the threads interleave):
// each is decided from its first bytes or its chunks' lengths, and a valid image followed by
// zeros loads from its own bytes.
TEST_F(TextureInput, HugeFileIsReadOnlyAsFarAsTheImageNeeds) {
    if (!PROGRAM_LIMITS_AVAILABLE) {
        GTEST_SKIP() << "needs an address-space limit for the program, which is Linux's";
    }
    constexpr off_t SIZE = off_t{4} << 30;
    const bytes big = with_size(10000, 10000);
    bytes image_then_claim = cut(PNG_HEAD_SIZE);
    const bytes claim = {0x7f, 0xff, 0xff, 0xff, 'I', 'D', 'A', 'T'};
    image_then_claim.insert(image_then_claim.end(), claim.begin(), claim.end());
    const struct {
        const char *name;
        bytes head;
        unsigned code;  // 0: it loads
    } cases[] = {
        {"4 GiB of zeros", {}, DECODER_VERDICT},
        {"a header, then an image data chunk of 2^31-1 bytes", image_then_claim,
         PNG_ERROR_TOO_LARGE},
        {"a valid 8 x 8 image, then zeros", base_png(), 0},
        // Zeros read as chunks are empty chunks whose type is four zero bytes, a critical type
        // the decoder refuses: the first ends it.
        {"a 10000 x 10000 header, then zeros", bytes(big.begin(), big.begin() + PNG_HEAD_SIZE),
         DECODER_VERDICT},
    };
    const program_limits limits = {-1, BUILT_WITH_SANITIZER ? -1 : 1l << 30};
    const std::string grass_info = info_line("textures/grass.png", 512, 512);
    for (const auto &c : cases) {
        for (const char *slot : {"textures/grass.png", "textures/mercator.png"}) {
            SCOPED_TRACE(std::string(c.name) + " as " + slot);
            const bool first = slot[9] == 'g';
            const std::string file = work + "/" + slot;
            const bytes original = file_read(file);
            put_sparse(file, c.head, SIZE);
            unsigned code = c.code;
            if (code == DECODER_VERDICT) {
                code = lodepng_verdict_of_file(file);
                ASSERT_NE(code, 0u) << "the decoder takes the file";
            }
            const program_result r =
                program_wait(program_start(PREVIEW, {"out.png"}, work, limits), 60);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.out, "");
            if (code == 0) {
                EXPECT_EQ(r.status, 0);
                const std::string loaded =
                    first ? info_line(slot, 8, 8) + info_line("textures/mercator.png", 1024, 512)
                          : grass_info + info_line(slot, 8, 8);
                EXPECT_EQ(stderr_without_time(r.err),
                          loaded + "INFO: Rendering... done.\nINFO: Rendered in #.##s.\n");
                EXPECT_TRUE(file_exists(work + "/out.png"));
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, (first ? "" : grass_info) + fatal_line(code, slot));
                EXPECT_FALSE(file_exists(work + "/out.png"));
            }
            EXPECT_EQ(temp_files_in(work), std::vector<std::string>{});
            std::filesystem::remove(work + "/out.png");
            std::filesystem::remove(file);
            file_write(file, original);
        }
    }
}

// A header of 30000 x 30000 RGB (a budget of about 3 GB), then an image-data chunk of 2^31-1
// bytes in a 4 GiB sparse file, under a 1 GiB address-space limit: the chunk is within the
// budget but cannot be held, and the run ends with the program's one out-of-memory line.
TEST_F(TextureInput, ChunkTooLargeToHoldEndsTheRun) {
    if (!PROGRAM_LIMITS_AVAILABLE) {
        GTEST_SKIP() << "needs an address-space limit for the program, which is Linux's";
    }
    if (BUILT_WITH_SANITIZER) {
        GTEST_SKIP() << "the sanitizer runtime reserves more address space than the limit";
    }
    const bytes big = with_size(30000, 30000);
    bytes head(big.begin(), big.begin() + PNG_HEAD_SIZE);
    const bytes claim = {0x7f, 0xff, 0xff, 0xff, 'I', 'D', 'A', 'T'};
    head.insert(head.end(), claim.begin(), claim.end());
    put_sparse(work + "/textures/grass.png", head, off_t{4} << 30);
    const program_result r =
        program_wait(program_start(PREVIEW, {"out.png"}, work, {-1, 1l << 30}), 60);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "FATAL: Out of memory\n");
    EXPECT_FALSE(file_exists(work + "/out.png"));
}

// Valid images in every colour type, at low and high bit depths, interlaced, and of one
// pixel across or down. Their samples come from a hash of (x, y, channel).
struct unusual_png {
    const char *name;
    unsigned width;
    unsigned height;
    png_format format;
};

// RGBA entries, red in the lowest byte; two are partly or fully transparent (a tRNS chunk).
const std::vector<uint32_t> PALETTE = {0xff0000ffu, 0xff00ff00u, 0x80ff0000u, 0x00ffffffu,
                                       0xff204060u};

const unusual_png UNUSUAL_PNGS[] = {
    {"1 x 1", 1, 1, {LCT_RGBA, 8, 0, {}}},
    {"1 x N", 1, 16, {LCT_RGB, 8, 0, {}}},
    {"N x 1", 16, 1, {LCT_RGB, 8, 0, {}}},
    {"grey", 8, 8, {LCT_GREY, 8, 0, {}}},
    {"grey, 1 bit, rows not whole bytes", 12, 4, {LCT_GREY, 1, 0, {}}},
    {"grey with alpha", 4, 2, {LCT_GREY_ALPHA, 8, 0, {}}},
    {"palette with transparency", 8, 4, {LCT_PALETTE, 8, 0, PALETTE}},
    {"palette, 2 bits", 6, 4, {LCT_PALETTE, 2, 0, {PALETTE.begin(), PALETTE.begin() + 4}}},
    {"16-bit RGBA", 4, 4, {LCT_RGBA, 16, 0, {}}},
    {"16-bit grey", 4, 4, {LCT_GREY, 16, 0, {}}},
    {"interlaced", 16, 8, {LCT_RGBA, 8, 1, {}}},
    {"interlaced, smaller than one pass", 3, 5, {LCT_RGB, 8, 1, {}}},
};

unsigned channel_count(LodePNGColorType t) {
    switch (t) {
        case LCT_GREY:
        case LCT_PALETTE:
            return 1;
        case LCT_GREY_ALPHA:
            return 2;
        case LCT_RGB:
            return 3;
        default:
            return 4;
    }
}

// The fixture's samples in the file's own layout (low depths packed most significant bit
// first, the rows running on without padding as the codec's raw input wants; 16-bit samples
// big-endian) and the 8-bit RGBA that decoding must give:
// 16-bit samples keep their high byte, low-depth grey scales to 0..255, palette indices
// become their entries.
void unusual_make(const unusual_png &c, bytes *raw, rgba_image *expected) {
    const png_format &f = c.format;
    const unsigned channels = channel_count(f.colour_type);
    const uint32_t levels =
        f.colour_type == LCT_PALETTE ? static_cast<uint32_t>(f.palette.size()) : 1u << f.bit_depth;
    raw->clear();
    *expected = {c.width, c.height, {}};
    unsigned bits = 0;  // bits already used in raw->back()
    for (uint32_t y = 0; y < c.height; y++) {
        for (uint32_t x = 0; x < c.width; x++) {
            uint32_t s[4];
            for (uint32_t ch = 0; ch < channels; ch++) {
                const uint32_t h = (x * 73856093u ^ y * 19349663u ^ ch * 83492791u) * 2654435761u;
                s[ch] = (h >> 7) % levels;
                if (f.bit_depth == 16) {
                    raw->push_back(static_cast<unsigned char>(s[ch] >> 8));
                    raw->push_back(static_cast<unsigned char>(s[ch]));
                } else if (f.bit_depth == 8) {
                    raw->push_back(static_cast<unsigned char>(s[ch]));
                } else {
                    if (bits == 0) {
                        raw->push_back(0);
                    }
                    raw->back() |= static_cast<unsigned char>(s[ch] << (8 - bits - f.bit_depth));
                    bits = (bits + f.bit_depth) % 8;
                }
                if (f.colour_type != LCT_PALETTE) {
                    s[ch] = f.bit_depth == 16  ? s[ch] >> 8
                            : f.bit_depth == 8 ? s[ch]
                                               : s[ch] * 255 / (levels - 1);
                }
            }
            uint32_t rgba[4] = {s[0], s[0], s[0], 255};
            if (f.colour_type == LCT_PALETTE) {
                const uint32_t p = f.palette[s[0]];
                rgba[0] = p & 0xff, rgba[1] = p >> 8 & 0xff, rgba[2] = p >> 16 & 0xff;
                rgba[3] = p >> 24;
            } else if (f.colour_type == LCT_GREY_ALPHA) {
                rgba[3] = s[1];
            } else if (channels >= 3) {
                rgba[1] = s[1], rgba[2] = s[2];
                rgba[3] = channels == 4 ? s[3] : 255;
            }
            expected->pixels.insert(expected->pixels.end(), rgba, rgba + 4);
        }
    }
}

// Loaded in process: the pixels equal the expected RGBA, and sampling through a textured
// plane at each texel's corner (and whole units away, where the image repeats) gives that
// texel exactly; the sphere's top pole gives the top-left texel.
TEST_F(TextureInput, UnusualPngLoadsAndSamplesItsOwnPixels) {
    for (const unusual_png &c : UNUSUAL_PNGS) {
        SCOPED_TRACE(c.name);
        bytes raw;
        rgba_image expected;
        unusual_make(c, &raw, &expected);
        const std::string path = root + "/unusual.png";
        file_write(path, png_encode_as(raw, c.width, c.height, c.format));

        texture t = {};
        EXPECT_EQ(stderr_of([&] { t = texture_load(path.c_str()); }),
                  info_line(path.c_str(), c.width, c.height));
        ASSERT_NE(t.pixels, nullptr);
        ASSERT_EQ(t.width, static_cast<int32_t>(c.width));
        ASSERT_EQ(t.height, static_cast<int32_t>(c.height));
        EXPECT_EQ(bytes(reinterpret_cast<const unsigned char *>(t.pixels),
                        reinterpret_cast<const unsigned char *>(t.pixels) + expected.pixels.size()),
                  expected.pixels);

        material m = {&t, {0, 0, 0}, {0, 0, 0}, 0, 0, 0, 0};
        plane ground = {{0, 0, 0}, {0, 1, 0}};  // u = P.x, v = P.z
        const object plane_object = {OBJECT_PLANE, &ground, m};
        int exact_corners = 0;
        for (uint32_t y = 0; y < c.height; y++) {
            for (uint32_t x = 0; x < c.width; x++) {
                const vec3 want = colour_unpack(t.pixels[y * c.width + x]);
                for (const double shift : {0.0, 3.0, -2.0}) {
                    const double u = static_cast<double>(x) / c.width + shift;
                    const double v = static_cast<double>(y) / c.height - shift;
                    if (u * c.width != x + shift * c.width ||
                        v * c.height != y - shift * c.height) {
                        continue;  // this corner is not exact in binary: no single texel
                    }
                    exact_corners++;
                    const vec3 got = object_colour(plane_object, {u, 0, v});
                    EXPECT_TRUE(got.x == want.x && got.y == want.y && got.z == want.z)
                        << "texel " << x << ", " << y << " shifted by " << shift;
                }
            }
        }
        EXPECT_GT(exact_corners, 0);
        sphere ball = {{1, 2, 3}, 0.5};
        const object sphere_object = {OBJECT_SPHERE, &ball, m};
        const vec3 top = object_colour(sphere_object, {1, 2.5, 3});
        const vec3 first = colour_unpack(t.pixels[0]);
        EXPECT_TRUE(top.x == first.x && top.y == first.y && top.z == first.z);
        texture_free(&t);
    }
}

// Each unusual image in both slots renders exactly as the same pixels stored as plain 8-bit
// RGBA.
TEST_F(TextureInput, UnusualPngRendersLikeItsPlainCopy) {
    for (const unusual_png &c : UNUSUAL_PNGS) {
        SCOPED_TRACE(c.name);
        bytes raw;
        rgba_image expected;
        unusual_make(c, &raw, &expected);
        picture pictures[2];
        const bytes files[2] = {png_encode_as(raw, c.width, c.height, c.format),
                                png_encode_rgba(expected)};
        for (int i = 0; i < 2; i++) {
            file_write(work + "/textures/grass.png", files[i]);
            file_write(work + "/textures/mercator.png", files[i]);
            const program_result r = render();
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(stderr_without_time(r.err),
                      info_line("textures/grass.png", c.width, c.height) +
                          info_line("textures/mercator.png", c.width, c.height) +
                          "INFO: Rendering... done.\nINFO: Rendered in #.##s.\n");
            ASSERT_EQ(picture_decode(file_read(work + "/out.png"), &pictures[i]), 0);
            EXPECT_EQ(pictures[i].width, 640u);
            EXPECT_EQ(pictures[i].height, 400u);
            EXPECT_EQ(temp_files_in(work), std::vector<std::string>{});
        }
        EXPECT_TRUE(pictures[0].pixels == pictures[1].pixels);
    }
}

}  // namespace
