// Measurements of the host backend, run by scripts/bench. Each mode prints
// its figures as one JSON object per line on standard output.
//
//   run-bare PATH ARG...   the program as a bare fork+exec+wait
//   run-kemo PATH TAIL     the program as a job of the host backend (pty,
//                          ptrace and seccomp set-up, nothing pending)
//   spin ITERATIONS        a CPU-only loop (the workload of the CPU case)
//   start-cost N ROUNDS PROGRAM
//                          N starts of PROGRAM (a static program that
//                          only returns, so that both sides start the same
//                          exec) bare and through the backend, alternating
//                          start by start; every start's time, per round
//   filter-cost N ROUNDS PROGRAM
//                          what the clock filter costs a start: bare starts
//                          without a filter, with a filter installed at each
//                          start, and from a process that has one (per round,
//                          medians)
//   tick SECONDS           the tick thread's wake-up lateness (the first
//                          tick, which includes the thread's start, is left out)
//   idle-timer SECONDS     CPU time, RSS and wake-ups of a bare process
//                          whose only work is the 18.2 Hz tick thread; it
//                          prints {"ready": true} when its window opens, so
//                          that it can be watched from outside as well
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos_api.h"
#include "platform/host/clock_filter.h"
#include "platform/host/host_backend.h"
#include "platform/host/tick_source.h"
#include "platform/pc.h"

namespace kemo {
namespace {

int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t boottime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// fork, exec with output to /dev/null, wait. Returns the exit status.
int run_bare(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A PC on the host backend with a temporary home as H: and the host root
// as C:, the root program made, programs' output dropped.
class BackendRunner {
public:
    BackendRunner() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kemo-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data())) home_ = pattern;
        PcConfig config;
        config.drives = {{'H', home_}, {'C', "/"}};
        pc_ = std::make_unique<Pc>(backend_, config);
        backend_.attach(*pc_);
        backend_.set_output_sink([](std::string_view) {});
        // As in kemo: every start is recorded in the registry.
        if (!home_.empty()) backend_.use_registry(home_ + "/kemo.procs");
        // And in the run log, as job 1.
        record_ = std::make_unique<RunRecord>(home_, [](int64_t) { return std::string("2027-01-01 00:00:00"); }, false);
        backend_.set_run_record(record_.get(), [] { return uint8_t(1); });
        pc_->create_root_program({"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}, "H:\\KEMO.EXE", "");
    }
    ~BackendRunner() {
        pc_.reset();
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    bool ok() const { return !home_.empty(); }
    bool clock_filter() const { return backend_.clock_filter_in_use(); }

    // 4Bh/00h of a host path with a tail; returns the program's return code
    // or -1 when it could not be started.
    int run(const std::string& path, const std::string& tail) {
        Memory& mem = pc_->machine.mem;
        const FarPtr block(0x00C0, 0x0000), tail_at = block + 0x10, path_at = block + 0x100;
        const uint8_t count = uint8_t(std::min<size_t>(tail.size(), 126));
        mem.write8(tail_at, count);
        mem.copy_in(tail_at + 1, tail.data(), count);
        mem.write8(tail_at + uint16_t(1 + count), 0x0D);
        mem.write16(block, 0);
        mem.write_far(block + 2, tail_at);
        mem.write_far(block + 6, FarPtr());
        mem.write_far(block + 10, FarPtr());
        mem.write_string(path_at, path);
        Dos dos(pc_->machine);
        if (!dos.exec_at(path_at, block)) return -1;
        return dos.return_code() & 0xFF;
    }

private:
    std::string home_;
    std::unique_ptr<RunRecord> record_;
    HostBackend backend_;
    std::unique_ptr<Pc> pc_;
};

std::string join_tail(int argc, char** argv, int from) {
    std::string tail;
    for (int i = from; i < argc; ++i) tail += std::string(" ") + argv[i];
    return tail;
}

int mode_run_bare(int argc, char** argv) {
    std::vector<std::string> args(argv + 2, argv + argc);
    const int64_t t0 = monotonic_ns();
    const int status = run_bare(args);
    const int64_t t1 = monotonic_ns();
    std::printf("{\"seconds\": %.6f, \"status\": %d}\n", double(t1 - t0) / 1e9, status);
    return status == 0 ? 0 : 1;
}

int mode_run_kemo(int argc, char** argv) {
    BackendRunner runner;
    if (!runner.ok()) return 2;
    const std::string tail = join_tail(argc, argv, 3);
    const int64_t t0 = monotonic_ns();
    const int code = runner.run(argv[2], tail);
    const int64_t t1 = monotonic_ns();
    std::printf("{\"seconds\": %.6f, \"status\": %d, \"clock_filter\": %s}\n", double(t1 - t0) / 1e9, code,
                runner.clock_filter() ? "true" : "false");
    return code == 0 ? 0 : 1;
}

int mode_spin(int, char** argv) {
    const uint64_t n = std::strtoull(argv[2], nullptr, 10);
    volatile uint64_t x = 0;
    for (uint64_t i = 0; i < n; ++i) x = x + i * 2654435761u;
    return 0;
}

std::string json_ms(const std::vector<double>& values) {
    std::string out = "[";
    char num[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(num, sizeof num, "%s%.4f", i ? ", " : "", values[i]);
        out += num;
    }
    return out + "]";
}

// Whether this process runs under a seccomp filter (/proc's "Seccomp: 2").
// As root the backend puts the clock filter on its own process, and the
// bare side's children, forked from it, inherit it (inheriting costs a
// start nothing measurable; only installing one does).
bool seccomp_filtered() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    bool filtered = false;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "Seccomp:", 8) == 0) filtered = std::atoi(line + 8) == 2;
    std::fclose(f);
    return filtered;
}

