// Measurements of the whole executive on the host PC, run by scripts/bench.
// Each figure runs the executive in a process of its own (forked before any
// thread is made) with a temporary home, its own residency instance and a
// schedule of one job, watches its state from a thread and from the hook the
// host PC asks after every interrupt, and prints one JSON object on standard
// output. All instants are CLOCK_REALTIME.
//
//   stamp FILE      appends this process's start instant to FILE (the job
//                   program of the release figure and of the cron figure)
//   release N       a job due every second: N starts, each start's lateness
//                   after its due instant and the time from the delay-manager
//                   run that released it to the program's own start
//   abort N         a job with a run-time limit of 1 s blocked in sleep: N
//                   times the delay manager's abort request to the reap
//   break N         a job blocked in sleep: N times the break hotkey, typed
//                   into the executive's terminal (a pty), to the break
//                   prompt in video memory
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/kemo_host_hooks.h"
#include "supervisor/interceptor.h"
#include "console/break_option.h"
#include "base/state.h"
#include "core/tick.h"
#include "platform/host/host_pc.h"
#include "platform/host/host_settings.h"
#include "platform/layout.h"
#include "core/start_up.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;

int64_t realtime_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The start instant of this process, taken before any other static set-up.
int64_t g_entry_ns = 0;
__attribute__((constructor(101))) void take_entry_stamp() { g_entry_ns = realtime_ns(); }

void sleep_us(int64_t us) {
    timespec ts{time_t(us / 1'000'000), long(us % 1'000'000) * 1000};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

// Short sleeps of the polling threads really are short.
void fine_timer_slack() { ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// "MM/DD/YYYY,hh:mm:ss" of a moment of the local clock.
std::string dos_start(time_t when) {
    tm t{};
    ::localtime_r(&when, &t);
    char text[80];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d,%02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

// One job line of a schedule source; job 1 is the only job of every run.
std::string job_line(const std::string& start, const std::string& duration, const std::string& period,
                     const std::string& command) {
    char time_part[160];
    std::snprintf(time_part, sizeof time_part, "1   %s %s %s      >", start.c_str(), duration.c_str(),
                  period.c_str());
    return time_part + command + "\r\n";
}

std::string json_array(const std::vector<double>& values) {
    std::string out = "[";
    char num[48];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(num, sizeof num, "%s%.6f", i ? ", " : "", values[i]);
        out += num;
    }
    return out + "]";
}

// Time a thread has spent waiting for a CPU, in ns (0 when unknown).
int64_t run_delay_ns(const std::string& schedstat) {
    std::ifstream in(schedstat);
    int64_t on_cpu = 0, waiting = 0;
    in >> on_cpu >> waiting;
    return waiting;
}

// The stamp program's lines: its start instant (s), then how long it had
// waited for a CPU from its fork to that instant (ms). Column 0 or 1.
std::vector<double> read_stamps(const fs::path& p, int column = 0) {
    std::istringstream in(read_text(p));
    std::vector<double> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        double at = 0, waited = -1;
        if (fields >> at) {
            fields >> waited;
            out.push_back(column == 0 ? at : waited);
        }
    }
    return out;
}

// --- the executive in a process of its own --------------------------------------

// Called after every tick and every keyboard break, on the thread that
// delivered it, before the host PC asks whether the executive wants the
// running program's attention.
std::function<void()> g_after_interrupt;

// The pty master that stands for the user's terminal (break figure).
int g_terminal_master = -1;

using Script = std::function<void(HostPc&, const fs::path& home)>;

// Every process below pid, deepest first.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parent_of;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            parent_of.emplace_back(pid, ppid);
        }
        ::closedir(d);
    }
    std::vector<pid_t> found{root};
    for (size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, ppid] : parent_of)
            if (ppid == found[i]) found.push_back(pid);
    found.erase(found.begin());
    std::reverse(found.begin(), found.end());
    return found;
}

