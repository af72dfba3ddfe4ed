// The pieces the host PC is assembled from: the tick arithmetic, the
// interrupt lock, the facade's scratch space per thread, the residency
// lock and socket, the line output and the settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos_api.h"
#include "platform/host/host_settings.h"
#include "platform/host/interrupt_lock.h"
#include "platform/host/line_output.h"
#include "platform/host/residency.h"
#include "platform/host/tick_source.h"
#include "platform/layout.h"
#include "platform/machine.h"
#include "tests/host/home_files.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

// --- ticks ------------------------------------------------------------------

TEST(TickSchedule, TickDueInstantsAreExactToTheNanosecond) {
    struct Case {
        uint64_t n;
        int64_t ns;
    };
    // The exact instant of tick n is n * 2048 s / 37287, cut to whole nanoseconds. The cut is made
    // on the total and not per tick: one tick is about 54,925,309.089 ns, so 19 ticks carry 1.69
    // ns of fractions and end in 872, where 19 times the rounded tick would end in 871. For the
    // last case n * 2048 * 10^9 is about 8.8 * 10^21, more than 64 bits hold.
    const Case cases[] = {
        {0, 0},
        {1, 54'925'309},                              // 2048 s / 37287, rounded down
        {19, 1'043'580'872},                          // one step of the delay manager
        {37287, 2'048'000'000'000},                   // exactly 2048 s
        {37287 * 1000 + 1, 2'048'000'054'925'309},
        {uint64_t(1) << 32, 235'902'406'259'768'820},  // seven years on: no overflow
    };
    for (const Case& c : cases) EXPECT_EQ(TickSource::due_offset_ns(c.n), c.ns) << "tick " << c.n;
}

// Rounding down each instant lets neighbouring gaps differ by 1 ns, while the sum stays exact. A
// fixed gap of 54,925,309 ns would fall 3,317 ns behind in each 2048 s; the final check on two
// whole periods, 4096 s, would catch that.
TEST(TickSchedule, OnAverageExactly37287TicksIn2048SecondsWithoutDrift) {
    int64_t previous = 0;
    for (uint64_t n = 1; n <= 2 * 37287; ++n) {
        const int64_t at = TickSource::due_offset_ns(n);
        const int64_t gap = at - previous;
        ASSERT_TRUE(gap == 54'925'309 || gap == 54'925'310) << "tick " << n;
        previous = at;
    }
    EXPECT_EQ(previous, 4'096'000'000'000);
}

// --- the interrupt lock -------------------------------------------------------

class InterruptLockTest : public ::testing::Test {
protected:
    InterruptLockTest() { machine.set_controller(&lock); }
    // The controller is a plain pointer to the lock member, so it is taken out before either
    // member is destroyed.
    ~InterruptLockTest() override { machine.set_controller(nullptr); }
    InterruptLock lock;
    Machine machine;
};

// cli is a state of the calling thread and not a count, unlike lock() and unlock(): after two
// calls a single sti must free the lock completely. Another thread still reads its own interrupts
// as enabled while this one holds the lock.
TEST_F(InterruptLockTest, EachThreadSeesItsOwnStateAndOneStiUndoesAnyNumberOfCli) {
    machine.cli();
    machine.cli();
    EXPECT_FALSE(machine.interrupts_enabled());
    bool other_enabled = false;
    std::thread([&] { other_enabled = machine.interrupts_enabled(); }).join();
    EXPECT_TRUE(other_enabled);
    machine.sti();
    EXPECT_TRUE(machine.interrupts_enabled());
    EXPECT_FALSE(lock.held_here());
}

// The handler must not start between cli and sti of this thread. It records whether it ran before
// released was set.
TEST_F(InterruptLockTest, AnInterruptFromAnotherThreadWaitsUntilTheLockIsGivenBack) {
    std::atomic<bool> released{false}, ran_while_held{false}, ran{false};
    machine.cli();
    std::thread tick([&] {
        lock.interrupt([&] {
            ran_while_held = !released.load();
            ran = true;
        });
    });
    // Set while the lock is still held. After sti the handler could run first, see false and
    // report an overlap that never happened.
    released = true;
    machine.sti();
    tick.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ran_while_held);
    EXPECT_FALSE(lock.held_here());
}

TEST_F(InterruptLockTest, HandlerThatEnablesInterruptsLetsTheInterruptedThreadOn) {
    // As the tick handler does: sti inside, and the lock is back as it was
    // when the handler ends.
    std::atomic<bool> inside{false}, main_got_lock{false};
    // Each side waits for the other: the handler spins until the main thread has the lock, and the
    // main thread's cli can only return once the handler's sti has given it up. If sti inside a
    // handler kept the lock, this test would hang.
    std::thread tick([&] {
        lock.interrupt([&] {
            machine.sti();
            inside = true;
            while (!main_got_lock) std::this_thread::yield();
        });
        // interrupt() must leave its thread without the lock even though the handler released it
        // halfway.
        EXPECT_FALSE(lock.held_here());
    });
    while (!inside) std::this_thread::yield();
    machine.cli();
    main_got_lock = true;
    machine.sti();
    tick.join();
}

// lock() and unlock() count their nesting. Inside a cli the pair leaves the lock held, and on its
// own two lock() calls need two unlock() calls.
TEST_F(InterruptLockTest, VideoLockNestsInsideCliAndOnItsOwn) {
    machine.cli();
    lock.lock();
    lock.unlock();
    EXPECT_TRUE(lock.held_here());  // the cli still holds it
    machine.sti();
    lock.lock();
    lock.lock();
    lock.unlock();
    EXPECT_TRUE(lock.held_here());
    lock.unlock();
    EXPECT_FALSE(lock.held_here());
}

TEST_F(InterruptLockTest, HaltEndsAtTheNextWake) {
    std::atomic<bool> woke{false};
    std::thread halted([&] {
        machine.halt();
        woke = true;
    });
    // Read before the first wake, so the last check also fails if halt returned without one.
    const uint64_t before = lock.wakes();
    // The thread may not have reached halt yet, and a wake sent too early could be missed. Waking
    // again and again until it reports back keeps the join from waiting forever.
    while (!woke) {
        lock.wake();
        std::this_thread::yield();
    }
    halted.join();
    EXPECT_GT(lock.wakes(), before);
}

// --- scratch space per thread -------------------------------------------------

TEST(FacadeScratch, RequestsOfTwoThreadsNeverShareASlice) {
    // A recorder on vector 0x21 stands in for DOS and notes the data segment of each request,
    // which shows the slice its text was placed in.
    Machine m;
    std::vector<uint16_t> ds;
    std::mutex seen;
    m.set_vector(0x21, m.add_code(0x0070, "recorder", [&](Regs& r) {
        std::lock_guard<std::mutex> g(seen);
        ds.push_back(r.ds);
    }));
    Dos(m).print("main$");
    // The first request is over by now, yet the second thread must still get another slice: slices
    // belong to threads, not to requests in progress. The join also fixes the order of the two
    // entries.
    std::thread([&] { Dos(m).print("other$"); }).join();
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds[0], layout::SCRATCH_SEG);
    EXPECT_NE(ds[1], ds[0]);
    EXPECT_GE(ds[1], layout::SCRATCH_SEG);
    // Segments count in units of 16 bytes, so the size in bytes is divided by 16 to get the first
    // segment past the scratch area.
    EXPECT_LT(ds[1], layout::SCRATCH_SEG + layout::SCRATCH_SIZE / 16);
}

// --- residency ------------------------------------------------------------------

ResidencyAnswer sample_answer() {
    ResidencyAnswer a;
    a.es = 0x1234;
    a.dx = 0x5979;
    const std::string text = "KEMO Ver. 0.90";
    std::copy(text.begin(), text.end(), a.data.begin());
    return a;
}

TEST(Residency, FileNamesComeFromTheInstanceAndNeverLeaveTheDirectory) {
    struct Case {
        std::string instance, stem;
    };
    // Bytes other than letters, digits, '.', '_' and '-' become % and two upper-case hex digits,
    // one byte at a time, so the two bytes of an accented letter give %C3%A9. Encoding '/' keeps
    // the name a single path component, and encoding '%' itself keeps two instances from sharing a
    // stem.
    const Case cases[] = {
        {"", "kemo"},
        {"test", "kemo-test"},
        {"a.b_c-9", "kemo-a.b_c-9"},
        {"../x", "kemo-..%2Fx"},
        {"a b%", "kemo-a%20b%25"},
        {"\xC3\xA9", "kemo-%C3%A9"},
    };
    for (const Case& c : cases) EXPECT_EQ(Residency::file_stem(c.instance), c.stem) << c.instance;
    const ResidencyAnswer a = sample_answer();
    const ResidencyAnswer back = Residency::decode(Residency::encode(a));
    EXPECT_EQ(back.es, a.es);
    EXPECT_EQ(back.dx, a.dx);
    EXPECT_EQ(back.data, a.data);
}

TEST(Residency, TheRuntimeDirectoryIsXdgsElseKemosOwnInTheTemporaryDirectory) {
    struct Case {
        const char* xdg;
        const char* tmpdir;
        std::string path;
        bool made;
    };
    // XDG_RUNTIME_DIR counts only when it is an absolute path and is then used as it is. Otherwise
    // the directory is kemo-<uid> below TMPDIR, or below /tmp when TMPDIR is unset, empty or
    // relative. A slash at the end of TMPDIR is not doubled.
    const Case cases[] = {
        {"/run/user/1000", nullptr, "/run/user/1000", false},
        {"/run/user/1000", "/var/tmp", "/run/user/1000", false},
        {nullptr, nullptr, "/tmp/kemo-1000", true},
        {"", "", "/tmp/kemo-1000", true},
        {"relative/dir", "/var/tmp/", "/var/tmp/kemo-1000", true},
        {nullptr, "tmp", "/tmp/kemo-1000", true},
        {nullptr, "/", "/kemo-1000", true},
    };
    for (const Case& c : cases) {
        const RuntimeDir d = Residency::runtime_dir(c.xdg, c.tmpdir, 1000);
        EXPECT_EQ(d.path, c.path) << (c.xdg ? c.xdg : "(unset)") << " " << (c.tmpdir ? c.tmpdir : "(unset)");
        EXPECT_EQ(d.ours_to_make, c.made) << c.path;
    }
}

// A private runtime directory of the test's own.
class ResidencyParts : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-parts-run");
        ASSERT_FALSE(pattern.empty());
        dir_ = pattern;
    }
    // Runs even when SetUp stopped early; the error code form of remove_all reports a failure
    // without throwing.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // The directory already exists, so it is passed as one that Residency does not have to make.
    RuntimeDir place() const { return RuntimeDir{dir_.string(), false}; }
    std::filesystem::path dir_;
};

