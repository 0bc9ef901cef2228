/*
 * Makes, fills, lists and removes the scratch folders and files that tests work in. Making a
 * folder, testing for a name and listing a folder go straight to the system's own calls, with one
 * version per platform; the rest is shared. Paths come in as file_path, already converted from
 * UTF-8, and listed names go back out as UTF-8. A scratch folder that cannot be made aborts the
 * program, while a folder that cannot be listed just gives no names.
 */
#include "support/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#ifdef _WIN32
// A fresh name under the temporary folder, made with CreateDirectoryW, which fails on a name
// that exists: tried until one is new.
std::filesystem::path temp_folder_make() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 1000; attempt++) {
        // The process id keeps test programs running side by side apart, and serial, which runs on
        // across calls, separates folders made within one tick.
        const std::wstring name = L"raytrace-test-" + std::to_wstring(GetCurrentProcessId()) +
                                  L"-" + std::to_wstring(GetTickCount()) + L"-" +
                                  std::to_wstring(serial++);
        const std::filesystem::path folder = base / name;
        if (CreateDirectoryW(folder.c_str(), nullptr)) {
            return folder;
        }
    }
    std::fprintf(stderr, "CreateDirectoryW failed: system error %lu\n", GetLastError());
    std::abort();
}
#else
std::filesystem::path temp_folder_make() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, which afterwards
    // holds the name of the folder made.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "raytrace-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}
#endif

std::filesystem::path path_utf8(const std::string &text) {
#ifdef _WIN32
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
#else
    return std::filesystem::path(text);
#endif
}

std::string utf8_of(const std::filesystem::path &path) {
#ifdef _WIN32
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
}

void temp_folder_remove(const file_path &name) {
    namespace fs = std::filesystem;
    const fs::path &folder = name.path;
    std::error_code ec;
    // The top folder comes first, since the iterator below could not open it without read
    // permission.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    // Each folder gets its permissions back while the iterator stands on it, before increment
    // opens it to descend. Errors inside the body do not end the loop, because increment sets ec
    // anew before it is tested.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // is_directory follows links, so without the second test the permissions of a link's
        // target outside the folder would change.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
#ifdef _WIN32
        // A read-only file cannot be deleted on Windows: the attribute goes first.
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    }
    fs::remove_all(folder, ec);
}

bytes bytes_of(std::string_view text) { return bytes(text.begin(), text.end()); }

bytes file_read(const file_path &path, bool *ok) {
    std::ifstream in(path.path, std::ios::binary);
    // An empty file also gives an empty vector; ok tells it from a file that did not open.
    if (ok != nullptr) {
        *ok = static_cast<bool>(in);
    }
    if (!in) {
        return {};
    }
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void file_write(const file_path &path, const bytes &data) {
    std::ofstream out(path.path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

#ifdef _WIN32
bool file_exists(const file_path &path) {
    // The attributes are those of a link itself, so a dangling one still counts.
    return GetFileAttributesW(path.path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// FindFirstFileW rather than std::filesystem, as opendir on Linux; names in UTF-8.
static std::vector<std::string> folder_names(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE h = FindFirstFileW((folder / L"*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) {
        return names;
    }
    // FindFirstFileW has already delivered the first entry, so it is handled before asking for the
    // next.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(utf8_of(name));
        }
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}
#else
bool file_exists(const file_path &path) {
    struct stat st;
    // lstat looks at the link itself, where stat would fail on a dangling one.
    return ::lstat(path.path.c_str(), &st) == 0;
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
#endif

std::set<std::string> folder_entries(const file_path &folder) {
    const std::vector<std::string> names = folder_names(folder.path);
    // The set sorts the names, so comparisons do not depend on the order the system lists them in.
    return {names.begin(), names.end()};
}

std::vector<std::string> temp_files_in(const file_path &folder) {
    std::vector<std::string> names;
    for (const std::string &name : folder_names(folder.path)) {
        if (name.starts_with(".raytrace-")) {
            names.push_back(name);
        }
    }
    return names;
}

bool png_ends_with_iend(const bytes &png) {
    // An IEND chunk carries no data, so its 12 bytes are the same in every PNG file.
    static const bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    // The size test must come first: with fewer than 12 bytes, the subtraction would step before
    // the beginning.
    return png.size() >= iend.size() &&
           std::equal(iend.begin(), iend.end(), png.end() - static_cast<long>(iend.size()));
}
