// The whole executive on the host PC, headless, with real processes.
#include "tests/host/executive_run.h"

namespace kemo {
namespace {

using namespace test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(ExecutiveOnHost, JobStartsAtItsDueSecondAndTerminateLeavesWithExitCodeZero) {
    const time_t due = ::time(nullptr) + 3;
    write_text(home_ / "KEMO.IUS", job_line(1, dos_start(due), "00000,00:00:30", "00000,00:00:00",
                                            "H:\\+/bin/sh -c \"date +%s > started\""));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return fs::exists(home / "started") && fs::exists(home / "KEMO.VTS"); }, 20s);
            keep_typing_terminate(pc);
        },
        30s);

    ASSERT_EQ(code, std::optional<int>(0));
    const long started = std::stol("0" + read_text(home_ / "started"));
    EXPECT_GE(started, long(due));
    EXPECT_LE(started, long(due) + 2);
    EXPECT_FALSE(fs::exists(home_ / "KEMO.VTS"));  // removed by the terminate step
    EXPECT_TRUE(fs::exists(home_ / "KEMO.RTS"));
    EXPECT_NE(lines().find("Interrupt vectors restored."), std::string::npos);
    EXPECT_NE(lines().find("Thank you for using KEMO."), std::string::npos);
}

TEST_F(ExecutiveOnHost, PeriodicJobLongerThanItsPeriodIsNeverStartedTwiceAtOnce) {
    // Due every 2 s, 3 s a run: the releases during a run start nothing.
    // A second start while a run goes on would find the lock taken.
    write_text(home_ / "KEMO.IUS",
               job_line(1, "__/__/____,00:00:00", "00000,00:00:30", "00000,00:00:02",
                        "H:\\+/bin/sh -c \"mkdir b||echo twice>>r;date +%s.%N>>r;sleep 3;rmdir b\""));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for([&] { return read_text(home / "r").size() > 2 * 22; }, 25s);  // a third run has started
            keep_typing_terminate(pc);
        },
        40s);

    ASSERT_EQ(code, std::optional<int>(0));
    std::istringstream runs(read_text(home_ / "r"));
    std::vector<double> starts;
    std::string word;
    while (runs >> word) {
        ASSERT_NE(word, "twice");
        starts.push_back(std::stod(word));
    }
    ASSERT_GE(starts.size(), 3u);
    for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 3.0) << "run " << i;
}

TEST_F(ExecutiveOnHost, LoadFailureIsRetriedFromTheCycleQueueUntilTheFileAppears) {
    const time_t due = ::time(nullptr) + 1;
    write_text(home_ / "KEMO.IUS",
               job_line(1, dos_start(due), "00000,00:00:30", "00000,00:00:00", "H:\\+later.sh first second"));
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            // The first attempt has failed once the run log says so; every
            // idle pass tries the job again meanwhile, and none forks.
            wait_for([&] { return read_text(home / "KEMO.LOG").find("job 1 not started") != std::string::npos; },
                     20s);
            const uint64_t before = pc.host_backend().processes_started();
            place_program(home / "later.sh", "#!/bin/sh\necho \"$@\" > ran\n");
            wait_for([&] { return fs::exists(home / "ran") && fs::exists(home / "KEMO.VTS"); }, 10s);
            write_text(home / "forks", std::to_string(before) + " " +
                                           std::to_string(pc.host_backend().processes_started()));
            keep_typing_terminate(pc);
        },
        30s);

    ASSERT_EQ(code, std::optional<int>(0));
    EXPECT_EQ(read_text(home_ / "ran"), "first second\n");
    EXPECT_EQ(read_text(home_ / "forks"), "0 1");
    // The start came from a retry, after the failed attempts the log counts.
    const std::string log = read_text(home_ / "KEMO.LOG");
    const std::string after = "job 1 started after ";
    const size_t at = log.find(after);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stol(log.substr(at + after.size())), 1) << log;
    EXPECT_NE(log.find(" failed attempts", at), std::string::npos) << log;
}