TEST_F(ResidencyParts, FirstCopyTakesTheLockAndAnswersTheNextOnceItHasAnAnswer) {
    Residency first("answer", place());
    const Residency::Outcome claimed = first.ask_or_claim();
    // No answer and no refusal together mean that this copy is the first and now owns the lock.
    EXPECT_FALSE(claimed.answer.has_value());
    EXPECT_EQ(claimed.refusal, "");
    ASSERT_TRUE(first.holds_lock());
    EXPECT_EQ(first.lock_path(), dir_.string() + "/kemo-answer.lock");
    EXPECT_EQ(test::read_text(dir_ / "kemo-answer.lock"), std::to_string(::getpid()) + "\n");
    // Atomic because the source is called while this thread waits inside the second copy's
    // ask_or_claim.
    std::atomic<int> asked{0};
    first.serve([&]() -> std::optional<ResidencyAnswer> {
        // Not installed for the first two questions of the source.
        if (++asked <= 2) return std::nullopt;
        return sample_answer();
    });

    Residency second("answer", place());
    // Waits through the two empty replies: a copy that holds the lock but is not installed yet
    // must not be taken for absent.
    const Residency::Outcome got = second.ask_or_claim();
    ASSERT_TRUE(got.answer.has_value()) << got.refusal;
    EXPECT_EQ(got.answer->es, 0x1234);
    EXPECT_EQ(got.answer->data, sample_answer().data);
    EXPECT_FALSE(second.holds_lock());
    EXPECT_GE(asked.load(), 3);

    // stop gives up the lock and removes the files itself; first is still in scope when the third
    // copy claims the same instance.
    first.stop();
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "a clean end leaves neither lock file nor socket";
    Residency third("answer", place());
    EXPECT_FALSE(third.ask_or_claim().answer.has_value());
    EXPECT_TRUE(third.holds_lock());  // the lock was free again
}

