// An abort reaches a running program at its next system call, the host's
// next DOS request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host_support.h"

namespace kemo::test {
namespace {

constexpr uint8_t RUN_TIME_USED = 0xF0;

class Supervision : public HostPcTest {
protected:
    void SetUp() override {
        HostPcTest::SetUp();
        interceptor = std::make_unique<StandInInterceptor>(*pc);
    }
    // What the delay manager does when a job's run time is used up.
    void abort_job() {
        interceptor->abort_next_request(RUN_TIME_USED);
        pc->machine.request_attention();
    }
    // Aborts the job as soon as a sleep of it waits in its system call.
    std::unique_ptr<WhenReady> abort_when_sleeping() {
        return std::make_unique<WhenReady>(
            [] {
                for (pid_t p : descendants_named("sleep"))
                    if (blocked_in_sleep(p)) return true;
                return false;
            },
            [this] { abort_job(); });
    }
    std::unique_ptr<StandInInterceptor> interceptor;
};

TEST_F(Supervision, AJobBlockedInASystemCallEndsAtItsRestart) {
    auto abort = abort_when_sleeping();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run("/bin/sleep", " 100"));
    EXPECT_TRUE(abort->fired());
    EXPECT_EQ(return_code(), RUN_TIME_USED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(interceptor->count(0x61), 1u);  // its next call was raised as a request
}

TEST_F(Supervision, TheAbortEndsTheInnermostProgramAndTheJobGoesOn) {
    auto abort = abort_when_sleeping();
    ASSERT_TRUE(run("/bin/sh", " /C sleep 100; echo after $?"));
    EXPECT_TRUE(abort->fired());
    EXPECT_NE(output().find("after 240"), std::string::npos) << output();
    EXPECT_EQ(return_code(), 0);  // the shell's own end
    // The sleep was ended as a program of its own, a child of the job.
    uint16_t request_psp = 0, job_end_psp = 0;
    for (const auto& s : interceptor->seen()) {
        if (s.function == 0x61) request_psp = s.psp;
        if (s.function == 0x4C) job_end_psp = s.psp;
    }
    EXPECT_NE(request_psp, 0);
    EXPECT_NE(request_psp, job_end_psp);
    EXPECT_EQ(dos().get_psp(), root_psp);
}

// With the limit bounding the whole job, the code the abort comes with ends
// the whole tree, and the job ends with it (not with its shell's signal).
TEST_F(Supervision, TheWholeJobCodeEndsTheTreeAndTheJobEndsWithIt) {
    backend.set_whole_job_code(RUN_TIME_USED);
    auto abort = abort_when_sleeping();
    ASSERT_TRUE(run("/bin/sh", " /C trap '' TERM; while :; do sleep 100; done"));
    EXPECT_TRUE(abort->fired());
    EXPECT_EQ(return_code(), RUN_TIME_USED);
    EXPECT_TRUE(descendants_named("sleep").empty());
}

TEST_F(Supervision, EveryThreadOfTheInnermostProgramIsWatched) {
    WhenReady abort(
        [this] {
            if (output().find("ready") == std::string::npos) return false;
            const auto helpers = descendants_named(helper_binary().substr(helper_binary().rfind('/') + 1));
            if (helpers.size() != 1) return false;
            const auto threads = threads_of(helpers[0]);
            if (threads.size() != 4) return false;
            for (pid_t t : threads)
                if (!blocked_in_sleep(t)) return false;
            return true;
        },
        [this] { abort_job(); });
    ASSERT_TRUE(run(helper_binary(), "", {helper_mode("threads")}));
    EXPECT_TRUE(abort.fired());
    EXPECT_EQ(return_code(), RUN_TIME_USED);
}

TEST_F(Supervision, AProgramThatOnlyComputesGoesOnUntilItMakesASystemCall) {
    // The helper counts in a shared page without any system call until
    // told to stop, then writes "done".
    const std::string page = home() + "/page";
    const int fd = ::open(page.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 8), 0);
    auto* words = static_cast<volatile unsigned*>(::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ::close(fd);
    ASSERT_NE(words, MAP_FAILED);

    std::atomic<bool> held{false}, counted_on{false};
    WhenReady watcher([this] { return output().find("spinning") != std::string::npos; },
                      [&] {
                          abort_job();
                          // The abort is pending once the host holds the
                          // program (traced, waiting for its next system
                          // call); it counts on all the same.
                          const std::string name = std::filesystem::path(helper_binary()).filename();
                          held = comes_true([&] {
                              for (pid_t p : descendants_named(name))
                                  if (tracer_of(p) != 0) return true;
                              return false;
                          });
                          const unsigned before = words[0];
                          counted_on = comes_true([&] { return words[0] != before; });
                          words[1] = 1;
                      });
    ASSERT_TRUE(run(helper_binary(), " " + page, {helper_mode("spin")}));
    EXPECT_TRUE(watcher.fired());
    EXPECT_TRUE(held) << "the program was never held for its next system call";
    EXPECT_TRUE(counted_on);
    EXPECT_EQ(return_code(), RUN_TIME_USED);
    EXPECT_EQ(output().find("done"), std::string::npos) << output();
    ::munmap(const_cast<unsigned*>(words), 8);
}

TEST_F(Supervision, AnAttentionWithNothingPendingLetsTheCallGoOn) {
    WhenReady poke(
        [] {
            for (pid_t p : descendants_named("sleep"))
                if (blocked_in_sleep(p)) return true;
            return false;
        },
        [this] { pc->machine.request_attention(); });
    ASSERT_TRUE(run("/bin/sh", " /C sleep 0.5; echo rested"));
    EXPECT_TRUE(poke.fired());
    EXPECT_NE(output().find("rested"), std::string::npos);
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(interceptor->count(0x61), 1u);
}

TEST_F(Supervision, AProgramStartedInsideAHeldRequestRunsAndTheHeldOneGoesOn) {
    // As the break prompt's DOS shell runs inside the interrupted program's
    // request.
    interceptor->on_request([this](Regs& r) {
        if (r.ah() == 0x61) {
            EXPECT_TRUE(run("/bin/sh", " /C echo inner"));
        }
    });
    WhenReady poke(
        [] {
            for (pid_t p : descendants_named("sleep"))
                if (blocked_in_sleep(p)) return true;
            return false;
        },
        [this] { pc->machine.request_attention(); });
    ASSERT_TRUE(run("/bin/sh", " /C sleep 0.5; echo outer $?"));
    EXPECT_TRUE(poke.fired());
    const std::string out = output();
    const size_t inner = out.find("inner"), outer = out.find("outer 0");
    EXPECT_NE(inner, std::string::npos) << out;
    EXPECT_NE(outer, std::string::npos) << out;
    EXPECT_LT(inner, outer);
    EXPECT_EQ(backend.processes_started(), 2u);
    EXPECT_EQ(dos().get_psp(), root_psp);
}

}  // namespace
}  // namespace kemo::test
