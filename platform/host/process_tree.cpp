/*
 * Answers questions about host processes by reading /proc afresh on each call; no state is kept
 * here, so two answers may come from different moments. Directory listings supply the process and
 * thread numbers, and a thread's "children" file supplies the links from which the tree is walked.
 * Single facts mostly come from the status file, picked out by field name. Where it matters, the
 * errno of a failed read separates a process that is gone from one that merely could not be looked
 * at.
 */
#include "platform/host/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kemo {

namespace {

std::string proc_path(pid_t pid, const char* rest) { return "/proc/" + std::to_string(pid) + rest; }

// A directory that cannot be opened gives an empty list, just like one without numbered entries.
std::vector<pid_t> numbered_entries(const std::string& dir) {
    std::vector<pid_t> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        // The whole name must be a positive number: "self" has no digits, and "12x" stops before
        // its end.
        if (end != e->d_name && *end == '\0' && n > 0) out.push_back(pid_t(n));
    }
    ::closedir(d);
    return out;
}

// The text of a /proc file; the errno when it cannot be read. A process
// that is gone reads as ENOENT or ESRCH; anything else (out of descriptors,
// EMFILE) says nothing about the process.
int read_proc(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close() may overwrite errno.
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    ::close(fd);
    return 0;
}

bool gone_error(int err) { return err == ENOENT || err == ESRCH; }

// A "Name:\tvalue" field of /proc/PID/status; *err the read's errno.
std::string status_field(pid_t pid, const std::string& name, int* err = nullptr) {
    std::string text;
    const int e = read_proc(proc_path(pid, "/status"), text);
    if (err) *err = e;
    if (e != 0) return {};
    std::istringstream in(text);
    std::string line;
    // The colon keeps a name from matching a longer field that begins with it.
    const std::string key = name + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            size_t at = key.size();
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            return line.substr(at);
        }
    }
    return {};
}

// An unreadable or absent field is an empty string, which atol turns into 0.
pid_t status_pid(pid_t pid, const std::string& name) { return pid_t(std::atol(status_field(pid, name).c_str())); }

}  // namespace

std::vector<pid_t> all_processes() { return numbered_entries("/proc"); }

std::vector<pid_t> threads_of(pid_t pid) { return numbered_entries(proc_path(pid, "/task")); }

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t tid : threads_of(pid)) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/children");
        pid_t child = 0;
        while (in >> child) out.push_back(child);
    }
    // The threads' lists are read one after another, and a child passes to a sibling thread when
    // its own parent thread exits, so it can turn up twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<pid_t> running_children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (pid_t c : children_of(pid))
        if (process_running(c)) out.push_back(c);
    return out;
}

pid_t process_of_thread(pid_t tid) { return status_pid(tid, "Tgid"); }
pid_t parent_of(pid_t pid) { return status_pid(pid, "PPid"); }

// Depth first with an explicit stack, a parent always ahead of its descendants. If 10 has children
// 11 and 12, and 11 has 13, the result is 10, 12, 11, 13. Only the root is checked for running, so
// zombies below it are included.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> out;
    if (!process_running(root)) return out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        out.push_back(p);
        for (pid_t c : children_of(p)) todo.push_back(c);
    }
    return out;
}

// Checks each process again because the tree may hold zombies. A shell waiting for a running
// command is left out; one whose only child is a zombie counts as a leaf.
std::vector<pid_t> tree_leaves(pid_t root) {
    std::vector<pid_t> out;
    for (pid_t p : process_tree(root))
        if (process_running(p) && running_children_of(p).empty()) out.push_back(p);
    return out;
}

bool process_running(pid_t pid) {
    int err = 0;
    const std::string state = status_field(pid, "State", &err);
    // Not readable for want of a descriptor: not known to be gone.
    if (err != 0) return !gone_error(err);
    return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

ProcessStart start_of(pid_t pid) {
    std::string text;
    const int err = read_proc(proc_path(pid, "/stat"), text);
    if (err != 0) return gone_error(err) ? ProcessStart{ProcessStart::Gone, 0} : ProcessStart{ProcessStart::Unknown, 0};
    // "pid (comm) state ppid ...": comm may hold anything; the start time
    // is the 22nd field, the 20th after the state.
    const size_t close = text.rfind(')');
    // Searches from the end because the name itself may contain ')': in "12 (a) b) S 1" the state
    // follows the last one.
    if (close == std::string::npos) return {ProcessStart::Unknown, 0};
    std::istringstream in(text.substr(close + 1));
    std::string field;
    in >> field;
    // A zombie still has a start time, but counts as gone here, in line with process_running().
    if (field == "Z" || field == "X") return {ProcessStart::Gone, 0};
    // The state just read is field 3; these 18 reads consume fields 4 to 21, leaving field 22
    // next.
    for (int i = 0; i < 18 && in >> field; ++i) {
    }
    unsigned long long start = 0;
    if (!(in >> start)) return {ProcessStart::Unknown, 0};
    return {ProcessStart::Running, start};
}

// Case matters: the kernel shows a stop signal's stop as 'T' and a ptrace stop as 't'.
bool process_stopped(pid_t pid) {
    const std::string state = status_field(pid, "State");
    return !state.empty() && state[0] == 'T';
}

// The masks are hexadecimal with bit N-1 for signal N: SIGTERM, 15, is 0x4000. Each mask is a
// separate read, and an unreadable one counts as 0, so a process that is gone gives false.
bool process_about_to_end(pid_t pid) {
    auto mask = [&](const char* field) { return std::strtoull(status_field(pid, field).c_str(), nullptr, 16); };
    const unsigned long long pending = mask("SigPnd") | mask("ShdPnd");
    const unsigned long long held = mask("SigBlk") | mask("SigIgn") | mask("SigCgt");
    auto bit = [](int sig) { return 1ull << (sig - 1); };
    // SIGKILL can be neither blocked, ignored nor caught, so the held mask is not consulted.
    if (pending & bit(SIGKILL)) return true;
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGQUIT})
        if ((pending & bit(sig)) && !(held & bit(sig))) return true;
    return false;
}

std::string executable_of(pid_t pid) {
    char buf[PATH_MAX];
    // readlink() adds no terminator; the returned length alone bounds the text.
    const ssize_t n = ::readlink(proc_path(pid, "/exe").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string program_name_of(pid_t pid) {
    std::string name = executable_of(pid);
    if (!name.empty()) return name;
    if (read_proc(proc_path(pid, "/comm"), name) != 0) return "?";
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

std::vector<std::string> arguments_of(pid_t pid) {
    std::ifstream in(proc_path(pid, "/cmdline"), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::istringstream parts(all);
    std::string arg;
    while (std::getline(parts, arg, '\0')) args.push_back(arg);
    // The arguments are NUL-terminated, so "ls\0-l\0" splits into "ls" and "-l", and dropping
    // argv[0] leaves "-l". An empty command line has nothing to drop.
    if (!args.empty()) args.erase(args.begin());
    return args;
}

}  // namespace kemo
