/*
 * Converts path text to lists of components and back, and matches a component against the real
 * entries of a host directory with ASCII case ignored. Working on lists lets a relative DOS path
 * be appended to the components of the current directory, with ".." simply removing the last one.
 */
#include "platform/dos/path_lookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace kemo {

namespace {

char fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

bool is_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// With parts {"A"}, the text "..\..\B" ends as {"B"}: the second ".." finds nothing to remove.
void append_dos_components(std::vector<std::string>& parts, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_separator(text[i])) ++i;
        size_t end = i;
        while (end < text.size() && !is_separator(text[end])) ++end;
        std::string_view part = text.substr(i, end - i);
        i = end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.emplace_back(part);
    }
}

bool same_dos_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::optional<std::string> find_entry(const std::string& dir, const std::string& name) {
    struct stat st;
    // An exact spelling wins without a scan. lstat() looks at the entry itself, so a symbolic link
    // counts even if its target is absent.
    if (::lstat(join_host_path(dir, {name}).c_str(), &st) == 0) return name;

    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* e = ::readdir(d)) {
        std::string_view entry = e->d_name;
        if (entry == "." || entry == "..") continue;
        // readdir() returns entries in no fixed order; keeping the smallest name makes the choice
        // repeatable when several differ only in case.
        if (same_dos_name(entry, name) && (!best || entry < *best)) best = std::string(entry);
    }
    ::closedir(d);
    return best;
}

bool is_host_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join_host_path(const std::string& root, const std::vector<std::string>& parts) {
    std::string path = root;
    for (const std::string& part : parts) {
        if (path.empty() || path.back() != '/') path += '/';
        path += part;
    }
    return path;
}

std::vector<std::string> split_host_path(std::string_view path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        // After a trailing "/" nothing is left between i and end, so no empty component is added.
        if (end > i) parts.emplace_back(path.substr(i, end - i));
        i = end;
    }
    return parts;
}

}  // namespace kemo