int mode_start_cost(int, char** argv) {
    const int n = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    const std::string program = argv[4];
    BackendRunner runner;
    if (!runner.ok()) return 2;
    const std::vector<std::string> bare = {program};
    const bool bare_filtered = seccomp_filtered();
    // One warm-up start of each.
    run_bare(bare);
    runner.run(program, "");
    // Starts alternate one by one (bare, job, bare, job ...), so that a
    // stretch of a busy machine falls on both alike.
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> bare_ms, kemo_ms;
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            int64_t t0 = monotonic_ns();
            failed += run_bare(bare) != 0;
            bare_ms.push_back(double(monotonic_ns() - t0) / 1e6);
            t0 = monotonic_ns();
            failed += runner.run(program, "") != 0;
            kemo_ms.push_back(double(monotonic_ns() - t0) / 1e6);
        }
        std::printf("{\"bare_ms\": %s, \"kemo_ms\": %s, \"failed\": %d, \"clock_filter\": %s, \"bare_filtered\": %s}\n",
                    json_ms(bare_ms).c_str(), json_ms(kemo_ms).c_str(), failed, runner.clock_filter() ? "true" : "false",
                    bare_filtered ? "true" : "false");
        std::fflush(stdout);
    }
    return 0;
}

// fork, the clock filter installed in the child, exec, wait: a start as it
// was when every program got a filter of its own.
int run_with_own_filter(const std::vector<std::string>& argv, bool no_new_privs) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const ClockFilter filter;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int listener = filter.install_on_this_process(no_new_privs);
        if (listener < 0) ::_exit(126);
        ::close(listener);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Per round, in two fresh processes: bare starts of PROGRAM from a process
