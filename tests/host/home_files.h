// Files of a test's home directory: reading and writing them whole,
// placing a program that appears whole, and the lines of a schedule source.
#pragma once

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kemo::test {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A program that appears whole: written under another name, then renamed.
inline void place_program(const std::filesystem::path& p, const std::string& script) {
    namespace fs = std::filesystem;
    const fs::path tmp = p.string() + ".part";
    write_text(tmp, script);
    fs::permissions(tmp, fs::perms::owner_all);
    fs::rename(tmp, p);
}

// "MM/DD/YYYY,hh:mm:ss" of a moment of the local clock.
inline std::string dos_start(time_t when) {
    tm t{};
    ::localtime_r(&when, &t);
    char text[80];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d,%02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// One job line of a schedule source.
inline std::string job_line(int n, const std::string& start, const std::string& duration, const std::string& period,
                            const std::string& command) {
    char time_part[160];
    std::snprintf(time_part, sizeof time_part, "%-3d %s %s %s      >", n, start.c_str(), duration.c_str(),
                  period.c_str());
    return time_part + command + "\r\n";
}

}  // namespace kemo::test