[[noreturn]] void run_in_child(const fs::path& home, bool with_terminal, const Script& script) {
    HostPcOptions options;
    if (with_terminal) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) < 0 || ::unlockpt(master) < 0) ::_exit(3);
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        ::ioctl(master, TIOCSWINSZ, &size);
        g_terminal_master = master;
        options.terminal = ::ptsname(master);
        // Held open for the whole run, so that the master never reads the
        // end of the terminal before the host PC has opened it.
        if (::open(options.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC) < 0) ::_exit(3);
        ::setenv("TERM", "xterm", 1);
        // What the renderer draws is read and dropped.
        std::thread([master] {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n > 0 || (n < 0 && errno == EINTR)) continue;
                return;
            }
        }).detach();
    }
    const int log = ::open((home / "lines.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.home = home.string();
    options.instance = "bench-exec-" + std::to_string(::getpid());
    options.headless = !with_terminal;
    options.line_fd = log;
    options.exit = [](int code) {
        std::fflush(stdout);
        ::_exit(code);
    };
    host_hooks::connect(options);
    options.attention_wanted = [] {
        if (g_after_interrupt) g_after_interrupt();
        return attention_wanted();
    };
    HostPc* pc = new HostPc(options);  // lives until the process ends
    std::thread([pc, script, home] {
        script(*pc, home);
        std::fflush(stdout);
        host_hooks::request_end(*pc);
    }).detach();
    pc->run_executive(executive_environment(process_environment()), "", [] { START_UP(); });
}

// Runs the executive with the schedule in a fresh home until the script has
// ended it (or the limit has passed: then it and every process below it are
// killed). The stamp program is in the home as "kb". Returns the exit code.
// The stamp program: the static kemo_bench_stamp beside this binary, or
// this binary's own stamp mode when that is missing.
std::string stamp_program() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path stamp = self.parent_path() / "kemo_bench_stamp";
    return fs::exists(stamp, ec) ? stamp.string() : self.string();
}

int run_executive_process(const std::string& schedule, bool with_terminal, int limit_s, const Script& script) {
    char pattern[] = "/tmp/kemo-bench-exec-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const fs::path home = pattern;
    write_text(home / "KEMO.IUS", schedule);
    std::error_code ec;
    fs::create_symlink(stamp_program(), home / "kb", ec);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) run_in_child(home, with_terminal, script);
    int code = 2;
    if (pid > 0) {
        const int64_t end = realtime_ns() + int64_t(limit_s) * 1'000'000'000;
        int status = 0;
        bool ended = false;
        while (realtime_ns() < end) {
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            sleep_us(20'000);
        }
        if (!ended) {
            for (pid_t p : descendants(pid)) ::kill(p, SIGKILL);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::string tail = read_text(home / "lines.log");
            if (tail.size() > 300) tail = tail.substr(tail.size() - 300);
            for (char& c : tail)
                if (c == '"' || c == '\\' || uint8_t(c) < 0x20) c = ' ';
            std::printf("{\"error\": \"the executive did not end within %d s\", \"lines\": \"%s\"}\n", limit_s,
                        tail.c_str());
            code = 1;
        }
    }
    fs::remove_all(home, ec);
    return code;
}

// Waits until ready holds, up to limit_ms; whether it did.
bool wait_until(const std::function<bool()>& ready, int64_t limit_ms, int64_t step_us = 20'000) {
    const int64_t end = realtime_ns() + limit_ms * 1'000'000;
    while (realtime_ns() < end) {
        if (ready()) return true;
        sleep_us(step_us);
    }
    return ready();
}

