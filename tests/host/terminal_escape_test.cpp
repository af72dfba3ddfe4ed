// What a job writes to its terminal never reaches the user's terminal, but
// for what kemo passes on itself while the job holds the console (its
// window title, its paste and mouse modes), which it takes back after.
//
// The whole executive runs in a process of its own with a pseudo-terminal
// the test holds the other side of as the user's terminal, and every byte
// kemo writes there is kept. A scheduled job writes the control sequences a
// program could use to reach past its screen (window titles, the clipboard,
// paste and mouse modes, the alternate screen, queries the terminal would
// answer, a reset) and a line of text; the text must be drawn and none of
// the sequences must appear. The emulator's answers to the job's queries go
// to that job alone, once each even when its terminal echoes them back as
// output; the next job finds nothing waiting on its terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/kemo_host_hooks.h"
#include "platform/bios/keyboard.h"
#include "platform/host/child_reaper.h"
#include "platform/host/host_pc.h"
#include "platform/host/host_settings.h"
#include "platform/host/vterm_screen.h"
#include "platform/sim/sim_pc.h"
#include "core/start_up.h"
#include "tests/host/home_files.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char MARKER[] = "KEMO-VISIBLE-MARK";  // no letter twice in a row: drawn as plain text

// Everything the job writes before its marker line. Its terminal echoes
// what it is given, control characters as they are, so every answer comes
// back to the terminal as output. Its queries are asked twice: once read
// back by the job (at most 4 KiB of answers), once left unread when it ends.
constexpr char HOSTILE_JOB[] = R"(#!/bin/sh
stty -icanon -echoctl min 0 time 5
printf '\033]0;KEMO-OWNED-TITLE\007\033]2;KEMO-OWNED-TITLE\033\\'
printf '\033]52;c;S0VNTy1DTElQ\007'
printf '\033[?2004h\033[?1000h\033[?1002h\033[?1006h'
printf '\033[?1049hon the alternate screen\033[?1049l\033[?47h\033[?47l'
printf '\033[c\033[>c\033P$qm\033\\\033[21t\033[6n'
cat | head -c 4096 > answers
printf '\033[c\033P$qm\033\\\033[21t'
printf '\033c'
printf 'KEMO-VISIBLE-MARK\r\n'
sleep 0.3
: > hostile.done
)";

// Runs after the first and keeps whatever its terminal gives it within 1 s.
constexpr char LISTENING_JOB[] = R"(#!/bin/sh
[ -e hostile.done ] && echo after > order
stty -icanon -echo min 0 time 10
cat > leaked
: > listening.done
)";

using test::place_program;
using test::read_text;
using test::write_text;

// A job due at when, with 30 s of run time and no repeat.
std::string job_line(int n, time_t when, const std::string& command) {
    return test::job_line(n, test::dos_start(when), "00000,00:00:30", "00000,00:00:00", command);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Shows control bytes, for a failure message.
std::string visible(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char code[8];
        std::snprintf(code, sizeof code, "\\x%02x", c);
        out += c == 0x1B ? std::string("\\e") : c < 0x20 || c >= 0x7F ? std::string(code) : std::string(1, char(c));
    }
    return out;
}

class JobEscapes : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-escape");
        ASSERT_FALSE(pattern.empty());
        home_ = pattern;
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        slave_path_ = ::ptsname(master_);
        const struct winsize size {25, 80, 0, 0};
        ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
        // Held open here too, so the terminal never hangs up while kemo
        // opens and closes it.
        slave_ = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(slave_, 0);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    void TearDown() override {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // Runs the executive on the terminal until it ends (it is killed past
    // the limit); returns its exit status and keeps what it wrote.
    std::optional<int> run(std::chrono::seconds limit) {
        // The test waits for its child itself: a SIGCHLD handler an earlier test
        // in this process installed must not reap it first.
        ChildWatch watch;
        const pid_t pid = ::fork();
        if (pid == 0) run_executive();
        if (pid < 0) return std::nullopt;
        const auto end = Clock::now() + limit;
        int status = 0;
        std::optional<int> code;
        while (Clock::now() < end) {
            struct pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) drain();
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
        }
        if (!code) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        drain();
        return code;
    }

    fs::path home_;
    std::string written_;  // every byte kemo wrote to the terminal

