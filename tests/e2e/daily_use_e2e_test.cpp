// The kemo program as a user meets it every day: the command line's usage
// errors, a headless run under a service manager (only the log lines and
// the jobs' output, on standard error; a failed run's output in the log),
// and "kemo stop".

// GCC 12 with the sanitizers takes std::regex's own state objects for
// uninitialized (-Wmaybe-uninitialized, a false positive in <regex>).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "tmux_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

class DailyUse : public KemoInTmux {
protected:
    // kemo with args in the home directory: "exit N" after what it wrote.
    std::string kemo_command(const std::string& args, const std::string& streams = "2>&1") {
        return kemo_in(home_, args, streams);
    }
    std::string log() { return read_text(home_ / "KEMO.LOG"); }
    // kemo without a terminal (as under a service manager), its standard
    // output and error into files of the home; ended by SIGTERM once the log
    // shows `until`. Whether it got there and then ended with exit code 0.
    bool run_headless(const char* arg, const std::string& until) {
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::setsid();  // no controlling terminal: /dev/tty cannot be opened
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open((home_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open((home_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(home_.c_str()) != 0) ::_exit(127);
            ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            ::setenv("KEMO_INSTANCE", instance_.c_str(), 1);
            ::execl(KEMO_BIN, "kemo", arg, static_cast<char*>(nullptr));  // arg nullptr: none
            ::_exit(127);
        }
        const bool ran = wait_for([&] { return log().find(until) != std::string::npos; }, 30s);
        ::kill(pid, SIGTERM);
        int status = 0;
        const bool ended = wait_for([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 20s);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        return ran && ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    void place(const std::string& name, const std::string& text) {
        std::ofstream(home_ / name) << text;
        fs::permissions(home_ / name, fs::perms::owner_all);
    }
};

TEST_F(DailyUse, AnUnknownOptionIsAUsageErrorAndStartsNothing) {
    write_schedule(job_line(1, start_in(600), "H:\\+/bin/true"));
    const char* cases[] = {"--help-me", "-x", "status --bogus", "status --json extra", "reload now",
                           "stop 0", "stop 256", "stop -9", "stop 1 2", "bo --quiet"};
    for (const char* args : cases) {
        const std::string out = kemo_command(args, "2>/dev/null");
        EXPECT_EQ(out, "exit 2\n") << args << ": nothing on standard output";
        const std::string err = kemo_command(args);
        EXPECT_NE(err.find("Usage: kemo [bo]\n"), std::string::npos) << args << ": " << err;
        EXPECT_NE(err.find("\nexit 2\n"), std::string::npos) << args << ": " << err;
    }
    // The schedule was neither compiled nor moved.
    EXPECT_TRUE(fs::exists(home_ / "KEMO.IUS"));
    EXPECT_FALSE(fs::exists(home_ / "KEMO.RTS"));
    EXPECT_EQ(kemo_command("stop"), "kemo: no copy of kemo runs for this user and instance " + instance_ +
                                        ": nothing to stop\nexit 1\n");
    EXPECT_NE(kemo_command("--help").find("stop [N]"), std::string::npos);
}

// Without a terminal (as under systemd): standard output stays empty; the
// log lines and each line of the job's output, "job N: ", go to standard
// error; the log keeps a failed run's last lines under its end line. A bare
// word is ignored, and kemo says so.
TEST_F(DailyUse, HeadlessKemoWritesTheLogLinesAndTheJobsOutputToStandardError) {
    place("fail.sh",
          "#!/bin/sh\necho 'starting work'\nprintf '\\033[31mred error\\033[0m here\\n'\n"
          "printf 'progress 10%%\\rprogress 100%%\\n'\necho 'to stderr' >&2\nexit 3\n");
    const std::string at = start_in(2);
    write_schedule(job_line(1, at, "H:\\+fail.sh") + job_line(2, at, "H:\\+/bin/echo fine"));
    ASSERT_TRUE(run_headless("stauts", "job 2 ended")) << log() << read_text(home_ / "stderr");

    EXPECT_EQ(read_text(home_ / "stdout"), "");
    const std::string err = read_text(home_ / "stderr");
    EXPECT_NE(err.find("kemo: ignoring 'stauts': not a subcommand nor bo (did you mean 'kemo status'?)\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("job 1: starting work\njob 1: red error here\njob 1: progress 100%\njob 1: to stderr\n"),
              std::string::npos) << err;
    EXPECT_NE(err.find("job 2: fine\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("kemo: [-0-9: ]+ job 1 ended, exit 3 after "))) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("kemo: [-0-9: ]+ kemo ended \\(SIGTERM\\)\n$"))) << err;

    const std::string l = log();
    EXPECT_TRUE(std::regex_search(l, std::regex("job 1 ended, exit 3 after \\d+\\.\\d s\n"
                                                "    starting work\n    red error here\n    progress 100%\n"
                                                "    to stderr\n[-0-9: ]+ job 2 started"))) << l;
    EXPECT_TRUE(std::regex_search(l, std::regex("job 2 ended, exit 0 after \\d+\\.\\d s\n[-0-9: ]+ kemo ended"))) << l;
}

// "kemo stop" ends the running job whole (a shell that ignores SIGTERM and
// what it started), logged as stopped; "kemo stop N" only when job N runs.
TEST_F(DailyUse, StopEndsTheRunningJobWithEveryProcessOfIt) {
    place("hang.sh",
          "#!/bin/sh\ntrap '' TERM\nsleep 1000 &\necho $! > child\n"
          "while :; do sleep 0.2; echo x >> loops; done\n");
    write_schedule(job_line(1, start_in(1), "H:\\+hang.sh"));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return read_text(home_ / "loops").size() >= 4; }, 30s)) << screen();
    const pid_t child = std::atoi(read_text(home_ / "child").c_str());
    ASSERT_GT(child, 0);

    EXPECT_EQ(kemo_command("stop 2"), "not stopped: job 2 does not run (job 1 does)\nexit 1\n");
    const std::string stopped = kemo_command("stop 1");
    EXPECT_TRUE(std::regex_match(stopped, std::regex("job 1 \\(pid \\d+\\) stopped\nexit 0\n"))) << stopped;
    EXPECT_FALSE(running(child));
    EXPECT_TRUE(std::regex_search(log(), std::regex("job 1 ended, exit 254, stopped by kemo stop after "))) << log();
    EXPECT_NE(kemo_command("status --json").find("\"status\":\"exit 254, stopped by kemo stop\","
                                                 "\"at\":"), std::string::npos);
    EXPECT_NE(kemo_command("status --json").find("\"exit_code\":254,\"signal\":null"), std::string::npos);
    EXPECT_EQ(kemo_command("stop"), "not stopped: no job runs\nexit 1\n");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

// A program or directory whose path holds a space is named in double
// quotes; kemo-sched check and kemo agree on what runs and what cannot.
TEST_F(DailyUse, AQuotedPathWithSpacesRunsAndTheCheckAgrees) {
    fs::create_directories(home_ / "my dir");
    place("my dir/my prog.sh", "#!/bin/sh\necho \"in $(basename \"$(pwd)\") with [$1] [$2]\"\n");
    const std::string at = start_in(2);
    write_schedule(job_line(1, at, "\"H:\\my dir+" + (home_ / "my dir/my prog.sh").string() + "\" \"a b\" c") +
                   job_line(2, at, "\"H:\\+my dir/my prog.sh\"") + job_line(3, at, "\"H:\\+my dir/nothere x\""));
    const std::string check = output_of("cd " + quote(home_.string()) + " && " + quote(KEMO_SCHED_BIN) +
                                        " check KEMO.IUS 2>&1");
    EXPECT_EQ(check.find("job 1:"), std::string::npos) << check;
    EXPECT_EQ(check.find("job 2:"), std::string::npos) << check;
    EXPECT_NE(check.find("KEMO.IUS:3: warning: job 3: the program \"my dir/nothere x\""), std::string::npos) << check;

    ASSERT_TRUE(run_headless(nullptr, "job 3 not started")) << log() << read_text(home_ / "stderr");
    const std::string err = read_text(home_ / "stderr");
    EXPECT_NE(err.find("job 1: in my dir with [a b] [c]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("job 2: in " + home_.filename().string() + " with [] []\n"), std::string::npos) << err;
    EXPECT_TRUE(std::regex_search(log(), std::regex("job 3 not started: file not found \\(2\\), [^\n]*/my dir/nothere x: "
                                                    "No such file or directory"))) << log();
}

}  // namespace
