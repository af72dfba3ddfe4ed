// End-to-end tests of what a hostile job tries against the executive and
// the user's terminal: the real kemo in tmux, real jobs.
#include "tmux_harness.h"

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kemo::e2e;

// The kemo process below the pane (the pane's shell runs it as its child).
pid_t kemo_below(pid_t pane) {
    for (pid_t child : children_of(pane))
        if (read_text("/proc/" + std::to_string(child) + "/comm") == "kemo\n") return child;
    return 0;
}

// Starts a shell script of the test's own in a fresh 80x25 window of the
// test's tmux server (for kemo started otherwise than start_kemo does).
using Tmux = std::function<std::string(const std::string&)>;
void start_script(const Tmux& tmux, pid_t& pane_pid, const std::string& script, const fs::path& dir) {
    wait_for([&] {
        pane_pid = std::atoi(
            tmux("new-session -d -P -F '#{pane_pid}' -x 80 -y 25 -c " + quote(dir.string()) + " " + quote(script)).c_str());
        return pane_pid > 0;
    });
}

// tmux gives the pane TMUX and TMUX_PANE; screen's STY is added. A job sees
// none of them. kemo runs as an ordinary user (65534): a process of that
// user cannot reach kemo's descriptors (the user's terminal) through /proc,
// while it can reach the job's.
TEST_F(KemoInTmux, AJobGetsNeitherTheMultiplexerNorTheUsersTerminal) {
    constexpr int NOBODY = 65534;
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"env > env.txt; echo job runs; sleep 60\""));
    ASSERT_EQ(::chown(home_.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown((home_ / "KEMO.IUS").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(runtime_.c_str(), NOBODY, NOBODY), 0);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string script = "env XDG_RUNTIME_DIR=" + quote(runtime_.string()) + " KEMO_INSTANCE=" + quote(instance_) +
                               " STY=4242.pts-0.host " + as_nobody + quote(KEMO_BIN) + "; echo $? > " +
                               quote((home_ / "exit-code").string()) + "; exec sleep 600";
    start_script([this](const std::string& a) { return tmux(a); }, pane_pid_, script, home_);
    ASSERT_GT(pane_pid_, 0);
    ASSERT_TRUE(wait_for([&] { return shows("job runs"); })) << screen();
    const std::string env = read_text(home_ / "env.txt");
    ASSERT_NE(env.find("COMSPEC="), std::string::npos) << env;
    for (const char* name : {"TMUX=", "TMUX_PANE=", "STY="})
        EXPECT_EQ(("\n" + env).find(std::string("\n") + name), std::string::npos) << name << " reached the job";

    const pid_t kemo = kemo_below(pane_pid_);
    ASSERT_GT(kemo, 0);
    pid_t job = 0;
    for (pid_t child : children_of(kemo))
        if (read_text("/proc/" + std::to_string(child) + "/comm") == "sh\n") job = child;
    ASSERT_GT(job, 0);
    auto reachable = [&](pid_t pid) {
        return output_of(as_nobody + "readlink /proc/" + std::to_string(pid) + "/fd/0 >/dev/null 2>&1; echo $?") == "0\n";
    };
    EXPECT_TRUE(reachable(job)) << "the probe cannot reach even the job";
    EXPECT_FALSE(reachable(kemo)) << "a process of the user can open kemo's terminal";
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("a");
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using kemo::e2e::KemoInTmux;

// kemo started in dir without a terminal: what it said and its exit code.
std::string start_without_terminal(KemoInTmux& t, const std::string& runtime, const std::string& instance,
                                   const fs::path& dir) {
    (void)t;
    return output_of("cd " + quote(dir.string()) + " && XDG_RUNTIME_DIR=" + quote(runtime) + " KEMO_INSTANCE=" +
                     quote(instance) + " " + quote(KEMO_BIN) + " </dev/null 2>&1; echo \"exit $?\"");
}

class HomeDirectory : public KemoInTmux {};

// Another user could have planted links under the executive's names in
// these: kemo refuses them before it writes anything there.
TEST_F(HomeDirectory, ThatAnotherUserOwnsOrCanWriteIsRefused) {
    write_schedule("");
    struct Case {
        const char* name;
        uid_t owner;
        fs::perms mode;
        const char* why;
    };
    using P = fs::perms;
    const Case cases[] = {
        {"owned-by-nobody", 65534, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec,
         "it belongs to uid 65534, not to this user (uid 0)"},
        {"mode-0777", 0, P::all, "its mode is 0777; only its owner may write to it"},
        {"mode-1777", 0, P::all | P::sticky_bit, "its mode is 1777; only its owner may write to it"},
        {"mode-0770", 0, P::owner_all | P::group_all, "its mode is 0770; only its owner may write to it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = home_ / c.name;
        fs::create_directory(dir);
        std::ofstream(dir / "KEMO.IUS") << job_line(1, start_in(1), "H:\\+/bin/true");
        ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
        fs::permissions(dir, c.mode);
        const std::string said = start_without_terminal(*this, runtime_.string(), instance_, dir);
        EXPECT_EQ(said, "kemo: the home directory " + dir.string() + " cannot be used: " + c.why + "\nexit 1\n");
        EXPECT_FALSE(fs::exists(dir / "KEMO.RTS")) << "it wrote into the directory";
    }
}

// Links under the executive's names point at a victim: kemo neither writes
// nor truncates through them, and its compiled schedule is no link.
TEST_F(HomeDirectory, LinksUnderTheExecutivesNamesAreNeverWrittenThrough) {
    const fs::path victim = home_ / "victim";
    std::ofstream(victim) << "precious\n";
    fs::create_symlink(victim, home_ / "KEMO.VTS");
    fs::create_symlink(victim, home_ / "KEMO.TMP");
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"echo job ran\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(wait_for([&] { return shows("job ran"); })) << screen();
    // The job's screen is not saved through the link (the save opens, or
    // makes a new file; the link is neither); the working file of the
    // schedule build is made in place of its link.
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_TRUE(fs::is_symlink(home_ / "KEMO.VTS"));
    ASSERT_TRUE(terminate_at_idle()) << screen();
    EXPECT_EQ(read_text(victim), "precious\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home_ / "KEMO.RTS")));
}

// One copy per home directory, whatever its instance.
TEST_F(HomeDirectory, IsRunByOneCopyAtATime) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const std::string said = start_without_terminal(*this, runtime_.string(), instance_ + "-other", home_);
    EXPECT_EQ(said, "kemo: another copy of kemo runs in the home directory " + home_.string() +
                        " (one copy per directory)\nexit 1\n");
    EXPECT_TRUE(row_starts(0, STRIPE)) << "the first copy runs on";
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using namespace kemo::e2e;

// logind at logout and tmp cleaners remove the runtime directory's files:
// the running copy puts its lock and socket back, and a second copy of the
// same instance elsewhere still finds it running.
TEST_F(KemoInTmux, ARemovedLockFileIsTakenBackSoNoSecondCopyStarts) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const fs::path lock = runtime_ / ("kemo-" + instance_ + ".lock");
    const fs::path sock = runtime_ / ("kemo-" + instance_ + ".sock");
    const fs::path ctl = runtime_ / ("kemo-" + instance_ + ".ctl");
    ASSERT_TRUE(fs::exists(lock));
    fs::remove(lock);
    fs::remove(sock);
    fs::remove(ctl);
    ASSERT_TRUE(wait_for([&] {
        return fs::exists(lock) && fs::exists(fs::symlink_status(sock)) && fs::exists(fs::symlink_status(ctl));
    })) << "the lock and sockets were not put back";
    const std::string status = kemo_in(home_, "status");
    EXPECT_NE(status.find("\nexit 0\n"), std::string::npos) << status;
    const fs::path other = home_ / "other";
    fs::create_directory(other);
    const std::string second = kemo_in(other, "", "</dev/null 2>&1");
    EXPECT_EQ(second, "\nKEMO 0.90 already running.\nexit 0\n");
    EXPECT_FALSE(fs::exists(other / "KEMO.RTS"));
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using namespace kemo::e2e;

class ControlInTmux : public KemoInTmux {
protected:
    std::string kemo_command(const std::string& args) {
        return kemo_in(home_, args);
    }
};

// Clients that connect to the control socket and never speak delay no
// "kemo status"; a copy that is stopped does not answer, which the client
// says as such, never that no copy runs.
TEST_F(ControlInTmux, SilentClientsDelayNoStatusAndAStoppedCopyIsNamedAsNotAnswering) {
    write_schedule("");
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    const std::string ctl = (runtime_ / ("kemo-" + instance_ + ".ctl")).string();
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, ctl.c_str(), ctl.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << ctl;
        silent.push_back(fd);
    }
    // Served one after another these would hold it up 40 s, past its 15 s.
    const std::string status = kemo_command("status");
    EXPECT_NE(status.find("\nexit 0\n"), std::string::npos) << status;
    for (int fd : silent) ::close(fd);

    const pid_t kemo = kemo_below(pane_pid_);
    ASSERT_GT(kemo, 0);
    ASSERT_EQ(::kill(kemo, SIGSTOP), 0);
    const std::string stopped = kemo_command("status");
    ::kill(kemo, SIGCONT);
    EXPECT_EQ(stopped, "kemo: the copy of kemo at " + ctl + " does not answer\nexit 1\n");
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using namespace kemo::e2e;

// A job leaves 600 processes behind while kemo has 256 descriptors: later
// jobs still run, "kemo status" still answers, and "!" leaves none of them.
TEST_F(KemoInTmux, SixHundredLeftProcessesWithTwoHundredFiftySixDescriptors) {
    const std::string mark = "777." + std::to_string(::getpid());
    std::ofstream(home_ / "leave.sh") << "trap '' HUP\ni=0\nwhile [ $i -lt 600 ]; do sleep " << mark
                                      << " & i=$((i+1)); done\necho left 600\n";
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh leave.sh") +
                   job_line(2, start_in(4), "H:\\+/bin/sh -c \"echo second > second.txt\""));
    const std::string script = "ulimit -n 256; XDG_RUNTIME_DIR=" + quote(runtime_.string()) + " KEMO_INSTANCE=" +
                               quote(instance_) + " " + quote(KEMO_BIN) + "; echo $? > " +
                               quote((home_ / "exit-code").string()) + "; exec sleep 600";
    start_script([this](const std::string& a) { return tmux(a); }, pane_pid_, script, home_);
    ASSERT_GT(pane_pid_, 0);
    auto left = [&] { return output_of("pgrep -c -f " + quote("^sleep " + mark + "$")); };
    ASSERT_TRUE(wait_for([&] { return left() == "600\n"; }, std::chrono::seconds(60))) << left() << screen();
    ASSERT_TRUE(wait_for([&] { return fs::exists(home_ / "second.txt"); }, std::chrono::seconds(60)))
        << "no job ran after the one that left 600 processes\n" << screen();
    const std::string status = kemo_in(home_, "status");
    EXPECT_NE(status.find("\nexit 0\n"), std::string::npos) << status;
    ASSERT_TRUE(terminate_at_idle()) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");
    EXPECT_TRUE(wait_for([&] { return left() == "0\n"; }, std::chrono::seconds(10))) << left() << " still running";
    const std::string log = read_text(home_ / "KEMO.LOG");
    EXPECT_NE(log.find("job 2 ended, exit 0"), std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

}  // namespace

namespace {

using namespace kemo::e2e;

// A full disk under a running kemo: a reload whose compile cannot be
// written says so (the old schedule runs on), the log lines that cannot be
// written are counted in "kemo status" and said in KEMO.LOG once there is
// room, and no half line stays. The home is a small tmpfs of the test's.
class FullDisk : public KemoInTmux {
protected:
    void TearDown() override {
        if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
        KemoInTmux::TearDown();
    }
    std::string kemo_command(const std::string& args) {
        return kemo_in(disk_, args);
    }
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(FullDisk, AFailedReloadIsReportedAndLostLogLinesAreSaid) {
    disk_ = home_ / "disk";
    fs::create_directory(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    mounted_ = true;
    std::ofstream(disk_ / "KEMO.IUS") << job_line(1, start_in(3600), "H:\\+/bin/true");
    const std::string script = "cd " + quote(disk_.string()) + "; XDG_RUNTIME_DIR=" + quote(runtime_.string()) +
                               " KEMO_INSTANCE=" + quote(instance_) + " " + quote(KEMO_BIN) + "; echo $? > " +
                               quote((home_ / "exit-code").string()) + "; exec sleep 600";
    start_script([this](const std::string& a) { return tmux(a); }, pane_pid_, script, disk_);
    ASSERT_GT(pane_pid_, 0);
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(fs::exists(disk_ / "KEMO.RTS"));
    std::ofstream(disk_ / "KEMO.IUS") << job_line(1, start_in(3600), "H:\\+/bin/true")
                                      << job_line(2, start_in(3600), "H:\\+/bin/true");
    {
        // The log ends on a page boundary, so its next line needs a new page.
        const size_t size = fs::file_size(disk_ / "KEMO.LOG");
        size_t pad = 4096 - size % 4096;
        if (pad < 2) pad += 4096;
        std::ofstream(disk_ / "KEMO.LOG", std::ios::app | std::ios::binary) << std::string(pad - 1, 'p') << '\n';
        std::ofstream filler(disk_ / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        while (filler.write(block.data(), block.size())) {
        }
    }
    {
        std::ofstream filler(disk_ / "filler2", std::ios::binary);
        while (filler.put('f')) {
        }
    }
    // A failed build is a failed reload: exit status 1.
    const std::string reload = kemo_command("reload");
    EXPECT_EQ(reload,
              "schedule not rebuilt: KEMO.IUS could not be compiled (it stays for the next reload); the old KEMO.RTS "
              "runs on, 1 job\nexit 1\n");
    EXPECT_TRUE(fs::exists(disk_ / "KEMO.IUS"));
    const std::string status = kemo_command("status");
    EXPECT_NE(status.find("run log: "), std::string::npos) << status;
    EXPECT_NE(status.find("not written (No space left on device)"), std::string::npos) << status;

    fs::remove(disk_ / "filler");
    fs::remove(disk_ / "filler2");
    EXPECT_EQ(kemo_command("reload"), "schedule reloaded, 2 jobs\nexit 0\n");
    const std::string log = read_text(disk_ / "KEMO.LOG");
    EXPECT_NE(log.find(" run log: 1 line not written since "), std::string::npos) << log;
    EXPECT_NE(log.find(" schedule reloaded, 2 jobs\n"), std::string::npos) << log;
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using namespace kemo::e2e;

// A job whose innermost program runs under strace cannot be seized: strace,
// the nearest program kemo can reach, is ended in its place when the run
// time is used up, the traced program gets SIGKILL, and the log says so.
TEST_F(KemoInTmux, ARunTimeUsedUpReachesATracedProgramThroughItsTracer) {
    if (output_of("command -v strace").empty()) GTEST_SKIP() << "strace is not installed";
    const std::string mark = "778." + std::to_string(::getpid());
    std::string job = job_line(1, start_in(2), "H:\\+/usr/bin/strace -f -o /dev/null sleep " + mark);
    job.replace(job.find("00000,00:05:00"), 14, "00000,00:00:02");
    write_schedule(job);
    start_kemo();
    auto log = [&] { return read_text(home_ / "KEMO.LOG"); };
    ASSERT_TRUE(wait_for([&] { return log().find("job 1 ended") != std::string::npos; }, std::chrono::seconds(30)))
        << log() << screen();
    const std::string text = log();
    EXPECT_NE(text.find("job 1 ended, exit 240, run time used up"), std::string::npos) << text;
    EXPECT_NE(text.find(") cannot be traced (another tracer, or setuid); pid "), std::string::npos) << text;
    EXPECT_TRUE(wait_for([&] { return output_of("pgrep -c -f " + quote("^sleep " + mark + "$")) == "0\n"; }))
        << "the traced program runs on";
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using namespace kemo::e2e;

char state_of(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The break key over a program that makes no system call: the prompt opens
// all the same, and "A" ends that program with 254.
TEST_F(KemoInTmux, TheBreakPromptOpensOverAProgramThatMakesNoSystemCall) {
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"echo computing; while :; do :; done\""));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return shows("computing"); })) << screen();
    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    keys("a");
    ASSERT_TRUE(wait_for([&] {
        return read_text(home_ / "KEMO.LOG").find("job 1 ended, exit 254, aborted at the break prompt") != std::string::npos;
    })) << read_text(home_ / "KEMO.LOG");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

// While the prompt is open every process of the job is stopped, so that
// nothing of it writes over the prompt; "R" lets them go on, and a process
// that was stopped before the key stays stopped.
TEST_F(KemoInTmux, TheBreakPromptStopsTheJobsProcessesAndResumeLetsOnlyThoseGo) {
    // A script: the command part of a schedule line holds 80 characters.
    std::ofstream(home_ / "job.sh") << "sleep 1000 &\n(while :; do echo noise; done) &\nwhile :; do :; done\n";
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh job.sh"));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return shows("noise"); })) << screen();
    const pid_t kemo = kemo_below(pane_pid_);
    ASSERT_GT(kemo, 0);
    std::vector<pid_t> job;
    add_descendants(kemo, job);
    pid_t sleeper = 0;
    std::vector<pid_t> others;
    for (pid_t p : job) {
        if (read_text("/proc/" + std::to_string(p) + "/comm") == "sleep\n") sleeper = p;
        else others.push_back(p);
    }
    ASSERT_GT(sleeper, 0);
    ASSERT_GE(others.size(), 2u);  // the loop and the writer
    ASSERT_EQ(::kill(sleeper, SIGSTOP), 0);
    ASSERT_TRUE(wait_for([&] { return state_of(sleeper) == 'T'; }));

    keys("C-]");
    ASSERT_TRUE(wait_for([&] { return row_starts(0, PROMPT); })) << screen();
    for (pid_t p : others) EXPECT_TRUE(wait_for([&] { return state_of(p) == 't'; })) << p << " runs on: " << state_of(p);
    EXPECT_TRUE(row_starts(0, PROMPT)) << screen();

    keys("R");
    ASSERT_TRUE(wait_for([&] { return !row_starts(0, PROMPT); })) << screen();
    for (pid_t p : others) EXPECT_TRUE(wait_for([&] { return state_of(p) != 't'; })) << p << " still stopped";
    EXPECT_EQ(state_of(sleeper), 'T') << "a process stopped before the key was let go";
}

}  // namespace

namespace {

using namespace kemo::e2e;

// kemo as an ordinary user runs a setuid program (su, waiting for its
// password) that it can neither trace nor reach through anything above it:
// the run time used up ends it by signals, and the log says so.
TEST_F(KemoInTmux, ARunTimeUsedUpEndsASetuidProgramBySignals) {
    constexpr int NOBODY = 65534;
    std::string job = job_line(1, start_in(2), "H:\\+/bin/su");
    job.replace(job.find("00000,00:05:00"), 14, "00000,00:00:02");
    write_schedule(job);
    ASSERT_EQ(::chown(home_.c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown((home_ / "KEMO.IUS").c_str(), NOBODY, NOBODY), 0);
    ASSERT_EQ(::chown(runtime_.c_str(), NOBODY, NOBODY), 0);
    const std::string script = "env XDG_RUNTIME_DIR=" + quote(runtime_.string()) + " KEMO_INSTANCE=" + quote(instance_) +
                               " setpriv --reuid=65534 --regid=65534 --clear-groups " + quote(KEMO_BIN) +
                               "; echo $? > " + quote((home_ / "exit-code").string()) + "; exec sleep 600";
    start_script([this](const std::string& a) { return tmux(a); }, pane_pid_, script, home_);
    ASSERT_GT(pane_pid_, 0);
    auto log = [&] { return read_text(home_ / "KEMO.LOG"); };
    ASSERT_TRUE(wait_for([&] { return log().find("job 1 ended") != std::string::npos; }, std::chrono::seconds(30)))
        << log() << screen();
    const std::string text = log();
    EXPECT_NE(text.find("job 1 ended, exit 240, run time used up"), std::string::npos) << text;
    EXPECT_NE(text.find("su) cannot be traced (another tracer, or setuid) and nothing above it can"), std::string::npos)
        << text;
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace

namespace {

using namespace kemo::e2e;

// kemo raises its own soft descriptor limit to the hard one; its programs
// get the limit it was started with.
TEST_F(KemoInTmux, KemoRaisesItsDescriptorLimitAndItsProgramsKeepTheirs) {
    write_schedule(job_line(1, start_in(2), "H:\\+/bin/sh -c \"ulimit -Sn > limit.txt\""));
    const std::string script = "ulimit -S -n 300; XDG_RUNTIME_DIR=" + quote(runtime_.string()) + " KEMO_INSTANCE=" +
                               quote(instance_) + " " + quote(KEMO_BIN) + "; echo $? > " +
                               quote((home_ / "exit-code").string()) + "; exec sleep 600";
    start_script([this](const std::string& a) { return tmux(a); }, pane_pid_, script, home_);
    ASSERT_GT(pane_pid_, 0);
    ASSERT_TRUE(wait_for([&] { return !read_text(home_ / "limit.txt").empty(); })) << screen();
    EXPECT_EQ(read_text(home_ / "limit.txt"), "300\n");
    const pid_t kemo = kemo_below(pane_pid_);
    ASSERT_GT(kemo, 0);
    const std::string limits = read_text("/proc/" + std::to_string(kemo) + "/limits");
    const size_t at = limits.find("Max open files");
    ASSERT_NE(at, std::string::npos);
    std::istringstream line(limits.substr(at + 14));
    std::string soft, hard;
    line >> soft >> hard;
    EXPECT_EQ(soft, hard) << limits.substr(at, 80);
    EXPECT_NE(soft, "300");
    ASSERT_TRUE(terminate_at_idle()) << screen();
}

}  // namespace
