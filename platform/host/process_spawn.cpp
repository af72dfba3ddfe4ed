#include "platform/host/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/host/clock_filter.h"

namespace kemo {

namespace {

// Why the child could not start the program, sent back through a pipe that
// exec closes.
struct ChildFailure {
    int32_t dos_error;
    int32_t err;
};

[[noreturn]] void child_fails(int report_fd, uint16_t dos_error, int err) {
    const ChildFailure f{dos_error, err};
    [[maybe_unused]] const ssize_t n = ::write(report_fd, &f, sizeof f);
    ::_exit(127);
}

// Every descriptor above 2 closes at exec (those the child still needs until
// then included).
void close_others_at_exec() {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit lim{};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? long(lim.rlim_cur) : 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void send_descriptor(int socket, int fd) {
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::sendmsg(socket, &msg, MSG_NOSIGNAL);
}

int receive_descriptor(int socket) {
    char data = 0;
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    }
    return -1;
}

struct Pty {
    int master = -1;
    int slave = -1;
};

Result<Pty> open_pty() {
    Pty p;
    p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0) return Result<Pty>::failure(DOS_TOO_MANY_OPEN_FILES);
    char name[128];
    if (::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0 || ::ptsname_r(p.master, name, sizeof name) != 0 ||
        (p.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
        ::close(p.master);
        return Result<Pty>::failure(DOS_TOO_MANY_OPEN_FILES);
    }
    winsize ws{};
    ws.ws_row = CHILD_ROWS;
    ws.ws_col = CHILD_COLUMNS;
    ::ioctl(p.slave, TIOCSWINSZ, &ws);
    // Nothing would ever continue a program stopped from its keyboard: the
    // executive has no job control of its own.
    termios t{};
    if (::tcgetattr(p.slave, &t) == 0) {
        t.c_cc[VSUSP] = _POSIX_VDISABLE;
        ::tcsetattr(p.slave, TCSANOW, &t);
    }
    ::fcntl(p.master, F_SETFL, ::fcntl(p.master, F_GETFL) | O_NONBLOCK);
    return Result<Pty>::success(p);
}

// The child's side, from fork to exec: system calls only.
[[noreturn]] void run_child(const SpawnPlan& plan, int slave, int report_fd, int listener_socket,
                            char* const* argv, char* const* envp) {
    if (::setsid() < 0) child_fails(report_fd, DOS_GENERAL_FAILURE, errno);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fails(report_fd, DOS_GENERAL_FAILURE, errno);
    for (int fd = 0; fd < 3; ++fd)
        if (::dup2(slave, fd) < 0) child_fails(report_fd, DOS_GENERAL_FAILURE, errno);
    if (::chdir(plan.directory.c_str()) != 0) child_fails(report_fd, DOS_PATH_NOT_FOUND, errno);

    // The executive's own signal settings are not the program's.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    close_others_at_exec();

    if (plan.clock_filter) {
        const int listener = plan.clock_filter->install_in_child(plan.filter_needs_no_new_privs);
        if (listener < 0) child_fails(report_fd, DOS_GENERAL_FAILURE, -listener);
        send_descriptor(listener_socket, listener);
        ::close(listener);
    }

    ::execve(plan.path.c_str(), argv, envp);
    child_fails(report_fd, load_error_from_errno(errno), errno);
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
    const Result<Pty> pty = open_pty();
    if (!pty) return R::failure(pty.status.code);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(pty.value.master);
        ::close(pty.value.slave);
        return R::failure(DOS_TOO_MANY_OPEN_FILES);
    }
    int sockets[2] = {-1, -1};
    if (plan.clock_filter && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        for (int fd : {pty.value.master, pty.value.slave, report[0], report[1]}) ::close(fd);
        return R::failure(DOS_TOO_MANY_OPEN_FILES);
    }

    // Everything the child needs is built before the fork: after it, in a
    // process with threads, only system calls are safe.
    const std::vector<char*> argv = c_strings(plan.argv);
    const std::vector<char*> envp = c_strings(plan.envp);

    const pid_t pid = ::fork();
    if (pid == 0) run_child(plan, pty.value.slave, report[1], sockets[1], argv.data(), envp.data());

    ::close(pty.value.slave);
    ::close(report[1]);
    if (sockets[1] >= 0) ::close(sockets[1]);
    if (pid < 0) {
        for (int fd : {pty.value.master, report[0], sockets[0]})
            if (fd >= 0) ::close(fd);
        return R::failure(DOS_INSUFFICIENT_MEMORY);
    }
    forked = true;

    SpawnedProgram child{pid, pty.value.master, -1};
    if (sockets[0] >= 0) {
        child.clock_listener = receive_descriptor(sockets[0]);
        ::close(sockets[0]);
    }
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(report[0], &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    const bool failed = n == ssize_t(sizeof failure);
    if (failed || (plan.clock_filter && child.clock_listener < 0)) {
        // Never run a program unguarded that the filter was meant for.
        if (!failed) ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ::close(child.pty_master);
        if (child.clock_listener >= 0) ::close(child.clock_listener);
        return R::failure(failed ? uint16_t(failure.dos_error) : uint16_t(DOS_GENERAL_FAILURE));
    }
    return R::success(child);
}

}  // namespace kemo