private:
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0) written_.append(buf, size_t(n));
    }

    [[noreturn]] void run_executive() {
        ::close(master_);
        ::close(slave_);
        ::setenv("TERM", "xterm-256color", 1);
        std::setlocale(LC_ALL, "C.UTF-8");
        const int log = ::open((home_ / "lines.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        HostPcOptions options;
        options.home = home_.string();
        options.instance = "escape-test-" + std::to_string(::getpid());
        options.terminal = slave_path_;
        options.line_fd = log;
        options.exit = [](int code) { ::_exit(code); };
        host_hooks::connect(options);
        HostPc* pc = new HostPc(options);  // lives until the process ends
        const fs::path home = home_;
        std::thread([pc, home] {
            const auto end = Clock::now() + 20s;
            while (!fs::exists(home / "listening.done") && Clock::now() < end) std::this_thread::sleep_for(20ms);
            // "!" ends the executive; typed again whenever it was taken.
            for (;;) {
                if (!pc->keyboard().has_key()) pc->type_keys("!");
                std::this_thread::sleep_for(100ms);
            }
        }).detach();
        pc->run_executive(executive_environment(process_environment()), "", [] { START_UP(); });
    }

    int master_ = -1, slave_ = -1;
    std::string slave_path_;
};

TEST_F(JobEscapes, NeverReachTheUsersTerminalAndTheAnswersStayWithTheJob) {
    place_program(home_ / "hostile.sh", HOSTILE_JOB);
    place_program(home_ / "listen.sh", LISTENING_JOB);
    const time_t due = ::time(nullptr) + 2;  // a job found past its time is not run
    write_text(home_ / "KEMO.IUS", job_line(1, due, "H:\\+hostile.sh") + job_line(2, due, "H:\\+listen.sh"));

    ASSERT_EQ(run(40s), std::optional<int>(0)) << read_text(home_ / "lines.log");
    ASSERT_TRUE(fs::exists(home_ / "listening.done"));
    EXPECT_NE(written_.find(MARKER), std::string::npos) << "the job's text was not drawn";

    // The job's sequences by their distinctive bytes, and how often kemo's
    // own drawing uses them: once the alternate screen, on taking the terminal.
    struct Part {
        const char* what;
        std::string bytes;
        size_t kemos_own;
    };
    const Part parts[] = {
        {"clipboard text", "S0VNTy1DTElQ", 0},
        {"DCS (DECRQSS)", "\x1bP", 0},
        {"alternate screen", "?1049h", 1},
        {"old alternate screen", "?47h", 0},
        {"device attributes request", "\x1b[c", 0},
        {"secondary device attributes request", "\x1b[>c", 0},
        {"cursor position request", "\x1b[6n", 0},
        {"title report request", "21t", 0},
        {"reset", "\x1b" "c", 0},
        {"the terminal's answers", "\x1b[?1;2c", 0},
    };
    bool clean = true;
    for (const Part& p : parts) {
        EXPECT_EQ(occurrences(written_, p.bytes), p.kemos_own) << p.what;
        clean = clean && occurrences(written_, p.bytes) == p.kemos_own;
    }
    // What the job holds while it holds the console is passed on in kemo's
    // own words, and taken back when it ends: its title (no other string
    // reaches the terminal), and its paste and mouse modes.
    const std::string title = "\x1b]2;KEMO-OWNED-TITLE\x07";
    EXPECT_EQ(occurrences(written_, "\x1b]"), occurrences(written_, title));
    const std::pair<const char*, const char*> taken_back[] = {
        {"\x1b[22;2t", "\x1b[23;2t"}, {"?2004h", "?2004l"}, {"?1000h", "?1000l"},
        {"?1002h", "?1002l"},         {"?1006h", "?1006l"},
    };
    for (const auto& [on, off] : taken_back) {
        EXPECT_EQ(occurrences(written_, on), occurrences(written_, off)) << visible(on);
        if (occurrences(written_, on) > 0) {
            EXPECT_LT(written_.rfind(on), written_.rfind(off)) << visible(on);
        }
        clean = clean && occurrences(written_, on) == occurrences(written_, off);
    }
    EXPECT_TRUE(clean) << "kemo wrote:\n" << visible(written_);

    // The answers went to the job's own terminal, each once although each
    // came back as output; none were left for the next job, which ran after it.
    const std::string answers = read_text(home_ / "answers");
    EXPECT_NE(answers.find("\x1b[?"), std::string::npos) << visible(answers);
    EXPECT_EQ(occurrences(answers, "\x1b[>"), 1u) << visible(answers);
    EXPECT_EQ(read_text(home_ / "order"), "after\n");
    EXPECT_EQ(read_text(home_ / "leaked"), "") << visible(read_text(home_ / "leaked"));
}

// A terminal that echoes hands each answer back as output: an answer that
// the emulator took for a query would be answered again, for ever.
TEST(EchoedAnswers, AreNeverAnsweredAgain) {
    const char* const queries[] = {"\x1b[c", "\x1b[0c", "\x1b[>c", "\x1b[>0c", "\x1b[5n", "\x1b[6n",
                                   "\x1b[?6n", "\x1bP$qm\x1b\\", "\x1bP$qr\x1b\\", "\x1b[?25$p"};
    for (const char* query : queries) {
        SimPc sim;
        NoVideoLock lock;
        std::string reply;
        VtermScreen term(sim, lock, [&](const char* b, size_t n) { reply.append(b, n); });
        term.feed(query, std::strlen(query));
        ASSERT_NE(reply, "") << visible(query) << " was not answered";
        const std::string answer = reply;
        reply.clear();
        // Echoed in one piece, and split a byte at a time.
        term.feed(answer.data(), answer.size());
        for (char c : answer) term.feed(&c, 1);
        EXPECT_EQ(reply, "") << visible(query) << " answered " << visible(answer) << ", answered again";
    }
}

}  // namespace
}  // namespace kemo
