// The host mapping of a job's command for export: the same reading of the
// command part as the executive's dispatcher (directory, "+", program, then
// the tail), the drives as kemo maps them on the host, and the tail split
// by the host backend's own rules (argv_split, process_command).
#include <cctype>
#include <cstdio>
#include <filesystem>

#include "app/kemo_sched_export.h"
#include "platform/dos/path_lookup.h"
#include "platform/host/argv_split.h"
#include "platform/host/host_settings.h"
#include "platform/host/process_command.h"
#include "schedule/record_file.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

namespace {

constexpr char HOME_LETTER = 'H';

// A place on a drive: the drive's letter and the components below its root.
struct Place {
    char drive = HOME_LETTER;
    std::vector<std::string> parts;
};

struct Located {
    bool ok = false;
    std::string why;
    Place place;
};

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The components as they exist under root (matched without regard to case,
// as kemo matches them), the rest as written.
std::string host_path(const DriveMap& drives, const Place& p) {
    std::string dir = drives.roots.at(p.drive);
    std::vector<std::string> found;
    for (const std::string& part : p.parts) {
        std::string name = part;
        if (is_host_directory(dir)) {
            if (auto entry = find_entry(dir, part)) name = *entry;
        }
        found.push_back(name);
        dir = join_host_path(dir, {name});
    }
    return join_host_path(drives.roots.at(p.drive), found);
}

// A host path as a place on the drive whose root holds it most deeply.
Place place_of_host_path(const DriveMap& drives, const std::string& path) {
    std::vector<std::string> parts;
    append_dos_components(parts, path);
    Place best;
    size_t best_depth = 0;
    bool any = false;
    for (const auto& [letter, root] : drives.roots) {
        const std::vector<std::string> r = split_host_path(root);
        if (r.size() > parts.size() || !std::equal(r.begin(), r.end(), parts.begin())) continue;
        if (!any || r.size() > best_depth) {
            best.drive = letter;
            best.parts.assign(parts.begin() + long(r.size()), parts.end());
            best_depth = r.size();
            any = true;
        }
    }
    if (!any) {  // C: normally holds every path; a remapped C: may not
        best.drive = 0;
        best.parts = parts;
    }
    return best;
}

// Resolves a DOS path as kemo does from the current place `here`: a drive
// prefix selects that drive (whose current directory is its root unless it
// is here's drive), "\" begins at the drive's root, "/" begins a host path.
Located locate(const DriveMap& drives, const std::string& path, const Place& here) {
    Located out;
    std::string rest = path;
    Place base = here;
    if (!rest.empty() && rest[0] == '/') {
        out.ok = true;
        out.place = place_of_host_path(drives, rest);
        return out;
    }
    if (rest.size() >= 2 && rest[1] == ':') {
        const char letter = char(std::toupper(static_cast<unsigned char>(rest[0])));
        if (letter < 'A' || letter > 'Z') {
            out.why = "\"" + path + "\" names no drive";
            return out;
        }
        if (!drives.roots.count(letter)) {
            out.why = std::string("drive ") + letter + ": of \"" + path + "\" has no Linux meaning (set KEMO_DRIVE_" +
                      letter + "=/directory)";
            return out;
        }
        if (letter != base.drive) base = Place{letter, {}};
        rest = rest.substr(2);
    }
    if (!rest.empty() && is_separator(rest[0])) base.parts.clear();
    append_dos_components(base.parts, rest);
    out.ok = true;
    out.place = base;
    return out;
}

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    const std::string key = name + "=";
    for (const std::string& s : env)
        if (s.compare(0, key.size(), key) == 0) return s.substr(key.size());
    return {};
}

bool same_file(const std::string& a, const std::string& b) {
    if (a == b) return true;
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

std::string byte_text(uint8_t c) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    return hex;
}

}  // namespace

