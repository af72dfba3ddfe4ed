/*
 * Turns the process environment, the arguments and the binary's location into the values the
 * executive starts with. Environment strings travel as a vector of "NAME=value" copies, which the
 * settings reader and the builder of the executive's environment both search by name. A setting
 * that is reported as unusable leaves its default in force and adds a warning, so reading settings
 * does not fail.
 */
#include "platform/host/host_settings.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>

#include "platform/dos/process.h"
#include "platform/host/key_decoder.h"

extern char** environ;

namespace kemo {

namespace {

constexpr char DRIVE_PREFIX[] = "KEMO_DRIVE_";
constexpr char HOME_LETTER = 'H';
constexpr size_t TAIL_ROOM = 126;
// Bytes of a DOS environment block besides the strings: the closing empty
// string, the count word and the executive's own path with its NUL.
constexpr size_t BLOCK_OVERHEAD = 1 + 2 + 80;

// The first match wins. The size test comes first so that the "=" after the name can be looked up
// in range. A name that is unset and one set to nothing both give an empty string, so callers
// cannot tell them apart.
std::string value_of(const std::vector<std::string>& env, const std::string& name) {
    for (const std::string& s : env)
        if (s.size() > name.size() && s.compare(0, name.size(), name) == 0 && s[name.size()] == '=')
            return s.substr(name.size() + 1);
    return {};
}

// A string that starts with "=" has no name. For an empty string the search fails first, so its
// first character is not looked at.
bool has_name(const std::string& s) { return s.find('=') != std::string::npos && s[0] != '='; }

}  // namespace

HostSettings read_settings(const std::vector<std::string>& env) {
    HostSettings out;
    out.instance = value_of(env, "KEMO_INSTANCE");

    const std::string key = value_of(env, "KEMO_BREAK_KEY");
    if (!key.empty()) {
        if (const std::optional<uint8_t> b = parse_break_key(key)) out.break_byte = *b;
        else out.warnings.push_back("KEMO_BREAK_KEY=" + key + " is not a control key that can be chosen; using Ctrl-]");
    }

    const std::string overrun = value_of(env, "KEMO_OVERRUN");
    if (overrun == "job") out.overrun_ends_job = true;
    else if (!overrun.empty() && overrun != "program")
        out.warnings.push_back("KEMO_OVERRUN=" + overrun + " is neither \"program\" nor \"job\"; using program");

    // Keyed by the upper-case letter: the result is sorted, and of two strings for one letter the
    // later usable one replaces the earlier.
    std::map<char, std::string> drives;
    const size_t prefix = sizeof DRIVE_PREFIX - 1;
    for (const std::string& s : env) {
        const size_t eq = s.find('=');
        // Exactly one character may stand between prefix and "=". The prefix has 11 characters, so
        // KEMO_DRIVE_D=/data has its "=" at 12 and passes, while KEMO_DRIVE_DD=/data has it at 13
        // and is skipped without a warning.
        if (eq != prefix + 1 || s.compare(0, prefix, DRIVE_PREFIX) != 0) continue;
        const char letter = char(std::toupper(uint8_t(s[prefix])));
        const std::string path = s.substr(eq + 1);
        if (letter < 'A' || letter > 'Z') continue;
        if (letter == HOME_LETTER) {
            out.warnings.push_back(s.substr(0, eq) + ": drive H: is always the home directory");
        } else if (path.empty() || path[0] != '/') {
            out.warnings.push_back(s + ": the directory must be an absolute path");
        } else {
            drives[letter] = path;
        }
    }
    out.drives.assign(drives.begin(), drives.end());
    return out;
}

std::vector<std::string> process_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

std::vector<std::string> executive_environment(const std::vector<std::string>& env) {
    std::string comspec = value_of(env, "COMSPEC");
    if (comspec.empty()) comspec = value_of(env, "SHELL");
    if (comspec.empty()) comspec = "/bin/sh";
    std::vector<std::string> out = {"COMSPEC=" + comspec};
    // Each string costs its length plus a NUL: with COMSPEC=/bin/sh the count starts at 83 + 15 +
    // 1 = 99.
    size_t bytes = BLOCK_OVERHEAD + out.back().size() + 1;
    auto multiplexer = [](const std::string& s) {
        for (const char* name : {"TMUX=", "TMUX_PANE=", "STY="})
            if (s.rfind(name, 0) == 0) return true;
        return false;
    };
    for (const std::string& s : env) {
        if (!has_name(s) || s.compare(0, 8, "COMSPEC=") == 0 || multiplexer(s)) continue;
        // Skips only this string; a shorter one further on may still fit.
        if (bytes + s.size() + 1 > ENV_MAX_BYTES) continue;
        out.push_back(s);
        bytes += s.size() + 1;
    }
    return out;
}

bool make_executive_undumpable() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

std::string tail_from_arguments(const std::vector<std::string>& arguments) {
    std::string tail;
    for (const std::string& a : arguments) tail += " " + a;
    if (tail.size() > TAIL_ROOM) tail.resize(TAIL_ROOM);
    return tail;
}

std::string program_directory() {
    char buf[PATH_MAX];
    // readlink writes no NUL, so the path is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, size_t(n));
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    const std::string dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    struct stat st;
    if (::stat((dir + "/KEMO.EPD").c_str(), &st) == 0) return dir;
    const size_t up = dir.find_last_of('/');
    // For /usr/bin the last slash is at 4, the rest matches "/bin", and /usr/share/kemo is tried.
    if (up != std::string::npos && dir.compare(up, std::string::npos, "/bin") == 0) {
        const std::string data = dir.substr(0, up) + "/share/kemo";
        if (::stat((data + "/KEMO.EPD").c_str(), &st) == 0) return data;
    }
    return dir;
}

}  // namespace kemo
