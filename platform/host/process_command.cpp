/*
 * Turns a program start in the emulated machine's memory into what a host process needs.
 * host_command reads the environment first, because telling whether the program is a command
 * interpreter depends on COMSPEC and SHELL in it, then finds the directory and the command tail.
 * An ordinary program gets the tail split into arguments; for an interpreter,
 * interpreter_arguments chooses the form and calls back through find_batch to look for a batch
 * file.
 */
#include "platform/host/process_command.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "platform/dos/kernel.h"
#include "platform/dos/process.h"
#include "platform/host/argv_split.h"
#include "platform/pc.h"

namespace kemo {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (is_blank(s.front()))) s.remove_prefix(1);
    while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool ends_with_bat(const std::string& word) {
    if (word.size() < 4) return false;
    std::string ext = word.substr(word.size() - 4);
    for (char& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    return ext == ".BAT";
}

// The file a path names, as device and inode (one stat instead of a
// realpath's walk over every component); nothing when it does not exist.
std::optional<std::pair<dev_t, ino_t>> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
    const std::string key = name + "=";
    // The name must match in case and the first match wins; a missing variable and an empty one
    // both come back empty.
    for (const std::string& s : env)
        if (s.compare(0, key.size(), key) == 0) return s.substr(key.size());
    return {};
}

bool is_command_interpreter(const std::string& host_path, const std::vector<std::string>& env,
                            const DosFileLayer& files) {
    // The name is tried first, so a known shell counts even when its file cannot be found or the
    // environment does not mention it.
    if (is_shell_name(host_path)) return true;
    const auto program = file_identity(host_path);
    if (!program) return false;
    for (const char* name : {"COMSPEC", "SHELL"}) {
        const std::string value = env_value(env, name);
        if (value.empty()) continue;
        const Result<std::string> host = files.resolve(value);
        // Comparing device and inode lets two paths to one file, such as a symbolic link and its
        // target, count as the same program.
        if (host && file_identity(host.value) == program) return true;
    }
    return false;
}

Result<std::string> host_directory(const DosFileLayer& files) {
    const Result<std::string> dir = files.get_directory(0);
    if (!dir) return dir;
    // Drives count from 0 for A, so drive 2 with the directory DOS gives C:\DOS.
    const std::string dos = std::string(1, char('A' + files.current_drive())) + ":\\" + dir.value;
    return files.resolve(dos);
}

}  // namespace

bool is_shell_name(const std::string& host_path) {
    const size_t slash = host_path.find_last_of('/');
    const std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
    static const char* const shells[] = {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh", "yash", "posh"};
    // The whole last component has to match, in lower case: /bin/bash counts, /bin/bash5 does not.
    return std::any_of(std::begin(shells), std::end(shells), [&](const char* s) { return name == s; });
}

InterpreterArguments interpreter_arguments(std::string_view tail,
                                           const std::function<std::string(const std::string&)>& find_batch) {
    if (const size_t cr = tail.find('\r'); cr != std::string_view::npos) tail = tail.substr(0, cr);
    const std::string_view t = trim(tail);
    // The switch has to stand alone or be followed by a blank: "/c dir" is taken as a command,
    // while "/CD" is split like ordinary arguments.
    const bool slash_c = t.size() >= 2 && t[0] == '/' && (t[1] == 'C' || t[1] == 'c') && (t.size() == 2 || is_blank(t[2]));
    if (!slash_c) return {false, split_command_tail(tail)};

    const std::string_view text = trim(t.substr(2));
    if (text.empty()) return {true, {}};
    size_t word_end = 0;
    while (word_end < text.size() && !is_blank(text[word_end])) ++word_end;
    const std::string word(text.substr(0, word_end));
    // The ending only prompts a lookup. "/C GO.BAT x" becomes the script's path and "x" when
    // find_batch finds the file; otherwise the whole text goes to the shell below.
    if (ends_with_bat(word)) {
        const std::string script = find_batch(word);
        if (!script.empty()) {
            std::vector<std::string> args{script};
            for (std::string& a : split_command_tail(text.substr(word_end))) args.push_back(std::move(a));
            return {false, args};
        }
    }
    // The text stays one argument, since a shell parses the string after -c itself: "/C echo a b"
    // gives "-c" and "echo a b".
    return {false, {"-c", std::string(text)}};
}

Result<HostCommand> host_command(Pc& pc, const ProgramStart& start) {
    using R = Result<HostCommand>;
    const Memory& mem = pc.machine.mem;
    const DosFileLayer& files = pc.dos().files;

    HostCommand cmd;
    const Result<std::vector<std::string>> env = environment_strings(mem, start.env_seg);
    if (!env) return R::failure(env.status.code);
    cmd.envp = env.value;
    const Result<std::string> dir = host_directory(files);
    if (!dir) return R::failure(DOS_PATH_NOT_FOUND);
    cmd.directory = dir.value;
    cmd.path = start.host_path;
    cmd.argv.push_back(start.host_path);

    const std::string tail = command_tail(mem, start.psp_seg);
    if (!is_command_interpreter(start.host_path, cmd.envp, files)) {
        for (std::string& a : split_command_tail(tail)) cmd.argv.push_back(std::move(a));
        return R::success(cmd);
    }
    auto find_batch = [&](const std::string& word) -> std::string {
        const Result<std::string> host = files.resolve(word);
        struct stat st {};
        // A directory or device that has the batch file's name gives the empty string too, so it
        // is not run as a script.
        return host && ::stat(host.value.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? host.value : std::string();
    };
    InterpreterArguments call = interpreter_arguments(tail, find_batch);
    cmd.runs_nothing = call.runs_nothing;
    // "/C" alone also leaves the arguments empty, so it is ruled out before an empty list can mean
    // an interactive shell.
    cmd.interactive_shell = !call.runs_nothing && call.args.empty();
    for (std::string& a : call.args) cmd.argv.push_back(std::move(a));
    return R::success(cmd);
}

}  // namespace kemo
