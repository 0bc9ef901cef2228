// Scratch folders and files for the tests: a fresh folder per test, whole-file reads and
// writes, folder listings and whether a PNG file ends where it should. Pictures are decoded
// by picture_decode (tools/picture_compare.h).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

using bytes = std::vector<unsigned char>;

// A path from UTF-8 text, and a path's UTF-8 text. The tests keep paths as UTF-8 strings; on
// Windows the C++ library would read a narrow string in the C locale, byte by byte, so that
// "ü" would name another file than the programs (which get their arguments in UTF-16) write.
// On Linux both are the bytes as they are.
std::filesystem::path path_utf8(const std::string &text);
std::string utf8_of(const std::filesystem::path &path);

// What the helpers below take as a path: a std::filesystem::path as it is, or UTF-8 text.
struct file_path {
    std::filesystem::path path;
    file_path(const std::filesystem::path &p) : path(p) {}
    file_path(const std::string &text) : path(path_utf8(text)) {}
    file_path(const char *text) : path(path_utf8(text)) {}
};

// A new empty folder under the system's temporary folder. A folder that cannot be made ends
// the test program with a message: no test can go on without it.
std::filesystem::path temp_folder_make();

// Removes a folder and everything in it, giving back the write and search permission that a
// test may have taken from folders inside. Symbolic links are removed, never followed.
void temp_folder_remove(const file_path &folder);

// A fresh folder for every test of the fixture, in root, removed after the test.
class TempFolder : public testing::Test {
   protected:
    void SetUp() override { root = temp_folder_make(); }
    void TearDown() override { temp_folder_remove(root); }

    std::filesystem::path root;
};

// The bytes of a string, for comparing file contents with text.
bytes bytes_of(std::string_view text);

// The whole file, or an empty vector with *ok = false when it cannot be read.
bytes file_read(const file_path &path, bool *ok = nullptr);

// Creates or replaces the file with exactly the given bytes.
void file_write(const file_path &path, const bytes &data);

// True when anything, a dangling symbolic link included, is at path.
bool file_exists(const file_path &path);

// The names in a folder, not recursive; empty when the folder cannot be read.
std::set<std::string> folder_entries(const file_path &folder);

// Names in folder that start with ".raytrace-": the programs' temporary files.
std::vector<std::string> temp_files_in(const file_path &folder);

// A PNG file ends with its IEND chunk: nothing of an older, longer file is left after it.
bool png_ends_with_iend(const bytes &png);
