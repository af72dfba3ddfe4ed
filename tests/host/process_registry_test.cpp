// The registry of what the executive started: what a dead copy recorded is
// ended, its sessions with it; a recorded pid that now names another
// process is left alone.
#include "platform/host/process_registry.h"
#include "platform/host/child_reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/host/home_files.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shell in a session of its own that leaves a sleep of its session
// running; the shell's pid is both.
pid_t start_session_with_a_sleep(const fs::path& dir) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::execl("/bin/sh", "sh", "-c", ("sleep 1000 & echo $! > " + (dir / "sleep").string() + "; exec sleep 1001").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

bool alive(pid_t pid) { return process_start_time(pid) != 0; }

bool wait_until(const std::function<bool()>& ok) {
    for (int i = 0; i < 250 && !ok(); ++i) std::this_thread::sleep_for(20ms);
    return ok();
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-registry");
        ASSERT_FALSE(pattern.empty());
        dir_ = pattern;
    }
    void TearDown() override {
        for (pid_t p : started_)
            if (alive(p)) ::kill(p, SIGKILL);
        for (pid_t p : started_) ::waitpid(p, nullptr, WNOHANG);
        const std::string sleep = test::read_text(dir_ / "sleep");
        if (!sleep.empty() && alive(std::atoi(sleep.c_str()))) ::kill(std::atoi(sleep.c_str()), SIGKILL);
        fs::remove_all(dir_);
    }
    // The test waits for its own children: a SIGCHLD handler an earlier
    // test in this process installed must not reap them first.
    ChildWatch watch_;
    fs::path dir_;
    std::vector<pid_t> started_;
};

TEST_F(Registry, EndsTheRecordedProcessAndItsSession) {
    const pid_t leader = start_session_with_a_sleep(dir_);
    started_.push_back(leader);
    ASSERT_TRUE(wait_until([&] { return !test::read_text(dir_ / "sleep").empty(); }));
    const pid_t sleep = std::atoi(test::read_text(dir_ / "sleep").c_str());
    ASSERT_TRUE(alive(sleep));

    ProcessRegistry r;
    ASSERT_TRUE(r.open((dir_ / "procs").string()));
    r.add(leader);
    EXPECT_EQ(ProcessRegistry::end_recorded((dir_ / "procs").string(), 200ms), 2);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(wait_until([&] { return !alive(sleep); }));
    EXPECT_EQ(test::read_text(dir_ / "procs"), "");  // emptied
}

TEST_F(Registry, AnEndedLeadersSessionIsStillEnded) {
    const pid_t leader = start_session_with_a_sleep(dir_);
    started_.push_back(leader);
    ASSERT_TRUE(wait_until([&] { return !test::read_text(dir_ / "sleep").empty(); }));
    const pid_t sleep = std::atoi(test::read_text(dir_ / "sleep").c_str());
    ProcessRegistry r;
    ASSERT_TRUE(r.open((dir_ / "procs").string()));
    r.add(leader);
    ::kill(leader, SIGKILL);
    ::waitpid(leader, nullptr, 0);
    ASSERT_TRUE(alive(sleep));  // its session lives on in the sleep
    // A later start leaves it: the number may be somebody else's by then.
    const std::string registry = test::read_text(dir_ / "procs");
    EXPECT_EQ(ProcessRegistry::end_recorded((dir_ / "procs").string(), 200ms), 0);
    EXPECT_TRUE(alive(sleep));
    // Right after the copy's end (the warden) it is the copy's.
    test::write_text(dir_ / "procs", registry);
    EXPECT_EQ(ProcessRegistry::end_recorded((dir_ / "procs").string(), 200ms, true), 1);
    EXPECT_TRUE(wait_until([&] { return !alive(sleep); }));
}

TEST_F(Registry, APidWithAnotherStartTimeIsLeftAlone) {
    const pid_t other = ::fork();
    if (other == 0) {
        ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    started_.push_back(other);
    ASSERT_TRUE(wait_until([&] { return alive(other); }));
    test::write_text(dir_ / "procs", std::to_string(other) + " " + std::to_string(process_start_time(other) + 1) + "\n");
    EXPECT_EQ(ProcessRegistry::end_recorded((dir_ / "procs").string(), 200ms), 0);
    EXPECT_TRUE(alive(other));
}

TEST_F(Registry, NeverEndsTheCallerNorAMissingFile) {
    test::write_text(dir_ / "procs", std::to_string(::getpid()) + " " + std::to_string(process_start_time(::getpid())) + "\n");
    EXPECT_EQ(ProcessRegistry::end_recorded((dir_ / "procs").string(), 200ms), 0);
    EXPECT_EQ(ProcessRegistry::end_recorded((dir_ / "missing").string(), 200ms), 0);
}

}  // namespace
}  // namespace kemo
