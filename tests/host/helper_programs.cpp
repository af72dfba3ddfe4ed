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
//   clock-race  reads the clock's state with adjtimex in a loop while a
//            second thread flips the mode between 0 and ADJ_TICK with a
//            tick the kernel refuses; prints how many calls reached the
//            kernel (EINVAL), read the state and were refused (EPERM);
//            exits 0 when none reached it and some read
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
    // The kernel reads only the low 32 bits of a clock id: bits above them
    // must not make the real-time clock pass for another one.
    const long real_time_with_high_bits = long((1ULL << 32) | CLOCK_REALTIME);
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (::syscall(SYS_clock_settime, real_time_with_high_bits, &now) == 0 || errno != EPERM) failures |= 32;
    timex same_high = {};
    same_high.modes = ADJ_TICK;
    same_high.tick = state.tick;
    if (::syscall(SYS_clock_adjtime, real_time_with_high_bits, &same_high) >= 0 || errno != EPERM) failures |= 64;
    std::printf("failures:%d\n", failures);
    return failures;
}

int clock_race() {
    const bool filtered = status_field("Seccomp") != "0";
    std::printf("filtered:%d\n", filtered);
    std::fflush(stdout);
    if (!filtered) return 99;
    timex shared{};
    volatile uint32_t* modes = &shared.modes;
    volatile long* tick = &shared.tick;
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        // Each value stays a few microseconds, about the time between the
        // guard's read and the kernel's.
        auto hold = [] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        while (!stop.load(std::memory_order_relaxed)) {
            *modes = ADJ_TICK;
            hold();
            *modes = 0;
            hold();
        }
    });
    int reached = 0, read = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        *tick = 1;  // far below 900000/HZ: the kernel answers EINVAL and changes nothing
        if (::adjtimex(&shared) >= 0) ++read;
        else if (errno == EINVAL) ++reached;
        else if (errno == EPERM) ++refused;
    }
    stop = true;
    flipper.join();
    std::printf("reached:%d read:%d refused:%d\n", reached, read, refused);
    return reached == 0 && read > 0 ? 0 : 1;
}

int run_helper(int argc, char** argv) {
    const char* mode = std::getenv("KEMO_HOST_HELPER");
    if (std::strcmp(mode, "report") == 0) return report(argc, argv);
    if (std::strcmp(mode, "spin") == 0) return spin(argc, argv);
    if (std::strcmp(mode, "threads") == 0) return threads();
    if (std::strcmp(mode, "clock") == 0) return clock_calls();
    if (std::strcmp(mode, "clock-race") == 0) return clock_race();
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
