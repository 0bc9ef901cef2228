#include "support/files.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

std::filesystem::path temp_folder_make() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "raytrace-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

void temp_folder_remove(const std::filesystem::path &folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(folder, ec);
}

bytes bytes_of(std::string_view text) { return bytes(text.begin(), text.end()); }

bytes file_read(const std::filesystem::path &path, bool *ok) {
    std::ifstream in(path, std::ios::binary);
    if (ok != nullptr) {
        *ok = static_cast<bool>(in);
    }
    if (!in) {
        return {};
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void file_write(const std::filesystem::path &path, const bytes &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bool file_exists(const std::filesystem::path &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// opendir rather than std::filesystem: a folder deeper than PATH_MAX is simply not listed.
static std::vector<std::string> folder_names(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    DIR *d = ::opendir(folder.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    return names;
}

std::set<std::string> folder_entries(const std::filesystem::path &folder) {
    const std::vector<std::string> names = folder_names(folder);
    return {names.begin(), names.end()};
}

std::vector<std::string> temp_files_in(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const std::string &name : folder_names(folder)) {
        if (name.starts_with(".raytrace-")) {
            names.push_back(name);
        }
    }
    return names;
}

bool png_ends_with_iend(const bytes &png) {
    static const bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return png.size() >= iend.size() &&
           std::equal(iend.begin(), iend.end(), png.end() - static_cast<long>(iend.size()));
}