DriveMap drive_map(const std::string& home, const std::vector<std::string>& environment) {
    DriveMap m;
    m.roots['C'] = "/";
    for (const auto& [letter, root] : read_settings(environment).drives) m.roots[letter] = root;
    m.roots[HOME_LETTER] = home;
    return m;
}

HostJobCommand map_command(const uint8_t* command_part, const DriveMap& drives,
                           const std::vector<std::string>& environment) {
    HostJobCommand out;
    // The command part and the 0 byte that follows it in PNAME.
    std::string field(reinterpret_cast<const char*>(command_part), COMMAND_PART);
    field.push_back('\0');
    const size_t end = field.find_first_of(" \r");
    std::string tail;
    if (end != std::string::npos && end < COMMAND_PART && field[end] == ' ') {
        const size_t cr = field.find('\r', end + 1);
        if (cr == std::string::npos) {
            out.why = "its arguments have no CR: kemo cannot start it";
            return out;
        }
        tail = field.substr(end + 1, cr - end - 1);
    }
    const size_t name_end = end == std::string::npos || end >= COMMAND_PART ? COMMAND_PART : end;
    const std::string program_part = field.substr(0, name_end);
    for (const std::string* text : {&program_part, static_cast<const std::string*>(&tail)}) {
        for (const char ch : *text) {
            const uint8_t c = uint8_t(ch);
            if ((c < 0x20 && c != '\t') || c >= 0x7F) {
                out.why = "the command holds the byte " + byte_text(c) + ", which has no sure spelling on Linux";
                return out;
            }
        }
    }
    const size_t plus = program_part.find('+');
    if (plus == std::string::npos) {
        out.why = program_part.empty() && tail.empty()
                      ? "its command is empty: kemo cannot start it"
                      : "its command \"" + program_part + "\" has no \"+\" between directory and program: kemo "
                                                          "cannot start it";
        return out;
    }
    const std::string directory = program_part.substr(0, plus);
    const std::string program = program_part.substr(plus + 1);
    if (program.empty()) {
        out.why = "its command names no program after the \"+\"";
        return out;
    }

    const Located dir = directory.empty() ? Located{true, {}, Place{}} : locate(drives, directory, Place{});
    if (!dir.ok) {
        out.why = dir.why;
        return out;
    }
    if (dir.place.drive == 0) {
        out.why = "no drive holds the directory \"" + directory + "\"";
        return out;
    }
    const Located prog = locate(drives, program, dir.place);
    if (!prog.ok) {
        out.why = prog.why;
        return out;
    }
    out.directory = host_path(drives, dir.place);
    const std::string program_path =
        prog.place.drive == 0 ? join_host_path("/", prog.place.parts) : host_path(drives, prog.place);

    bool interpreter = is_shell_name(program_path);
    for (const char* name : {"COMSPEC", "SHELL"}) {
        const std::string value = env_value(environment, name);
        if (interpreter || value.empty()) continue;
        const Located shell = locate(drives, value, dir.place);
        if (shell.ok && shell.place.drive != 0 && same_file(host_path(drives, shell.place), program_path))
            interpreter = true;
    }

    out.argv.push_back(program_path);
    if (!interpreter) {
        for (std::string& arg : split_command_tail(tail)) out.argv.push_back(std::move(arg));
        out.ok = true;
        return out;
    }
    auto find_batch = [&](const std::string& word) -> std::string {
        const Located batch = locate(drives, word, dir.place);
        if (!batch.ok || batch.place.drive == 0) return {};
        const std::string path = host_path(drives, batch.place);
        std::error_code ec;
        return fs::is_regular_file(path, ec) ? path : std::string();
    };
    InterpreterArguments call = interpreter_arguments(tail, find_batch);
    if (call.runs_nothing) {
        out.why = "its command interpreter gets \"/C\" alone and runs nothing";
        return out;
    }
    for (std::string& arg : call.args) out.argv.push_back(std::move(arg));
    out.ok = true;
    return out;
}

}  // namespace kemo::sched_tool