// without a filter alternating with starts that install the clock filter
// in the child, then bare starts from a process that has the filter (as
// every program kemo starts inherits it). Medians in milliseconds.
int mode_filter_cost(int, char** argv) {
    const int n = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    const std::vector<std::string> program = {argv[4]};
    const bool no_new_privs = !executive_may_filter_freely();
    auto time_ms = [](auto&& start) {
        const int64_t t0 = monotonic_ns();
        const int status = start();
        const double ms = double(monotonic_ns() - t0) / 1e6;
        return status == 0 ? ms : -1.0;
    };
    for (int r = 0; r < rounds; ++r) {
        int out[2];
        if (::pipe(out) != 0) return 2;
        const pid_t plain = ::fork();
        if (plain == 0) {
            std::vector<double> none, own;
            for (int i = 0; i < n; ++i) {
                none.push_back(time_ms([&] { return run_bare(program); }));
                own.push_back(time_ms([&] { return run_with_own_filter(program, no_new_privs); }));
            }
            const double answer[2] = {median_of(none), median_of(own)};
            ::_exit(::write(out[1], answer, sizeof answer) == sizeof answer ? 0 : 1);
        }
        int status;
        ::waitpid(plain, &status, 0);  // one after the other, never side by side
        const pid_t filtered = ::fork();
        if (filtered == 0) {
            std::vector<double> inherited;
            const int listener = ClockFilter().install_on_this_process(no_new_privs);
            for (int i = 0; listener >= 0 && i < n; ++i) inherited.push_back(time_ms([&] { return run_bare(program); }));
            const double answer = listener >= 0 ? median_of(inherited) : -1.0;
            ::_exit(::write(out[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
        }
        ::close(out[1]);
        ::waitpid(filtered, &status, 0);
        double answer[3] = {-1, -1, -1};
        const bool read_all = ::read(out[0], answer, sizeof answer) == sizeof answer;
        ::close(out[0]);
        if (!read_all) return 2;
        std::printf("{\"no_filter_ms\": %.4f, \"own_filter_ms\": %.4f, \"inherited_filter_ms\": %.4f}\n", answer[0],
                    answer[1], answer[2]);
        std::fflush(stdout);
    }
    return 0;
}

int mode_tick(int, char** argv) {
    const double seconds = std::atof(argv[2]);
    const size_t wanted = size_t(seconds * 37287.0 / 2048.0);
    std::vector<int64_t> at;
    at.reserve(wanted + 16);
    std::atomic<size_t> count{0};
    TickSource ticks([&] {
        if (at.size() < wanted) at.push_back(boottime_ns());
        count.fetch_add(1);
    });
    // The source takes its start just after this reading, so the lateness
    // below is at most a few microseconds too high, never too low.
    const int64_t start = boottime_ns();
    if (!ticks.start()) return 2;
    while (count.load() < wanted) ::usleep(20000);
    ticks.stop();
    std::vector<double> late_us;
    for (size_t i = 1; i < at.size(); ++i)
        late_us.push_back(double(at[i] - (start + TickSource::due_offset_ns(i + 1))) / 1e3);
    std::sort(late_us.begin(), late_us.end());
    auto pct = [&](double p) { return late_us[std::min(late_us.size() - 1, size_t(p * double(late_us.size())))]; };
    std::printf("{\"ticks\": %zu, \"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, \"min_us\": %.1f}\n",
                late_us.size(), pct(0.50), pct(0.99), late_us.back(), late_us.front());
    return 0;
}

long status_field_kb(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    const size_t len = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, len) == 0) value = std::atol(line + len);
    std::fclose(f);
    return value;
}

int mode_idle_timer(int, char** argv) {
    const double seconds = std::atof(argv[2]);
    std::atomic<int> delivered{0};
    TickSource ticks([&] { delivered.fetch_add(1); });
    if (!ticks.start()) return 2;
    // The window opens once the thread runs its ticks (start-up is over).
    while (delivered.load() < 3) ::usleep(10000);
    std::printf("{\"ready\": true}\n");
    std::fflush(stdout);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const int64_t t0 = monotonic_ns();
    ::usleep(useconds_t(seconds * 1e6));
    ::getrusage(RUSAGE_SELF, &after);
    const double wall = double(monotonic_ns() - t0) / 1e9;
    ticks.stop();
    auto cpu_s = [](const rusage& r) {
        return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    const double cpu = cpu_s(after) - cpu_s(before);
    const long wakeups = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
    std::printf("{\"seconds\": %.3f, \"cpu_percent\": %.4f, \"rss_kb\": %ld, \"wakeups_per_s\": %.1f}\n", wall,
                100.0 * cpu / wall, status_field_kb("VmRSS:"), double(wakeups) / wall);
    return 0;
}

}  // namespace
}  // namespace kemo

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run-bare" && argc > 2) return kemo::mode_run_bare(argc, argv);
    if (mode == "run-kemo" && argc > 2) return kemo::mode_run_kemo(argc, argv);
    if (mode == "spin" && argc > 2) return kemo::mode_spin(argc, argv);
    if (mode == "start-cost" && argc > 4) return kemo::mode_start_cost(argc, argv);
    if (mode == "tick" && argc > 2) return kemo::mode_tick(argc, argv);
    if (mode == "filter-cost" && argc > 4) return kemo::mode_filter_cost(argc, argv);
    if (mode == "idle-timer" && argc > 2) return kemo::mode_idle_timer(argc, argv);
    std::fprintf(stderr,
                 "usage: %s run-bare PATH ARG... | run-kemo PATH TAIL... | spin N | start-cost N ROUNDS PROGRAM | "
                 "filter-cost N ROUNDS PROGRAM | tick SECONDS | idle-timer SECONDS\n",
                 argv[0]);
    return 2;
}
