// This test binary is also the helper program the host tests run: started
// with KEMO_HOST_HELPER=<mode> in its environment it does that mode's work
// before any test code runs, and leaves.
//
//   report   prints its arguments, KEMO_T, its directory, its terminal's
//            size and settings, whether the terminal is its controlling
//            one and whether descriptor 3 is open
//   spin     maps the file named by argv[1], says "spinning", counts in
//            word 0 without any system call until word 1 is set, then
//            says "done"
//   threads  starts three threads that sleep, says "ready", and sleeps too
//   clock    tries to set the clock to the time it reads, by every call
//            there is, and exits with a bit for each call that was not
//            refused with EPERM (or that failed to read the state); it never
//            tries when it could succeed without a filter in its way
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::string status_field(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 2);
    return {};
}

int report(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("arg:[%s]\n", argv[i]);
    const char* t = std::getenv("KEMO_T");
    std::printf("env:[%s]\n", t ? t : "(none)");
    char cwd[4096];
    std::printf("cwd:[%s]\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
    winsize ws{};
    ::ioctl(0, TIOCGWINSZ, &ws);
    std::printf("size:%ux%u\n", unsigned(ws.ws_row), unsigned(ws.ws_col));
    std::printf("session leader:%d\n", ::getsid(0) == ::getpid());
    std::printf("controlling:%d\n", ::tcgetpgrp(0) == ::getpgrp());
    std::printf("fd3:%s\n", ::fcntl(3, F_GETFD) < 0 ? "closed" : "open");
    termios tio{};
    std::printf("suspend:%s\n", ::tcgetattr(0, &tio) == 0 && tio.c_cc[VSUSP] == _POSIX_VDISABLE ? "off" : "on");
    return 0;
}

int spin(int argc, char** argv) {
    if (argc < 2) return 2;
    const int fd = ::open(argv[1], O_RDWR);
    if (fd < 0) return 3;
    auto* words = static_cast<volatile unsigned*>(::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (words == MAP_FAILED) return 4;
    static const char spinning[] = "spinning\n";
    if (::write(1, spinning, sizeof spinning - 1) < 0) return 5;
    while (words[1] == 0) words[0] = words[0] + 1;
    static const char done[] = "done\n";
    if (::write(1, done, sizeof done - 1) < 0) return 5;
    return 0;
}

int threads() {
    std::thread sleepers[3];
    for (std::thread& t : sleepers) t = std::thread([] { ::sleep(100); });
    static const char ready[] = "ready\n";
    if (::write(1, ready, sizeof ready - 1) < 0) return 5;
    ::sleep(100);
    for (std::thread& t : sleepers) t.join();
    return 0;
}

int clock_calls() {
    const bool filtered = status_field("Seccomp") != "0";
    const unsigned long long caps = std::strtoull(status_field("CapEff").c_str(), nullptr, 16);
    const bool may_set = (caps >> 25) & 1;  // CAP_SYS_TIME
    std::printf("filtered:%d may_set:%d\n", filtered, may_set);
    std::fflush(stdout);
    if (may_set && !filtered) return 99;  // would really set the clock

    int failures = 0;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (::clock_settime(CLOCK_REALTIME, &now) == 0 || errno != EPERM) failures |= 1;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    if (::settimeofday(&tv, nullptr) == 0 || errno != EPERM) failures |= 2;
    timex state{};
    if (::adjtimex(&state) < 0) failures |= 4;  // reading the state is for everyone
    timex same = {};
    same.modes = ADJ_TICK;
    same.tick = state.tick;
    if (::adjtimex(&same) >= 0 || errno != EPERM) failures |= 8;
    timex same_again = {};
    same_again.modes = ADJ_TICK;
    same_again.tick = state.tick;
    if (::clock_adjtime(CLOCK_REALTIME, &same_again) >= 0 || errno != EPERM) failures |= 16;
    std::printf("failures:%d\n", failures);
    return failures;
}

int run_helper(int argc, char** argv) {
    const char* mode = std::getenv("KEMO_HOST_HELPER");
    if (std::strcmp(mode, "report") == 0) return report(argc, argv);
    if (std::strcmp(mode, "spin") == 0) return spin(argc, argv);
    if (std::strcmp(mode, "threads") == 0) return threads();
    if (std::strcmp(mode, "clock") == 0) return clock_calls();
    return 100;
}

// Runs before main: glibc passes argc, argv and envp to constructors.
__attribute__((constructor)) void helper_entry(int argc, char** argv, char**) {
    if (!std::getenv("KEMO_HOST_HELPER")) return;
    const int code = run_helper(argc, argv);
    std::fflush(stdout);
    ::_exit(code);
}

}  // namespace
