// The whole executive on the host PC, headless, with real processes and the
// real clock: each run is a process of its own (forked before it makes any
// thread), with its own home directory, residency instance and runtime
// directory (XDG_RUNTIME_DIR), so runs never meet each other or a user's
// own copy.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/kemo_host_hooks.h"
#include "platform/bios/keyboard.h"
#include "platform/host/host_pc.h"
#include "platform/host/host_settings.h"
#include "core/start_up.h"
#include "tests/host/home_files.h"
#include "tests/support/temp_dir.h"

namespace kemo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr char LINE_LOG[] = "lines.log";  // the run's line output, in its home
inline constexpr char EXIT_FILE[] = "exit.code";  // the run's exit code, written as it exits

inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

// Whether a process runs (a zombie does not).
inline bool process_alive(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Within a run: what the test does while the executive runs.
using Script = std::function<void(HostPc&, const fs::path& home)>;

// Types "!" whenever the keyboard buffer is empty, until the run ends:
// keys typed while a job runs are dropped when the idle stripe comes back.
[[noreturn]] inline void keep_typing_terminate(HostPc& pc) {
    for (;;) {
        if (!pc.keyboard().has_key()) pc.type_keys("!");
        std::this_thread::sleep_for(100ms);
    }
}

class ExecutiveOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-exec-host");
        ASSERT_FALSE(pattern.empty());
        home_ = pattern;
        instance_ = "test-" + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
        const std::string run_pattern = test::make_temp_dir("kemo-exec-run");
        ASSERT_FALSE(run_pattern.empty());
        runtime_ = run_pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::remove_all(runtime_, ec);
    }

    // Runs the executive in a process of its own with a script on a thread
    // there; the exit status of that process, or nothing when it did not end
    // within the limit (it is killed then).
    std::optional<int> run(const Script& script, std::chrono::seconds limit, const fs::path& home = {}) {
        const fs::path where = home.empty() ? home_ : home;
        const pid_t pid = ::fork();
        if (pid == 0) run_in_child(script, where);
        if (pid < 0) return std::nullopt;
        const auto end = Clock::now() + limit;
        int status = 0;
        while (Clock::now() < end) {
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // With other tests in this process before, a SIGCHLD handler of
            // theirs may have reaped the run: its exit code is in its file.
            if (got < 0 && errno == ECHILD) {
                const std::string code = read_text(where / EXIT_FILE);
                return code.empty() ? std::optional<int>() : std::optional<int>(std::stoi(code));
            }
            std::this_thread::sleep_for(20ms);
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }

    std::string lines() const { return read_text(home_ / LINE_LOG); }

    fs::path home_;
    std::string instance_;
    fs::path runtime_;               // where the runs' residency lock lies
    bool overrun_ends_job_ = false;  // KEMO_OVERRUN=job

private:
    [[noreturn]] void run_in_child(const Script& script, const fs::path& home) {
        const int log = ::open((home / LINE_LOG).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        HostPcOptions options;
        options.home = home.string();
        options.instance = instance_;
        options.headless = true;
        options.line_fd = log;
        const std::string exit_file = (home / EXIT_FILE).string();
        options.exit = [exit_file](int code) {
            const int fd = ::open(exit_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                const std::string text = std::to_string(code);
                [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
                ::close(fd);
            }
            ::_exit(code);
        };
        host_hooks::connect(options);
        HostPc* pc = new HostPc(options);  // lives until the process ends
        host_hooks::connect_backend(pc->host_backend(), overrun_ends_job_);
        std::thread([pc, script, home] { script(*pc, home); }).detach();
        pc->run_executive(executive_environment(process_environment()), "", [] { START_UP(); });
    }

    static inline int runs_ = 0;
};

}  // namespace kemo::test
