// A fresh folder per test under the system's temporary directory, removed afterwards, and
// small helpers to look at what a test left in it.
#pragma once

#include <gtest/gtest.h>

#include <lodepng.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

class TempFolder : public testing::Test {
   protected:
    void SetUp() override {
        std::string name =
            (std::filesystem::temp_directory_path() / "raytrace-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root = name;
    }

    void TearDown() override {
        std::error_code ignored;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root, ignored)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(root, ignored);
    }

    std::filesystem::path root;
};

// The names in a folder (not recursive).
inline std::set<std::string> folder_entries(const std::filesystem::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

inline std::string file_bytes(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A decoded PNG: width x height RGBA bytes, or error != 0.
struct decoded_png {
    unsigned error;
    unsigned width;
    unsigned height;
    std::vector<unsigned char> rgba;
};

inline decoded_png decode_png(const std::filesystem::path &path) {
    unsigned char *pixels = nullptr;
    decoded_png out = {0, 0, 0, {}};
    out.error = lodepng_decode32_file(&pixels, &out.width, &out.height, path.c_str());
    if (out.error == 0) {
        out.rgba.assign(pixels, pixels + size_t{out.width} * out.height * 4);
    }
    std::free(pixels);
    return out;
}

// A PNG file ends with its IEND chunk: nothing of an older, longer file is left after it.
inline bool ends_with_iend(const std::string &bytes) {
    static const std::string iend("\0\0\0\0IEND\xae\x42\x60\x82", 12);
    return bytes.size() >= iend.size() && bytes.compare(bytes.size() - 12, 12, iend) == 0;
}
