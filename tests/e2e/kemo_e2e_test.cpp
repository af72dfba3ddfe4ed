// End-to-end tests of the kemo program in an 80x25 tmux window: keys go in
// with send-keys, the screen comes back with capture-pane. Every test has
// its own tmux server (socket), residency instance and home directory, and
// takes down only what it started.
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

#ifndef KEMO_BIN
#error "KEMO_BIN must name the kemo binary"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto WAIT = 20s;  // the longest any expected screen may take
constexpr char STRIPE[] = "<< KEMO 0.90:  (D)OS  (M)enu  (!)Terminate";
constexpr char PROMPT[] = "<< KEMO ShiftControlBreak:  (A)bort Program  (D)OS  (M)enu  (R)esume Program >>";

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns what it wrote to standard output.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = WAIT) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::istringstream in(read_text(task.path() / "children"));
        pid_t child;
        while (in >> child) out.push_back(child);
    }
    return out;
}

void add_descendants(pid_t pid, std::vector<pid_t>& out) {
    for (pid_t child : children_of(pid)) {
        out.push_back(child);
        add_descendants(child, out);
    }
}

bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 && read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

// "MM/DD/YYYY,hh:mm:ss" of the local clock some seconds from now.
std::string start_in(int seconds) {
    const time_t when = std::time(nullptr) + seconds;
    tm t{};
    ::localtime_r(&when, &t);
    char text[80];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d,%02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string job_line(int n, const std::string& start, const std::string& command) {
    char time_part[160];
    std::snprintf(time_part, sizeof time_part, "%-3d %s 00000,00:05:00 00000,00:00:00      >", n, start.c_str());
    return time_part + command + "\r\n";
}

class KemoInTmux : public ::testing::Test {
protected:
    void SetUp() override {
        if (output_of("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        char pattern[] = "/tmp/kemo-e2e-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        const std::string tag = std::to_string(::getpid()) + "-" + home_.filename().string();
        socket_ = "kemo-e2e-" + tag;
        instance_ = "e2e-" + tag;
    }

    void TearDown() override {
        if (socket_.empty()) return;
        // Everything below the pane: kemo and whatever it still runs.
        std::vector<pid_t> ours;
        if (pane_pid_ > 0) add_descendants(pane_pid_, ours);
        tmux("kill-server");
        for (pid_t pid : ours)
            if (running(pid)) ::kill(pid, SIGTERM);
        wait_for([&] {
            for (pid_t pid : ours)
                if (running(pid)) return false;
            return true;
        }, 3s);
        for (pid_t pid : ours)
            if (running(pid)) ::kill(pid, SIGKILL);
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    std::string tmux(const std::string& args) {
        return output_of("tmux -L " + quote(socket_) + " -f /dev/null " + args + " 2>/dev/null");
    }

    // Starts kemo in the home directory in a fresh 80x25 window. The pane
    // first shows a line of its own, then kemo; kemo's exit code goes to a
    // file, and the pane stays so that the lines kemo leaves can be read.
    void start_kemo(const std::string& arguments = "") {
        const std::string script = "echo BEFORE-KEMO; KEMO_INSTANCE=" + quote(instance_) + " " + quote(KEMO_BIN) + " " +
                                   arguments + "; echo $? > " + quote((home_ / "exit-code").string()) +
                                   "; exec sleep 600";
        tmux("new-session -d -x 80 -y 25 -c " + quote(home_.string()) + " " + quote(script));
        pane_pid_ = std::atoi(tmux("display-message -p -t 0 '#{pane_pid}'").c_str());
        ASSERT_GT(pane_pid_, 0);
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
    void keys(const std::string& tmux_keys) { tmux("send-keys -t 0 " + tmux_keys); }

    void write_schedule(const std::string& text) { std::ofstream(home_ / "KEMO.IUS", std::ios::binary) << text; }
    bool exited() { return fs::exists(home_ / "exit-code") && !read_text(home_ / "exit-code").empty(); }

    fs::path home_;
    std::string socket_, instance_;
    pid_t pane_pid_ = 0;
};

TEST_F(KemoInTmux, IdleStripeAndAJobsOutputThatStaysAfterTheJobEnds) {
    write_schedule(job_line(1, start_in(3), "H:\\+/bin/sh -c \"echo output of the job\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(wait_for([&] { return shows("output of the job"); })) << screen();
    // Once it has ended, its screen is saved and the stripe is back over it.
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "KEMO.VTS"); }));
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_TRUE(shows("output of the job")) << screen();
    EXPECT_FALSE(shows("BEFORE-KEMO")) << "the full screen is not the terminal's own";
}

TEST_F(KemoInTmux, BreakPromptOverARunningJobResumesItAndAbortsIt) {
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"echo job is running; sleep 60; echo $? > rc\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return shows("job is running"); })) << screen();

    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("R");
    ASSERT_TRUE(wait_for([&] { return !shows(PROMPT); })) << screen();
    EXPECT_FALSE(fs::exists(home_ / "rc"));  // resumed, still sleeping

    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("a");
    // The abort ends the job's innermost program, the sleep, with FEh.
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "rc") && !read_text(home_ / "rc").empty(); })) << screen();
    EXPECT_EQ(read_text(home_ / "rc"), "254\n");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
}

TEST_F(KemoInTmux, TerminateGivesTheTerminalBackWithTheClosingMessagesAndExitCodeZero) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    keys("!");
    ASSERT_TRUE(wait_for([&] { return exited(); })) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    ASSERT_TRUE(wait_for([&] { return shows("Thank you for using KEMO."); })) << screen();
    const std::vector<std::string> r = rows();
    // The terminal's own screen is back, the messages as lines below it.
    ASSERT_GE(r.size(), 5u) << screen();
    EXPECT_EQ(r[0], "BEFORE-KEMO");
    EXPECT_EQ(r[1], "");
    EXPECT_EQ(r[2], "Interrupt vectors restored.");
    EXPECT_EQ(r[3], "");
    EXPECT_EQ(r[4], "Thank you for using KEMO.");
    EXPECT_FALSE(fs::exists(home_ / "KEMO.VTS"));
}

TEST_F(KemoInTmux, SecondCopyOfTheSameUserAndInstanceIsRefused) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const fs::path other = home_ / "other";
    fs::create_directory(other);
    // Its standard output is not a terminal: the message is an ordinary line.
    const std::string second = output_of("cd " + quote(other.string()) + " && KEMO_INSTANCE=" + quote(instance_) + " " +
                                         quote(KEMO_BIN) + " </dev/null 2>&1; echo \"exit $?\"");
    EXPECT_EQ(second, "\nKEMO 0.90 already running.\nexit 0\n");
    EXPECT_FALSE(fs::exists(other / "KEMO.RTS"));
    EXPECT_TRUE(row_starts(0, STRIPE)) << "the first copy runs on";
}

TEST_F(KemoInTmux, HelpAndVersionPrintAndLeaveWithoutStarting) {
    EXPECT_EQ(output_of(quote(KEMO_BIN) + " --version"), "kemo 0.90\n");
    const std::string help =
        output_of("cd " + quote(home_.string()) + " && " + quote(KEMO_BIN) + " --help; echo \"exit $?\"");
    EXPECT_EQ(help.rfind("Usage: kemo [bo]\n", 0), 0u) << help;
    EXPECT_NE(help.find("exit 0"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(home_));
}

}  // namespace
