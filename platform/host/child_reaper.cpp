#include "platform/host/child_reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kemo {

namespace {

// Set up once and never torn down: the handler may run at any time.
int wake_pipe[2] = {-1, -1};
std::atomic<int> watching{0};     // ChildWatch objects alive
std::atomic<int> in_handler{0};   // handlers between their check and their reaping
std::atomic<uint64_t> child_events{0};

void reap_all_ended() {
    int status = 0;
    while (::waitpid(-1, &status, WNOHANG | __WALL) > 0) {
    }
}

void on_child_signal(int) {
    const int saved = errno;
    // Announce first, then look: a ChildWatch made meanwhile waits for us.
    in_handler.fetch_add(1);
    if (watching.load() == 0) reap_all_ended();
    in_handler.fetch_sub(1);
    child_events.fetch_add(1);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
    errno = saved;
}

// Once per process: a process forked from one that had set this up (a test
// that runs the executive in a child) gets a wake pipe of its own, since
// the inherited one is shared with the parent and either would take the
// other's wake-ups, and starts with no ChildWatch of its own.
void install_handler() {
    static std::mutex lock;
    static pid_t owner = 0;
    std::lock_guard<std::mutex> hold(lock);
    const pid_t self = ::getpid();
    if (owner == self) return;
    int fresh[2];
    if (::pipe2(fresh, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("kemo: child wake pipe");
        std::abort();
    }
    if (owner == 0) {
        wake_pipe[0] = fresh[0];
        wake_pipe[1] = fresh[1];
    } else {
        // The inherited numbers are replaced in one step each, so a handler
        // running meanwhile never writes into a closed or reused number.
        ::dup3(fresh[0], wake_pipe[0], O_CLOEXEC);
        ::dup3(fresh[1], wake_pipe[1], O_CLOEXEC);
        ::close(fresh[0]);
        ::close(fresh[1]);
        watching.store(0);
    }
    owner = self;
    struct sigaction sa {};
    sa.sa_handler = on_child_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // stops too: traced processes report through it
    ::sigaction(SIGCHLD, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void become_child_subreaper() {
    // Not inherited across fork, and cheap: set every time.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    install_handler();
}

void block_child_signal_here() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ChildWatch::ChildWatch() {
    install_handler();
    watching.fetch_add(1);
    // A handler that looked before our count went up may still be reaping.
    while (in_handler.load() != 0) std::this_thread::yield();
}

ChildWatch::~ChildWatch() {
    if (watching.fetch_sub(1) == 1) reap_all_ended();  // what ended while we watched
}

uint64_t ChildWatch::events() { return child_events.load(); }

int ChildWatch::wake_fd() {
    install_handler();
    return wake_pipe[0];
}

void ChildWatch::clear_wake() {
    char buf[64];
    // A short read found the pipe empty already.
    while (::read(wake_pipe[0], buf, sizeof buf) == ssize_t(sizeof buf)) {
    }
}

void ChildWatch::collect(const std::function<void(pid_t, int)>& on_status) {
    int status = 0;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG | __WALL)) > 0) on_status(pid, status);
}

}  // namespace kemo