// Each job leaves a process behind for a few seconds and so goes resident,
// keeping its memory: more of them than memory holds at once all start, as
// a resident whose processes have ended gives its memory back.
TEST_F(ExecutiveOnHost, JobsLeavingShortLivedProcessesNeverRunMemoryOut) {
    constexpr int JOBS = 30;
    const std::string start = dos_start(::time(nullptr) + 2);
    std::string source;
    for (int n = 1; n <= JOBS; ++n)
        source += job_line(n, start, "00000,00:00:30", "00000,00:00:00",
                           "H:\\+/bin/sh -c \"echo " + std::to_string(n) +
                               " >> started; trap '' HUP; sleep 2 & echo $! >> left; exit 0\"");
    write_text(home_ / "KEMO.IUS", source);
    const std::optional<int> code = run(
        [](HostPc& pc, const fs::path& home) {
            wait_for(
                [&] {
                    const std::string started = read_text(home / "started");
                    return std::count(started.begin(), started.end(), '\n') >= JOBS;
                },
                25s);
            host_hooks::request_end(pc);
        },
        40s);

    std::istringstream left(read_text(home_ / "left"));
    for (pid_t pid; left >> pid;)
        if (process_alive(pid) && read_text("/proc/" + std::to_string(pid) + "/cmdline") == std::string("sleep\0002\000", 8))
            ::kill(pid, SIGKILL);  // a failed run's leftovers
    const std::string started = read_text(home_ / "started");
    EXPECT_EQ(std::count(started.begin(), started.end(), '\n'), JOBS) << started;
    EXPECT_EQ(code, std::optional<int>(0));
}

TEST_F(ExecutiveOnHost, SecondCopyOfTheSameInstanceSaysSoAndEnds) {
    write_text(home_ / "KEMO.IUS", "");
    std::optional<int> second;
    const fs::path other = home_ / "other";
    fs::create_directory(other);
    std::thread first([&] {
        run(
            [&](HostPc& pc, const fs::path&) {
                while (!fs::exists(other / "done")) std::this_thread::sleep_for(20ms);
                keep_typing_terminate(pc);
            },
            30s);
    });
    // The first copy is up once it has compiled its schedule.
    wait_for([&] { return fs::exists(home_ / "KEMO.RTS"); }, 10s);
    second = run([](HostPc&, const fs::path&) {}, 20s, other);
    write_text(other / "done", "");
    first.join();

    ASSERT_EQ(second, std::optional<int>(0));
    EXPECT_NE(read_text(other / LINE_LOG).find("KEMO 0.90 already running."), std::string::npos);
    EXPECT_FALSE(fs::exists(other / "KEMO.RTS"));  // it ended before its schedule
}

TEST_F(ExecutiveOnHost, LockHeldByACopyThatDoesNotAnswerEndsTheStartWithCodeOne) {
    write_text(home_ / "KEMO.IUS", "");
    // A process of the same user holds the instance's lock and its socket
    // and never answers.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        Residency* r = new Residency(instance_, RuntimeDir{runtime_.string(), false});
        const bool held = r->ask_or_claim().refusal.empty() && r->holds_lock();  // and never serves
        if (::write(ready[1], held ? "h" : "-", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);

    const std::optional<int> code = run([](HostPc&, const fs::path&) {}, 30s);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(c, 'h');

    EXPECT_EQ(code, std::optional<int>(1));
    const std::string said = lines();
    EXPECT_NE(said.find("kemo: another copy holds " + (runtime_ / ("kemo-" + instance_ + ".lock")).string() +
                        " (pid " + std::to_string(holder) + ") but does not answer; not starting a second copy\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("already running"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_ / "KEMO.RTS"));  // it ended before its schedule
}

}  // namespace
}  // namespace kemo