// A thread that polls the state every 50 us for what no hook shows: the
// clock start (DOSTIME first leaves 0: the schedule build's clock start,
// whose fraction of a second the whole-second clock discards), each take of
// a job (RUNNING leaves 0) and each launch (TB_CHILD set).
class StateWatch {
public:
    StateWatch()
        : thread_([this] {
              fine_timer_slack();
              bool running = false, child = false;
              while (!stop_.load()) {
                  const int64_t now = realtime_ns();
                  if (clock_start_ns_.load() == 0) {
                      const uint32_t s = std::atomic_ref<uint32_t>(STATE.DOSTIME).load(std::memory_order_relaxed);
                      if (s != 0) {
                          clock_start_seconds_ = s;
                          clock_start_ns_.store(now);
                      }
                  }
                  const bool r = STATE.RUNNING.load() != 0, c = tb_test(TB_CHILD);
                  {
                      std::lock_guard<std::mutex> hold(mutex_);
                      if (r && !running) taken_.push_back(now);
                      if (c && !child) launched_.push_back(now);
                  }
                  running = r;
                  child = c;
                  sleep_us(50);
              }
          }) {}
    ~StateWatch() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // The discarded fraction in seconds, or -1 when not seen.
    double fraction() const {
        const int64_t at = clock_start_ns_.load();
        return at == 0 ? -1.0 : double(at % 1'000'000'000) / 1e9;
    }
    // The clock start sets REALTIME to S * 37287 / 2048 rounded down: the
    // part of a tick it drops, in seconds (-1 when not seen).
    double tick_rounding() const {
        if (clock_start_ns_.load() == 0) return -1.0;
        return double(uint64_t(clock_start_seconds_) * 37287 % 2048) / 37287.0;
    }
    std::vector<int64_t> taken() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return taken_;
    }
    std::vector<int64_t> launched() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return launched_;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> clock_start_ns_{0};
    uint32_t clock_start_seconds_ = 0;
    mutable std::mutex mutex_;
    std::vector<int64_t> taken_, launched_;
    std::thread thread_;
};

// The latest instant of the list at or before t (seconds), or -1.
double latest_before(const std::vector<int64_t>& list, double t) {
    double best = -1;
    for (int64_t ns : list)
        if (double(ns) / 1e9 <= t) best = std::max(best, double(ns) / 1e9);
    return best;
}

// --- release and start ------------------------------------------------------

struct Release {
    int64_t at_ns = 0;     // the hook after the delay-manager run
    uint32_t due = 0;      // the earliest due instant it released (executive seconds)
    uint32_t count = 0;    // due instants it released
};

// The stamp program started bare (fork, execv, wait) n times: from before
// the fork to its own start instant, in ms. What any start of it costs
// outside the executive. Only system calls between fork and exec, so it may
// be called from a thread of the executive's process too.
std::vector<double> bare_exec_to_entry_ms(int n) {
    char pattern[] = "/tmp/kemo-bench-exec-bare-XXXXXX";
    std::vector<double> out;
    if (!::mkdtemp(pattern)) return out;
    const fs::path dir = pattern, file = dir / "s";
    std::error_code ec;
    const std::string self = stamp_program();
    for (int i = 0; i < n; ++i) {
        std::fflush(stdout);
        const int64_t before = realtime_ns();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const char* args[] = {self.c_str(), "stamp", file.c_str(), nullptr};
            ::execv(args[0], const_cast<char**>(args));
            ::_exit(127);
        }
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        const std::vector<double> stamps = read_stamps(file);
        if (stamps.size() == size_t(i + 1)) out.push_back((stamps.back() - double(before) / 1e9) * 1e3);
    }
    fs::remove_all(dir, ec);
    return out;
}

