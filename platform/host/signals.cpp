#include "platform/host/signals.h"

#include <sys/prctl.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/host/terminal_io.h"

namespace kemo {

namespace {

constexpr int END_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS,  SIGFPE,    SIGILL,  SIGABRT, SIGQUIT, SIGSYS,
                                 SIGXCPU, SIGXFSZ, SIGUSR1,   SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                 SIGPWR,  SIGIO,   SIGSTKFLT};

// Fatal signals travel the same pipe as end requests, with this bit set.
constexpr unsigned char FATAL_BIT = 0x80;

int g_pipe[2] = {-1, -1};
std::thread g_watcher;
SignalWatch::EndRequest g_on_end;
SignalWatch::FatalSignal g_on_fatal;

void on_end_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

[[noreturn]] void die_by(int sig) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
    // Sent by a process (kill, a job's "kill -USR1"): kemo itself is sound,
    // so the watching thread ends what it started before kemo dies by the
    // signal. A real fault (a crash) gives the terminal back at once; the
    // programs die with kemo and the warden ends what is left.
    const bool sent = info && info->si_code <= 0;
    if (sent && g_on_fatal && g_watcher.joinable()) {
        const unsigned char byte = static_cast<unsigned char>(FATAL_BIT | sig);
        if (::write(g_pipe[1], &byte, 1) == 1) return;
    }
    TerminalIo::emergency_restore();
    die_by(sig);
}

void watch() {
    ::prctl(PR_SET_NAME, "kemo-signals", 0UL, 0UL, 0UL);
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == 0) return;  // the write end was closed, or stop()
        if (byte & FATAL_BIT) {
            const int sig = byte & ~FATAL_BIT;
            g_on_fatal(sig);
            TerminalIo::emergency_restore();
            die_by(sig);
        }
        if (g_on_end) g_on_end(byte);
    }
}

}  // namespace

Status SignalWatch::start(EndRequest on_end_request, FatalSignal on_fatal) {
    if (g_watcher.joinable()) return Status::success();
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return Status::failure(DOS_GENERAL_FAILURE);
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    g_on_end = std::move(on_end_request);
    g_on_fatal = std::move(on_fatal);
    try {
        g_watcher = std::thread(watch);
    } catch (const std::system_error&) {
        return Status::failure(DOS_GENERAL_FAILURE);
    }

    struct sigaction end {};
    end.sa_handler = on_end_signal;
    sigemptyset(&end.sa_mask);
    end.sa_flags = SA_RESTART;
    for (int sig : END_SIGNALS) ::sigaction(sig, &end, nullptr);

    struct sigaction fatal {};
    fatal.sa_sigaction = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_SIGINFO;
    for (int sig : FATAL_SIGNALS) ::sigaction(sig, &fatal, nullptr);

    // A reader that went away must not end kemo: writes then fail with
    // EPIPE instead. Programs get the default back when they start.
    struct sigaction pipe {};
    pipe.sa_handler = SIG_IGN;
    sigemptyset(&pipe.sa_mask);
    ::sigaction(SIGPIPE, &pipe, nullptr);
    return Status::success();
}

std::string SignalWatch::end_reason(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "hangup";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(signal);
    }
}

void SignalWatch::stop() {
    if (!g_watcher.joinable()) return;
    const unsigned char stop_byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &stop_byte, 1);
    g_watcher.join();
}

}  // namespace kemo
