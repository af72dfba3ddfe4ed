// Temporary directories of the tests: under $TMPDIR (else /tmp), private
// (mkdtemp makes them 0700), named after what made them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kemo::test {

// A new directory NAME-XXXXXX; empty when it cannot be made.
inline std::string make_temp_dir(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

}  // namespace kemo::test
