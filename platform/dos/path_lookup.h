// The host side of DOS path resolution: splitting a DOS path into components
// and finding each component among the entries of a host directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kemo {

// Appends the components of `text` to `parts`. "\" and "/" both separate,
// empty components and "." are dropped, and ".." removes the last component
// but never goes above the first (the root), so the result stays inside it.
void append_dos_components(std::vector<std::string>& parts, std::string_view text);

// Case-insensitive comparison of ASCII names, as DOS compares file names.
bool same_dos_name(std::string_view a, std::string_view b);

// The name under which `name` exists in host directory `dir`: the name itself
// when an entry is spelt exactly so, otherwise the entry that matches it
// ignoring case (the first in byte order when several do); nothing when no
// entry matches.
std::optional<std::string> find_entry(const std::string& dir, const std::string& name);

// Whether `path` names a directory (symbolic links followed).
bool is_host_directory(const std::string& path);

// root + "/" + the components, with no doubled "/" when root is "/".
std::string join_host_path(const std::string& root, const std::vector<std::string>& parts);

// The components of a host path ("/usr/bin" -> {"usr", "bin"}).
std::vector<std::string> split_host_path(std::string_view path);

}  // namespace kemo
