// The harness of the end-to-end tests: the kemo program in an 80x25 tmux
// window, keys going in with send-keys and the screen coming back with
// capture-pane. Every test has its own tmux server (socket), residency
// instance and home directory, and takes down only what it started.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

#ifndef KEMO_BIN
#error "KEMO_BIN must name the kemo binary"
#endif

namespace kemo::e2e {

inline constexpr auto WAIT = std::chrono::seconds(20);  // the longest any expected screen may take
inline constexpr char STRIPE[] = "<< KEMO 0.90:  (D)OS  (M)enu  (!)Terminate";
inline constexpr char PROMPT[] =
    "<< KEMO ShiftControlBreak:  (A)bort Program  (D)OS  (M)enu  (R)esume Program >>";

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns what it wrote to standard output.
inline std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = WAIT) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

inline std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_text(task.path() / "children"));
        pid_t child;
        while (in >> child) out.push_back(child);
    }
    return out;
}

inline void add_descendants(pid_t pid, std::vector<pid_t>& out) {
    for (pid_t child : children_of(pid)) {
        out.push_back(child);
        add_descendants(child, out);
    }
}

inline bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 &&
           read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// "MM/DD/YYYY,hh:mm:ss" of the local clock some seconds from now.
inline std::string start_in(int seconds) {
    const time_t when = std::time(nullptr) + seconds;
    tm t{};
    ::localtime_r(&when, &t);
    char text[80];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d,%02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

inline std::string job_line(int n, const std::string& start, const std::string& command) {
    char time_part[160];
    std::snprintf(time_part, sizeof time_part, "%-3d %s 00000,00:05:00 00000,00:00:00      >", n, start.c_str());
    return time_part + command + "\r\n";
}

class KemoInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (output_of("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        const std::string pattern = test::make_temp_dir("kemo-e2e");
        ASSERT_FALSE(pattern.empty());
        home_ = pattern;
        const std::string tag = std::to_string(::getpid()) + "-" + home_.filename().string();
        socket_ = "kemo-e2e-" + tag;
        instance_ = "e2e-" + tag;
        // The copy's lock, socket and registry: a runtime directory of the
        // test's own (mkdtemp makes it 0700).
        const std::string run_pattern = test::make_temp_dir("kemo-e2e-run");
        ASSERT_FALSE(run_pattern.empty());
        runtime_ = run_pattern;
    }

    void TearDown() override {
        if (socket_.empty()) return;
        // Everything below the pane: kemo and whatever it still runs.
        std::vector<pid_t> ours;
        std::error_code ec;
        if (pane_pid_ > 0) add_descendants(pane_pid_, ours);
        tmux("kill-server");
        // The server leaves its socket file behind.
        if (!socket_path_.empty()) std::filesystem::remove(socket_path_, ec);
        for (pid_t pid : ours)
            if (running(pid)) ::kill(pid, SIGTERM);
        wait_for(
            [&] {
                for (pid_t pid : ours)
                    if (running(pid)) return false;
                return true;
            },
            std::chrono::seconds(3));
        for (pid_t pid : ours)
            if (running(pid)) ::kill(pid, SIGKILL);
        std::filesystem::remove_all(home_, ec);
        std::filesystem::remove_all(runtime_, ec);
    }

    std::string tmux(const std::string& args) {
        return output_of("tmux -L " + quote(socket_) + " -f /dev/null " + args + " 2>/dev/null");
    }

    // Starts kemo in the home directory in a fresh 80x25 window, with the
    // settings of environment ("NAME=value ...", shell-quoted) added to its
    // environment. The pane first shows a line of its own, then kemo;
    // kemo's exit code goes to a file, and the pane stays so that the
    // lines kemo leaves can be read.
    void start_kemo(const std::string& arguments = "", const std::string& environment = "") {
        const std::string script = "echo BEFORE-KEMO; XDG_RUNTIME_DIR=" + quote(runtime_.string()) + " " + environment +
                                   " KEMO_INSTANCE=" + quote(instance_) + " " + quote(KEMO_BIN) + " " + arguments +
                                   "; echo $? > " +
                                   quote((home_ / "exit-code").string()) + "; exec sleep 600";
        // A server that is still going away refuses the new session; the
        // next try starts a fresh one.
        wait_for([&] {
            pane_pid_ = std::atoi(tmux("new-session -d -P -F '#{pane_pid}' -x 80 -y 25 -c " + quote(home_.string()) +
                                       " " + quote(script))
                                      .c_str());
            return pane_pid_ > 0;
        });
        std::string where = tmux("display-message -p '#{socket_path}'");
        while (!where.empty() && where.back() == '\n') where.pop_back();
        socket_path_ = where;
        ASSERT_GT(pane_pid_, 0);
    }

    // Ends the tmux server (and with it the terminal of whatever runs in it)
    // and waits until it is gone, so that the next start_kemo gets a new one.
    void end_server() {
        const pid_t server = std::atoi(tmux("display-message -p '#{pid}'").c_str());
        tmux("kill-server");
        if (server > 0) wait_for([&] { return !running(server); });
        std::error_code ec;
        if (!socket_path_.empty()) std::filesystem::remove(socket_path_, ec);
    }

    std::string screen() { return tmux("capture-pane -p -t 0"); }
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        std::istringstream in(screen());
        std::string line;
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }
    bool shows(const std::string& text) { return screen().find(text) != std::string::npos; }
    bool row_starts(size_t row, const std::string& text) {
        const std::vector<std::string> r = rows();
        return r.size() > row && r[row].rfind(text, 0) == 0;
    }
    // tmux key names, as send-keys takes them ("C-]", "Enter", "M").
    void keys(const std::string& tmux_keys) { tmux("send-keys -t 0 " + tmux_keys); }
    // Characters typed exactly as given.
    void type(const std::string& text) { tmux("send-keys -t 0 -l " + quote(text)); }

    void write_schedule(const std::string& text) {
        std::ofstream(home_ / "KEMO.IUS", std::ios::binary) << text;
    }
    bool exited() { return std::filesystem::exists(home_ / "exit-code") && !read_text(home_ / "exit-code").empty(); }
    // The kemo command with args, run in dir with this test's runtime
    // directory and instance: what it wrote (streams says which), then
    // "exit N".
    std::string kemo_in(const std::filesystem::path& dir, const std::string& args,
                        const std::string& streams = "2>&1") {
        return output_of("cd " + quote(dir.string()) + " && XDG_RUNTIME_DIR=" + quote(runtime_.string()) +
                         " KEMO_INSTANCE=" + quote(instance_) + " " + quote(KEMO_BIN) + " " + args + " " + streams +
                         "; echo \"exit $?\"");
    }
    // "!" at the idle screen until kemo has ended: a key typed while the
    // stripe is being drawn again may be dropped with the keyboard buffer.
    bool terminate_at_idle() {
        return wait_for([&] {
            if (exited()) return true;
            if (row_starts(0, STRIPE)) keys("!");
            return wait_for([&] { return exited(); }, std::chrono::milliseconds(700));
        });
    }

    std::filesystem::path home_;
    std::filesystem::path runtime_;  // XDG_RUNTIME_DIR of the copies started
    std::string socket_, instance_;
    std::filesystem::path socket_path_;  // where the tmux server listens
    pid_t pane_pid_ = 0;
};

}  // namespace kemo::e2e
