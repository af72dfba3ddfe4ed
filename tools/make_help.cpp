// make_help SCREEN TEXT OUTPUT: writes the help file (KEMO.EPD) from the
// menu screen source and the help text source. Exits 1 with a message when
// a source cannot be read or is not in the required form.
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "tools/help_file.h"

namespace {

std::optional<std::string> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: make_help SCREEN TEXT OUTPUT\n";
        return 1;
    }
    const std::optional<std::string> screen = read_all(argv[1]);
    const std::optional<std::string> text = read_all(argv[2]);
    if (!screen || !text) {
        std::cerr << "make_help: cannot read " << (screen ? argv[2] : argv[1]) << "\n";
        return 1;
    }
    const kemo::help::Built built = kemo::help::build_help_file(*screen, *text);
    if (!built.error.empty()) {
        std::cerr << "make_help: " << built.error << "\n";
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(built.bytes.data(), std::streamsize(built.bytes.size()));
    if (!out) {
        std::cerr << "make_help: cannot write " << argv[3] << "\n";
        return 1;
    }
    return 0;
}
