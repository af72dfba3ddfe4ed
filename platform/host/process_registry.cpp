#include "platform/host/process_registry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "platform/host/process_tree.h"
#include "platform/host/resident_processes.h"

namespace kemo {

namespace {

struct ProcStat {
    pid_t ppid = 0;
    pid_t session = 0;
    uint64_t start = 0;
};

// The fields of /proc/PID/stat after the command name (which may hold
// spaces and parentheses: the last ')' ends it).
bool read_stat(pid_t pid, ProcStat& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(in, all)) return false;
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(all.substr(close + 1));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    // v[0] is field 3 (the state): the parent is field 4, the session 6 and
    // the start time 22.
    if (v.size() < 20 || v[0] == "Z" || v[0] == "X") return false;
    out.ppid = pid_t(std::atol(v[1].c_str()));
    out.session = pid_t(std::atol(v[3].c_str()));
    out.start = std::strtoull(v[19].c_str(), nullptr, 10);
    return true;
}

std::vector<std::pair<pid_t, uint64_t>> read_entries(const std::string& path) {
    std::vector<std::pair<pid_t, uint64_t>> out;
    std::ifstream in(path);
    long long pid = 0;
    unsigned long long start = 0;
    while (in >> pid >> start)
        if (pid > 1) out.emplace_back(pid_t(pid), uint64_t(start));
    return out;
}

// The calling process and its ancestors: never signalled.
std::set<pid_t> self_and_ancestors() {
    std::set<pid_t> out;
    for (pid_t p = ::getpid(); p > 1 && out.insert(p).second;) {
        ProcStat s;
        if (!read_stat(p, s)) break;
        p = s.ppid;
    }
    out.insert(1);
    return out;
}

int warden_pipe = -1;  // the executive's end

}  // namespace

uint64_t process_start_time(pid_t pid) {
    ProcStat s;
    return read_stat(pid, s) ? s.start : 0;
}

int ProcessRegistry::end_recorded(const std::string& path, std::chrono::milliseconds grace, bool just_ended) {
    const auto entries = read_entries(path);
    if (entries.empty()) return 0;

    std::map<pid_t, ProcStat> procs;
    for (pid_t p : all_processes()) {
        ProcStat s;
        if (read_stat(p, s)) procs[p] = s;
    }
    // Sessions are ended only by the number of a recorded process, the
    // leader the executive made it (a program) or it made itself (a daemon).
    std::set<pid_t> sessions, roots;
    for (const auto& [pid, start] : entries) {
        auto it = procs.find(pid);
        if (it == procs.end()) {
            // An ended leader: what is left of its session. Only right after
            // the copy's end, before its number can have come round again.
            if (just_ended) sessions.insert(pid);
        } else if (it->second.start == start) {
            roots.insert(pid);
            sessions.insert(pid);
        }
        // A pid that runs with another start time is somebody else's now.
    }
    sessions.erase(::getsid(0));
    std::set<pid_t> targets;
    for (const auto& [p, s] : procs)
        if (roots.count(p) || sessions.count(s.session)) targets.insert(p);
    // And everything below them.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [p, s] : procs)
            if (!targets.count(p) && targets.count(s.ppid)) grew = targets.insert(p).second || grew;
    }
    for (pid_t p : self_and_ancestors()) targets.erase(p);

    const int count = int(end_processes_found_now(std::vector<pid_t>(targets.begin(), targets.end()), grace));
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW); fd >= 0) ::close(fd);
    return count;
}

ProcessRegistry::~ProcessRegistry() {
    if (fd_ >= 0) ::close(fd_);
}

Status ProcessRegistry::open(const std::string& path) {
    if (fd_ >= 0) ::close(fd_);
    path_ = path;
    live_.clear();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    return fd_ >= 0 ? Status::success() : Status::failure(DOS_ACCESS_DENIED);
}

void ProcessRegistry::add(pid_t pid) {
    if (fd_ < 0) return;
    const uint64_t start = process_start_time(pid);
    if (start == 0) return;  // gone already
    for (const auto& [p, s] : live_)
        if (p == pid && s == start) return;
    live_.emplace_back(pid, start);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%d %llu\n", int(pid), static_cast<unsigned long long>(start));
    [[maybe_unused]] const ssize_t w = ::write(fd_, line, size_t(n));
}

void ProcessRegistry::remove(pid_t pid) {
    if (fd_ < 0) return;
    const size_t before = live_.size();
    std::erase_if(live_, [pid](const auto& e) { return e.first == pid; });
    if (live_.size() != before) rewrite();
}

void ProcessRegistry::clear() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    live_.clear();
}

// The file anew with what is still recorded, put in place at once: at no
// moment does it name less than what runs.
void ProcessRegistry::rewrite() {
    std::string kept;
    for (const auto& [pid, start] : live_) kept += std::to_string(pid) + " " + std::to_string(start) + "\n";
    const std::string temp = path_ + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    if (::write(fd, kept.data(), kept.size()) != ssize_t(kept.size()) || ::rename(temp.c_str(), path_.c_str()) != 0) {
        ::close(fd);
        ::unlink(temp.c_str());
        return;
    }
    ::close(fd_);
    fd_ = fd;
}

// --- the warden ----------------------------------------------------------------

namespace {

[[noreturn]] void run_warden(int from_executive) {
    ::setsid();
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2}) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        ::sigaction(sig, &ign, nullptr);
    }
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != from_executive) ::close(fd);
    ::chdir("/");
    std::string path, buf;
    char chunk[512];
    while (true) {
        const ssize_t n = ::read(from_executive, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the executive is gone
        buf.append(chunk, size_t(n));
        for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) path = buf.substr(0, nl);
    }
    if (!path.empty()) ProcessRegistry::end_recorded(path, ProcessRegistry::GRACE, true);
    ::_exit(0);
}

}  // namespace

bool start_warden() {
    if (warden_pipe >= 0) return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (middle == 0) {
        // The warden is a grandchild: once its parent has ended, it is
        // nobody's child in the executive's tree.
        if (::fork() == 0) {
            ::close(fds[1]);
            run_warden(fds[0]);
        }
        ::_exit(0);
    }
    ::close(fds[0]);
    int status;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    warden_pipe = fds[1];
    return true;
}

void tell_warden(const std::string& registry_path) {
    if (warden_pipe < 0) return;
    const std::string line = registry_path + "\n";
    [[maybe_unused]] const ssize_t n = ::write(warden_pipe, line.data(), line.size());
}

}  // namespace kemo