int mode_release(int starts) {
    const std::vector<double> bare = bare_exec_to_entry_ms(10);
    constexpr uint32_t PERIOD = 1;
    const time_t first_due = ::time(nullptr) + 3;
    const std::string schedule =
        job_line(dos_start(first_due), "00000,00:00:05", "00000,00:00:01", "H:\\+kb stamp s");

    // On the tick thread: the job's next due instant is the charge instant
    // (DOSTIME, REMAIN being 0 after every run) plus the head's DELAY; a run
    // that moved it on has released the job.
    static std::mutex mutex;
    static std::vector<Release> releases;
    static uint32_t next_due = 0, first_listed_due = 0;
    static uint64_t last_realtime = 0;
    static uint16_t last_frac = 0;
    static int steps = 0, skipped = 0;
    g_after_interrupt = [] {
        // A 19-tick step ended (REALTIME moved on) without a delay-manager
        // run (FRAC_SEC, which every run changes, stayed): the foreground
        // held the delay-list lock.
        if (STATE.REALTIME != last_realtime) {
            if (STATE.REALTIME - last_realtime == TICKS_PER_STEP && STATE.DOSTIME != 0) {
                ++steps;
                if (STATE.FRAC_SEC == last_frac) ++skipped;
            }
            last_realtime = STATE.REALTIME;
            last_frac = STATE.FRAC_SEC;
        }
        const uint32_t dostime = STATE.DOSTIME;
        if (STATE.DLYHEAD != 1 || STATE.REMAIN != 0 || dostime == 0) return;
        const uint32_t next = dostime + STATE.JOB[1].DELAY;
        if (next_due == 0) {
            next_due = first_listed_due = next;
            return;
        }
        if (next == next_due) return;
        const int64_t now = realtime_ns();
        std::lock_guard<std::mutex> hold(mutex);
        releases.push_back({now, next_due, (next - next_due) / PERIOD});
        next_due = next;
    };

    // Some due instants start nothing (two in one run: the second finds the
    // first still queued), so N starts take longer than N seconds.
    return run_executive_process(schedule, false, 2 * starts + 40, [&](HostPc&, const fs::path& home) {
        StateWatch watch;
        wait_until([&] { return read_stamps(home / "s").size() >= size_t(starts); },
                   int64_t(2 * starts + 15) * 1000, 50'000);
        sleep_us(100'000);
        watch.stop();
        // The same bare starts, forked from the executive's own process
        // (its memory and threads), between two of the job's starts.
        const std::vector<double> bare_here = bare_exec_to_entry_ms(10);
        const std::vector<int64_t> taken = watch.taken(), launched = watch.launched();
        std::vector<double> to_take_ms, take_to_launch_ms, launch_to_entry_ms;
        std::vector<Release> seen;
        {
            std::lock_guard<std::mutex> hold(mutex);
            seen = releases;
        }
        const std::vector<double> stamps = read_stamps(home / "s"), job_waited = read_stamps(home / "s", 1);
        // Executive second d is host second d + offset: the job's first due
        // instant was given as the host second first_due.
        const double offset = double(first_due) - double(first_listed_due);
        std::vector<double> lateness, to_exec_ms, jitter;
        uint32_t dropped = 0;
        for (const Release& r : seen) dropped += r.count - 1;
        double first_start = 0, first_start_due = 0;
        for (double s : stamps) {
            // The start belongs to the release run nearest to it (the run
            // comes milliseconds before the start, the next a second later).
            const Release* best = nullptr;
            for (const Release& r : seen)
                if (!best || std::fabs(s - double(r.at_ns) / 1e9) < std::fabs(s - double(best->at_ns) / 1e9))
                    best = &r;
            if (!best) break;
            const double due = double(best->due) + offset;
            if (lateness.empty()) {
                first_start = s;
                first_start_due = due;
            }
            lateness.push_back(s - due);
            const double released = double(best->at_ns) / 1e9;
            to_exec_ms.push_back((s - released) * 1e3);
            const double take = latest_before(taken, s), launch = latest_before(launched, s);
            const bool seen_both = take >= released && launch >= take;  // else -1
            to_take_ms.push_back(seen_both ? (take - released) * 1e3 : -1.0);
            take_to_launch_ms.push_back(seen_both ? (launch - take) * 1e3 : -1.0);
            launch_to_entry_ms.push_back(seen_both ? (s - launch) * 1e3 : -1.0);
            jitter.push_back(s - (first_start + (due - first_start_due)));
        }
        std::vector<double> release_at, release_count;
        for (const Release& r : seen) {
            release_at.push_back(double(r.at_ns) / 1e9 - double(first_due));
            release_count.push_back(r.count);
        }
        std::printf("{\"figure\": \"release\", \"period_s\": %u, \"starts\": %zu, \"releases\": %zu, "
                    "\"dues_released_without_start\": %u, \"steps\": %d, \"steps_without_run\": %d, "
                    "\"release_at_s\": %s, \"release_count\": %s, \"discarded_fraction_s\": %.6f, "
                    "\"clock_start_tick_rounding_s\": %.6f, \"release_to_take_ms\": %s, "
                    "\"take_to_launch_ms\": %s, \"launch_to_entry_ms\": %s, "
                    "\"lateness_s\": %s, \"release_to_exec_ms\": %s, \"jitter_vs_first_start_s\": %s, \"bare_exec_to_entry_ms\": %s, "
                    "\"bare_from_executive_ms\": %s, \"job_waiting_for_cpu_ms\": %s}\n",
                    PERIOD, stamps.size(), seen.size(), dropped, steps, skipped, json_array(release_at).c_str(),
                    json_array(release_count).c_str(), watch.fraction(), watch.tick_rounding(),
                    json_array(to_take_ms).c_str(), json_array(take_to_launch_ms).c_str(),
                    json_array(launch_to_entry_ms).c_str(),
                    json_array(lateness).c_str(), json_array(to_exec_ms).c_str(), json_array(jitter).c_str(),
                    json_array(bare).c_str(), json_array(bare_here).c_str(),
                    json_array(job_waited).c_str());
    }) == 0
               ? 0
               : 1;
}

// The waiting for a CPU of the process's main thread (the executive's
// foreground, which supervises the job) and of the job's process (the
// foreground's child), in ns.
struct CpuWaiting {
    int64_t foreground = 0, job = 0;
};
CpuWaiting cpu_waiting() {
    const std::string main_task = "/proc/self/task/" + std::to_string(::getpid());
    CpuWaiting w;
    w.foreground = run_delay_ns(main_task + "/schedstat");
    std::ifstream children(main_task + "/children");
    pid_t job = 0;
    if (children >> job) w.job = run_delay_ns("/proc/" + std::to_string(job) + "/schedstat");
    return w;
}

// --- abort ----------------------------------------------------------------------

int mode_abort(int aborts) {
    const std::string schedule =
        job_line(dos_start(::time(nullptr) + 3), "00000,00:00:01", "00000,00:00:03", "H:\\+/bin/sleep 100");
    // The abort request: the hook after the delay-manager run that set
    // TB_ABORT over the running job.
    static std::atomic<int64_t> request_ns{0};
    g_after_interrupt = [] {
        const uint8_t f = STATE.TB_FLAG.load();
        if ((f & TB_CHILD) && (f & TB_ABORT) && request_ns.load() == 0) request_ns.store(realtime_ns());
    };

    return run_executive_process(schedule, false, aborts * 4 + 30, [&](HostPc&, const fs::path&) {
        fine_timer_slack();
        std::vector<double> gate_ms, reap_ms, fg_waiting_ms, job_waiting_ms;
        const int64_t end = realtime_ns() + int64_t(aborts * 4 + 15) * 1'000'000'000;
        bool running = false;
        int64_t gate_ns = 0;
        bool sampled = false;
        CpuWaiting at_request, at_gate;
        while (int(reap_ms.size()) < aborts && realtime_ns() < end) {
            const uint8_t f = STATE.TB_FLAG.load();
            const int64_t now = realtime_ns();
            if (!running && (f & TB_CHILD)) {
                running = true;
                gate_ns = 0;
                sampled = false;
                request_ns.store(0);
            } else if (running) {
                const int64_t request = request_ns.load();
                if (request && !sampled) {
                    at_request = cpu_waiting();
                    sampled = true;
                }

                // The interceptor took the request: TB_ABORT cleared, the
                // child not yet ended.
                if (request && !gate_ns && !(f & TB_ABORT) && (f & TB_CHILD)) {
                    gate_ns = now;
                    at_gate = cpu_waiting();
                }
                if (!(f & TB_CHILD)) {
                    running = false;
                    if (request) {
                        reap_ms.push_back(double(now - request) / 1e6);
                        gate_ms.push_back(gate_ns ? double(gate_ns - request) / 1e6 : -1.0);
                        fg_waiting_ms.push_back(double(cpu_waiting().foreground - at_request.foreground) / 1e6);
                        // The job's own, from the request to the interceptor's
                        // answer (it is gone at the reap).
                        job_waiting_ms.push_back(gate_ns ? double(at_gate.job - at_request.job) / 1e6 : -1.0);
                    }
                }
            }
            sleep_us(50);
        }
        std::printf("{\"figure\": \"abort\", \"aborts\": %zu, \"request_to_gate_ms\": %s, "
                    "\"request_to_reap_ms\": %s, \"foreground_waiting_for_cpu_ms\": %s, "
                    "\"job_waiting_for_cpu_ms\": %s}\n",
                    reap_ms.size(), json_array(gate_ms).c_str(), json_array(reap_ms).c_str(),
                    json_array(fg_waiting_ms).c_str(), json_array(job_waiting_ms).c_str());
    }) == 0
               ? 0
               : 1;
}

// --- break prompt -------------------------------------------------------------

// Whether the top row of the page shown holds the break prompt.
bool prompt_on_screen(const Memory& mem) {
    static const std::string head(BREAK_PROMPT, 26);
    const uint16_t seg = mem.read8(layout::VIDEO_MODE) == 7 ? layout::MONO_SEG : layout::COLOUR_SEG;
    const FarPtr row(seg, mem.read16(layout::VIDEO_PAGE_START));
    for (size_t i = 0; i < head.size(); ++i)
        if (mem.read8(row + uint16_t(2 * i)) != uint8_t(head[i])) return false;
    return true;
}

int mode_break(int breaks) {
    const std::string schedule =
        job_line(dos_start(::time(nullptr) + 2), "00000,00:10:00", "00000,00:00:00", "H:\\+/bin/sleep 100");
    // The keyboard break reaching the executive: its handler has cleared
    // TB_CHILD (asking for the prompt) with TB_EXEC still clear.
    static std::atomic<int64_t> break_ns{0};
    g_after_interrupt = [] {
        const uint8_t f = STATE.TB_FLAG.load();
        int64_t none = 0;
        if ((f & (TB_CHILD | TB_EXEC)) == 0) break_ns.compare_exchange_strong(none, realtime_ns());
    };

    return run_executive_process(schedule, true, breaks * 3 + 40, [&](HostPc& pc, const fs::path&) {
        fine_timer_slack();
        std::vector<double> prompt_ms, to_break_ms, tick_at_hotkey;
        int failed = 0;
        const Memory& mem = pc.machine.mem;
        const auto job_runs = [] { return tb_test(TB_CHILD); };
        if (wait_until(job_runs, 15'000)) {
            sleep_us(500'000);  // the job sits in its sleep
            // The hotkey comes at any point of the 19-tick step, as a
            // user's would.
            std::mt19937 random(12345);
            std::uniform_int_distribution<int64_t> phase_us(0, 1'043'600);
            for (int i = 0; i < breaks && failed < 3; ++i) {
                sleep_us(phase_us(random));
                break_ns.store(0);
                const uint8_t tick = STATE.TICK;
                const int64_t typed = realtime_ns();
                if (::write(g_terminal_master, "\x1d", 1) != 1) break;
                const bool shown = wait_until([&] { return prompt_on_screen(mem); }, 3000, 100);
                const int64_t seen = realtime_ns();
                if (!shown) {
                    ++failed;
                } else {
                    prompt_ms.push_back(double(seen - typed) / 1e6);
                    tick_at_hotkey.push_back(tick);
                    const int64_t b = break_ns.load();
                    to_break_ms.push_back(b ? double(b - typed) / 1e6 : -1.0);
                }
                sleep_us(100'000);
                if (::write(g_terminal_master, "R", 1) != 1) break;
                wait_until([&] { return !prompt_on_screen(mem) && job_runs(); }, 5000);
                sleep_us(300'000);
            }
        }
        std::printf("{\"figure\": \"break\", \"breaks\": %zu, \"not_shown\": %d, \"hotkey_to_prompt_ms\": %s, "
                    "\"hotkey_to_break_ms\": %s, \"tick_at_hotkey\": %s}\n",
                    prompt_ms.size(), failed, json_array(prompt_ms).c_str(), json_array(to_break_ms).c_str(),
                    json_array(tick_at_hotkey).c_str());
    }) == 0
               ? 0
               : 1;
}

int mode_stamp(const char* file) {
    const double waited_ms = double(run_delay_ns("/proc/self/schedstat")) / 1e6;
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld.%09lld %.4f\n", (long long)(g_entry_ns / 1'000'000'000),
                                (long long)(g_entry_ns % 1'000'000'000), waited_ms);
    const bool ok = ::write(fd, line, size_t(n)) == n;
    ::close(fd);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace kemo

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stamp" && argc > 2) return kemo::mode_stamp(argv[2]);
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "release" && n > 0) return kemo::mode_release(n);
    if (mode == "abort" && n > 0) return kemo::mode_abort(n);
    if (mode == "break" && n > 0) return kemo::mode_break(n);
    std::fprintf(stderr, "usage: %s stamp FILE | release N | abort N | break N\n", argv[0]);
    return 2;
}