TEST_F(ResidencyParts, OtherInstancesDoNotMeet) {
    Residency a("a", place()), b("b", place()), plain("", place());
    EXPECT_FALSE(a.ask_or_claim().answer.has_value());
    EXPECT_FALSE(b.ask_or_claim().answer.has_value());
    EXPECT_FALSE(plain.ask_or_claim().answer.has_value());
    EXPECT_TRUE(a.holds_lock());
    EXPECT_TRUE(b.holds_lock());
    EXPECT_TRUE(plain.holds_lock());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "kemo.lock"));
}

TEST_F(ResidencyParts, AnInstanceNameTooLongForTheSocketIsRefused) {
    // Both sides of the limit: 59 characters are accepted, 60 are refused with a message and
    // without taking the lock.
    Residency longest(std::string(59, 'x'), place()), longer(std::string(60, 'x'), place());
    EXPECT_EQ(longest.ask_or_claim().refusal, "");
    EXPECT_TRUE(longest.holds_lock());
    EXPECT_EQ(longer.ask_or_claim().refusal,
              "kemo: the instance name (KEMO_INSTANCE) is too long: at most 59 letters, digits, '.', '_' or '-'");
    EXPECT_FALSE(longer.holds_lock());
}

// --- line output ------------------------------------------------------------------

