#include "platform/host/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>


namespace kemo {

namespace {

// The child shares the executive's memory until it executes the program
// (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does): no copy of the
// executive's address space is made and torn down again at exec, and the
// caller is suspended until the exec, which is when it needs the outcome
// anyway. The child runs on a stack of its own, makes system calls only,
// and writes its outcome into this block, which the caller reads once it
// resumes.
struct ChildStart {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* directory = nullptr;
    int slave = -1;

    // Written by the child.
    volatile bool failed = false;
    volatile int dos_error = 0;
    volatile int err = 0;
};

constexpr size_t CHILD_STACK_SIZE = 32 * 1024;

// The descriptor limit the executive was started with: its programs get it
// back, though the executive itself raises its own (raise_descriptor_limit).
rlimit programs_nofile{};
bool nofile_raised = false;

// The kernel's signal sets: every signal, and none.
constexpr uint64_t ALL_SIGNALS = ~uint64_t(0), NO_SIGNALS = 0;

void set_signal_mask(const uint64_t* set, uint64_t* old) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, set, old, sizeof(uint64_t));
}

#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

[[noreturn]] CHILD_CODE void child_fails(ChildStart& c, uint16_t dos_error, int err) {
    c.dos_error = dos_error;
    c.err = err;
    c.failed = true;
    ::_exit(127);
}

// Every descriptor above 2 closes at exec (those the child still needs until
// then included).
CHILD_CODE void close_others_at_exec() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? long(lim.rlim_cur) : 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The hexadecimal signal set on the line of /proc/self/status that starts
// with name ("SigIgn:\t"); false when there is none.
CHILD_CODE bool signal_set_field(const char* text, const char* end, const char* name, uint64_t& out) {
    for (const char* line = text; line < end;) {
        const char* at = line;
        const char* want = name;
        while (*want && at < end && *at == *want) ++at, ++want;
        if (*want == '\0') {
            uint64_t value = 0;
            int digits = 0;
            for (; at < end && digits < 16; ++at, ++digits) {
                const char ch = *at;
                const int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
                if (v < 0) break;
                value = value << 4 | uint64_t(v);
            }
            out = value;
            return digits == 16;
        }
        while (line < end && *line != '\n') ++line;
        ++line;
    }
    return false;
}

// The signals whose action is not the default (ignored or caught), bit
// N-1 for signal N, from /proc/self/status; every signal when it cannot be
// read. One read instead of asking for every signal's action in turn.
CHILD_CODE uint64_t signals_not_at_default() {
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ALL_SIGNALS;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return ALL_SIGNALS;
    uint64_t ignored = 0, caught = 0;
    if (!signal_set_field(buf, buf + n, "SigIgn:\t", ignored) || !signal_set_field(buf, buf + n, "SigCgt:\t", caught))
        return ALL_SIGNALS;
    return ignored | caught;
}

// The child's side, from clone to exec. Every signal is blocked on entry
// (the caller's handlers must never run here, on its memory).
CHILD_CODE int run_child(void* arg) {
    ChildStart& c = *static_cast<ChildStart*>(arg);
    if (::setsid() < 0) child_fails(c, DOS_GENERAL_FAILURE, errno);
    if (::ioctl(c.slave, TIOCSCTTY, 0) != 0) child_fails(c, DOS_GENERAL_FAILURE, errno);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(c.slave, fd) < 0) child_fails(c, DOS_GENERAL_FAILURE, errno);
    if (::chdir(c.directory) != 0) child_fails(c, DOS_PATH_NOT_FOUND, errno);

    // The executive's own signal settings are not the program's: every
    // action back to the default (the exec would reset only the caught
    // ones), then nothing blocked.
    const uint64_t changed = signals_not_at_default();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG && sig <= 64; ++sig)
        if (sig != SIGHUP && (changed & (uint64_t(1) << (sig - 1)))) ::sigaction(sig, &dfl, nullptr);
    // The program is its terminal's session leader: when it ends, the
    // kernel hangs up whatever it left running in its process group (a
    // shell script's "cmd &"). Those are residents and must live on until
    // the executive ends them, so the hangup is ignored from the start, as
    // nohup does; the executive ends its programs itself, never by hangup.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ign, nullptr);
    // Should the executive die without its orderly end (SIGKILL), the
    // program dies with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    close_others_at_exec();
    if (nofile_raised) ::setrlimit(RLIMIT_NOFILE, &programs_nofile);
    set_signal_mask(&NO_SIGNALS, nullptr);

    ::execve(c.path, c.argv, c.envp);
    child_fails(c, load_error_from_errno(errno), errno);
}

struct Pty {
    int master = -1;
    int slave = -1;
    termios modes{};
    bool modes_known = false;
};

// The settings a new terminal starts with, but the suspend character off
// unless asked for: nothing would ever continue a program stopped from its
// keyboard but a shell's job control, the executive has none of its own. A
// new pseudo-terminal always starts with the same settings, so they are
// read from the first only.
const termios* child_terminal_settings(int slave, bool suspend_key) {
    static std::once_flag once;
    static termios with_suspend{}, without_suspend{};
    static bool known = false;
    std::call_once(once, [slave] {
        if (::tcgetattr(slave, &with_suspend) != 0) return;
        if (with_suspend.c_cc[VSUSP] == _POSIX_VDISABLE) with_suspend.c_cc[VSUSP] = 0x1A;  // Ctrl-Z
        without_suspend = with_suspend;
        without_suspend.c_cc[VSUSP] = _POSIX_VDISABLE;
        known = true;
    });
    if (!known) return nullptr;
    return suspend_key ? &with_suspend : &without_suspend;
}

