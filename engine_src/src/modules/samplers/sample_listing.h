// The one listing of a sample folder, shared by the engine's rooted sample
// load and the application's sample picker so that both list a folder entry
// for entry: each folder's subfolders first (depth first), then its own
// ".wav" files, names in natural order. Header-only: the application
// compiles the same code. Application thread only (touches the file system).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovra::sample_listing {

// Folder levels below the root that are still listed.
constexpr int kMaxFolderDepth = 32;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Reads the digit run at s[i..]; saturates at the largest signed 64-bit value.
inline int64_t read_number(const std::string& s, size_t& i) {
    int64_t v = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        const int d = s[i] - '0';
        if (v > (INT64_MAX - d) / 10) v = INT64_MAX;
        else v = v * 10 + d;
    }
    return v;
}

// True when a sorts before b: digit runs compare as numbers, other bytes
// compare ASCII case-insensitively.
inline bool natural_less(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    for (;;) {
        if (i >= a.size()) return j < b.size();
        if (j >= b.size()) return false;
        if (is_digit(a[i]) && is_digit(b[j])) {
            const int64_t x = read_number(a, i);
            const int64_t y = read_number(b, j);
            if (x != y) return x < y;
            continue;
        }
        const unsigned char ca = ascii_lower(static_cast<unsigned char>(a[i]));
        const unsigned char cb = ascii_lower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
}

// The natural order with names that compare equal (letter case, leading
// zeros) ordered by their bytes, so every side breaks ties alike.
inline bool name_order_less(const std::string& a, const std::string& b) {
    if (natural_less(a, b)) return true;
    if (natural_less(b, a)) return false;
    return a < b;
}

// ".wav" in any letter case; a name whose only dot leads has no extension.
inline bool has_wav_extension(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    for (char& c : ext) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return ext == ".wav";
}

// Sorts paths by their last component in the name order.
inline void sort_by_leaf(std::vector<std::filesystem::path>& paths) {
    std::sort(paths.begin(), paths.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return name_order_less(a.filename().string(), b.filename().string());
    });
}

using FolderId = std::pair<dev_t, ino_t>;

// Appends the ".wav" files below folder. Follows links, but never into a
// folder already listed (so a link cycle ends), and stops below
// kMaxFolderDepth levels; unreadable folders add nothing.
inline void flatten(const std::filesystem::path& folder, std::vector<std::string>& list, std::set<FolderId>& seen,
                    int depth) {
    namespace fs = std::filesystem;
    if (depth > kMaxFolderDepth) return;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (!seen.insert({st.st_dev, st.st_ino}).second) return;

    std::vector<fs::path> folders, files;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code sec;
        const fs::file_status s = fs::status(p, sec);
        if (sec) continue;
        if (fs::is_directory(s)) folders.push_back(p);
        else if (fs::is_regular_file(s) && has_wav_extension(p)) files.push_back(p);
    }
    sort_by_leaf(folders);
    sort_by_leaf(files);
    for (const fs::path& sub : folders) flatten(sub, list, seen, depth + 1);
    for (const fs::path& f : files) list.push_back(f.string());
}

// The whole tree below folder as absolute file paths, in listing order.
inline std::vector<std::string> flatten_dir(const std::string& folder) {
    std::vector<std::string> list;
    std::set<FolderId> seen;
    flatten(std::filesystem::path(folder), list, seen, 0);
    return list;
}

// The ".wav" files directly in folder, in the name order.
inline std::vector<std::filesystem::path> list_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code sec;
        if (fs::is_regular_file(fs::status(it->path(), sec)) && !sec && has_wav_extension(it->path()))
            found.push_back(it->path());
    }
    sort_by_leaf(found);
    return found;
}

}  // namespace tovra::sample_listing