TEST(LineOutput, TeletypeTextBecomesLines) {
    struct Case {
        std::string in, out;
    };
    // Carriage returns are dropped and line feeds kept, so both "\r\n" and "\n\r" give one line
    // end. Bell and backspace vanish too, and the backspace erases nothing.
    const Case cases[] = {
        {"\r\nKEMO 0.90 already running.\r\n", "\nKEMO 0.90 already running.\n"},
        {"\n\rInterrupt vectors restored.\n\r", "\nInterrupt vectors restored.\n"},
        {"bell\x07 back\x08!", "bell back!"},
        {"\xF0\xB3", "\u2261\u2502"},  // code page 437 as UTF-8
    };
    for (const Case& c : cases) EXPECT_EQ(LineOutput::as_lines(c.in), c.out);
}

// Reads until the pipe is empty. This needs a non-blocking descriptor: with the write end still
// open, a blocking read would wait forever instead of failing.
std::string drain(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    return out;
}

TEST(LineOutput, WhileTheScreenIsUpOnlyWhatFollowsTheLastModeSetIsKept) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    LineOutput out(fds[1]);
    for (char c : std::string("before\r\n")) out.teletype(uint8_t(c));
    // From here text is held back instead of written, and mode_set throws away what was held so
    // far, here "menu text".
    out.set_screen_up(true);
    for (char c : std::string("menu text")) out.teletype(uint8_t(c));
    out.mode_set();
    for (char c : std::string("\n\rbye.\n\r")) out.teletype(uint8_t(c));
    // Only the text from before the screen came up may be in the pipe. Draining it now also leaves
    // the next check with nothing but the kept text.
    EXPECT_EQ(drain(fds[0]), "before\n");
    out.set_screen_up(false);
    out.write_kept();
    EXPECT_EQ(drain(fds[0]), "\nbye.\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

// --- settings -----------------------------------------------------------------------

TEST(HostSettings, SettingsAreReadAndBadOnesReported) {
    const HostSettings s = read_settings({"KEMO_INSTANCE=mine", "KEMO_BREAK_KEY=^A", "KEMO_DRIVE_d=/srv/data",
                                          "KEMO_DRIVE_H=/x", "KEMO_DRIVE_E=relative", "KEMO_DRIVE_AB=/y"});
    // "^A" means the control code of the letter, 0x01. The lower-case drive letter d is stored as
    // 'D', and KEMO_DRIVE_AB is passed over without a warning because its name has more than one
    // letter.
    EXPECT_EQ(s.instance, "mine");
    EXPECT_EQ(s.break_byte, 0x01);
    ASSERT_EQ(s.drives.size(), 1u);
    EXPECT_EQ(s.drives[0], (std::pair<char, std::string>('D', "/srv/data")));
    EXPECT_EQ(s.warnings.size(), 2u);  // H: and the relative path

    // ^M, the code of the Enter key, is not accepted as break key: the setting falls back to 0x1D,
    // which is ^], and leaves a warning.
    const HostSettings bad = read_settings({"KEMO_BREAK_KEY=^M"});
    EXPECT_EQ(bad.break_byte, 0x1D);
    EXPECT_EQ(bad.warnings.size(), 1u);
}

TEST(HostSettings, ExecutiveEnvironmentAlwaysNamesACommandInterpreter) {
    struct Case {
        std::vector<std::string> in;
        std::string comspec;
    };
    // An existing COMSPEC wins, then SHELL is used, then /bin/sh.
    const Case cases[] = {
        {{"PATH=/bin", "SHELL=/bin/bash"}, "COMSPEC=/bin/bash"},
        {{"COMSPEC=/bin/dash", "SHELL=/bin/bash"}, "COMSPEC=/bin/dash"},
        {{"PATH=/bin"}, "COMSPEC=/bin/sh"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> env = executive_environment(c.in);
        const auto is_comspec = [](const std::string& s) { return s.rfind("COMSPEC=", 0) == 0; };
        // Exactly one, so a COMSPEC that was passed in is not joined by a second.
        EXPECT_EQ(std::count_if(env.begin(), env.end(), is_comspec), 1);
        EXPECT_NE(std::find(env.begin(), env.end(), c.comspec), env.end());
    }
    // What does not fit a DOS environment block is left out; no string
    // without a name is passed on.
    const std::vector<std::string> big =
        executive_environment({"A=" + std::string(20000, 'a'), "B=" + std::string(20000, 'b'), "=odd", "C=c"});
    // A and B need about 20,000 bytes each and only the first fits. C is still taken after B, so a
    // string that is too long is skipped and does not end the list.
    EXPECT_EQ(big.size(), 3u);  // COMSPEC, A and C
}

// Each argument gets a space in front, as in a DOS command tail. The tail is cut at 126
// characters, which leaves room for the length byte and the carriage return in its 128 bytes; of
// the 200 letters 125 remain after the space.
TEST(HostSettings, ArgumentsBecomeACommandTail) {
    EXPECT_EQ(tail_from_arguments({}), "");
    EXPECT_EQ(tail_from_arguments({"bo", "x"}), " bo x");
    EXPECT_EQ(tail_from_arguments({std::string(200, 'z')}).size(), 126u);
}

}  // namespace
}  // namespace kemo