int open_slave(int master) {
    // The kernel opens the master's own slave (no look-up by name).
    const int fd = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0 || (errno != EINVAL && errno != ENOTTY)) return fd;
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) return -1;
    return ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
}

Result<Pty> open_pty(bool suspend_key) {
    Pty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (p.master < 0) return Result<Pty>::failure(DOS_TOO_MANY_OPEN_FILES);
    // grantpt() has nothing to do on devpts: the slave belongs to us already.
    if (::unlockpt(p.master) != 0 || (p.slave = open_slave(p.master)) < 0) {
        ::close(p.master);
        return Result<Pty>::failure(DOS_TOO_MANY_OPEN_FILES);
    }
    winsize ws{};
    ws.ws_row = CHILD_ROWS;
    ws.ws_col = CHILD_COLUMNS;
    ::ioctl(p.slave, TIOCSWINSZ, &ws);
    if (const termios* t = child_terminal_settings(p.slave, suspend_key)) ::tcsetattr(p.slave, TCSANOW, t);
    p.modes_known = ::tcgetattr(p.slave, &p.modes) == 0;
    return Result<Pty>::success(p);
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
    std::vector<char*> out;
    out.reserve(v.size() + 1);
    for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

}  // namespace

uint16_t load_error_from_errno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ELOOP:
        case ENAMETOOLONG: return DOS_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case ETXTBSY: return DOS_ACCESS_DENIED;
        case ENOEXEC:
        case ELIBBAD: return DOS_BAD_FORMAT;
        case ENOMEM:
        case E2BIG:
        case EAGAIN: return DOS_INSUFFICIENT_MEMORY;
        case EMFILE:
        case ENFILE: return DOS_TOO_MANY_OPEN_FILES;
        default: return DOS_GENERAL_FAILURE;
    }
}

namespace {

// The interpreter a "#!" line names (empty when there is none).
std::string script_interpreter(const std::string& head) {
    if (head.size() < 2 || head[0] != '#' || head[1] != '!') return {};
    size_t at = 2;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
    size_t end = at;
    while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\n') ++end;
    return head.substr(at, end - at);
}

uint16_t load_error(const std::string& host_path, int depth) {
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0) return load_error_from_errno(errno);
    if (!S_ISREG(st.st_mode)) return DOS_ACCESS_DENIED;
    if (::faccessat(AT_FDCWD, host_path.c_str(), X_OK, AT_EACCESS) != 0) return DOS_ACCESS_DENIED;
    struct statvfs fs {};
    if (::statvfs(host_path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC)) return DOS_ACCESS_DENIED;
    // The kernel runs ELF binaries and "#!" scripts; a file it cannot read
    // but may execute is given the benefit of the doubt.
    const int fd = ::open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return DOS_OK;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    const std::string head(buf, size_t(n > 0 ? n : 0));
    if (head.compare(0, 4, "\x7F" "ELF") == 0) return DOS_OK;
    const std::string interpreter = script_interpreter(head);
    if (interpreter.empty()) return DOS_BAD_FORMAT;
    // A script whose interpreter is missing fails as that file would.
    return depth > 0 && interpreter[0] == '/' ? load_error(interpreter, depth - 1) : uint16_t(DOS_OK);
}

}  // namespace

uint16_t program_load_error(const std::string& host_path) { return load_error(host_path, 3); }

Result<SpawnedProgram> spawn_on_pty(const SpawnPlan& plan, bool& forked) {
    using R = Result<SpawnedProgram>;
    forked = false;
    const Result<Pty> pty = open_pty(plan.suspend_key);
    if (!pty) return R::failure(pty.status.code);

    // Everything the child needs is built before it starts: it shares our
    // memory and may only make system calls.
    const std::vector<char*> argv = c_strings(plan.argv);
    const std::vector<char*> envp = c_strings(plan.envp);
    ChildStart c;
    c.path = plan.path.c_str();
    c.argv = argv.data();
    c.envp = envp.data();
    c.directory = plan.directory.c_str();
    c.slave = pty.value.slave;

    // The child runs on this, in our frame: we are suspended meanwhile.
    alignas(64) char child_stack[CHILD_STACK_SIZE];
    // Until the child has left our memory no handler of ours may run in it:
    // it starts with every signal blocked, and resets them itself.
    uint64_t old_mask = 0;
    set_signal_mask(&ALL_SIGNALS, &old_mask);
    const int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    const pid_t pid = ::clone(run_child, child_stack + CHILD_STACK_SIZE, flags, &c);
    set_signal_mask(&old_mask, nullptr);
    ::close(pty.value.slave);
    if (pid < 0) {
        ::close(pty.value.master);
        return R::failure(DOS_INSUFFICIENT_MEMORY);
    }
    forked = true;

    // The child has executed the program or ended.
    SpawnedProgram child{pid, pty.value.master, pty.value.modes, pty.value.modes_known};
    if (c.failed) {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(child.pty_master);
        return R::failure(uint16_t(c.dos_error));
    }
    return R::success(child);
}

void raise_descriptor_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
        programs_nofile = lim;
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        nofile_raised = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
    });
}

}  // namespace kemo
