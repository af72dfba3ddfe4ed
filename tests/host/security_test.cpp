// What other processes can do to the single-copy check, with real
// processes: a holder of the lock that does not answer refuses a second
// copy instead of letting it start; clients that connect and stay silent
// delay nobody; a copy killed leaves nothing that keeps the next one out,
// also while a program it started lives on; another user can neither take
// the lock nor reach the socket; a runtime directory that is not private
// is refused with a line that says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/residency.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;

ResidencyAnswer sample_answer() {
    ResidencyAnswer a;
    a.es = 0x1234;
    a.dx = 0x5678;
    const std::string text = "KEMO Ver. 0.90";
    std::copy(text.begin(), text.end(), a.data.begin());
    return a;
}

// Runs body in a child process, which then waits to be killed; returns
// once the body has run. The body may write a number to the pipe end it
// gets (the ready signal is the first byte).
pid_t in_child(const std::function<void(int report)>& body, int* reported = nullptr) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        body(ready[1]);
        if (::write(ready[1], "r", 1) != 1) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    if (reported) {
        int n = 0;
        if (::read(ready[0], &n, sizeof n) != sizeof n) n = -1;
        *reported = n;
    }
    char c = 0;
    const bool ok = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 'r';
    ::close(ready[0]);
    return ok ? pid : -1;
}

// Waits (a few seconds at most) until every thread of the process is in a
// stop.
bool all_threads_stopped(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        bool all = true;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t paren = stat.rfind(')');
            all = all && paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
        }
        if (all && !ec) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

sockaddr_un address_of(const fs::path& socket, socklen_t& len) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    len = socklen_t(sizeof addr);
    return addr;
}

// A same-user process that takes the lock as a copy would.
void take_lock(const fs::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
}

int listen_on(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    const sockaddr_un addr = address_of(socket, len);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    return fd;
}

int connect_to(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len;
    const sockaddr_un addr = address_of(socket, len);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

class SingleCopy : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-security");
        ASSERT_FALSE(pattern.empty());
        dir_ = pattern;
    }
    void TearDown() override {
        for (pid_t pid : children_) end_child(pid);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    RuntimeDir place() const { return RuntimeDir{dir_.string(), false}; }
    fs::path lock() const { return dir_ / "kemo-i.lock"; }
    fs::path socket() const { return dir_ / "kemo-i.sock"; }
    pid_t child(const std::function<void(int)>& body, int* reported = nullptr) {
        const pid_t pid = in_child(body, reported);
        if (pid > 0) children_.push_back(pid);
        return pid;
    }
    // A copy that has taken the lock and answers as an installed one.
    pid_t installed_copy() {
        return child([this](int) {
            // A session of its own: stopped by a test, the copy must not be
            // a stopped member of the test's process group, which the kernel
            // sends SIGHUP and SIGCONT once the group is orphaned (a test run
            // in the background of a shell that has ended).
            ::setsid();
            auto* r = new Residency("i", place());  // lives until the process is killed
            if (!r->ask_or_claim().refusal.empty() || !r->holds_lock()) ::_exit(1);
            r->serve([] { return std::optional<ResidencyAnswer>(sample_answer()); });
        });
    }

    fs::path dir_;
    std::vector<pid_t> children_;
};

// --- a holder that does not answer -----------------------------------------------

struct SilentCase {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& socket)> hold;
};

class SilentHolder : public SingleCopy, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentHolder, RefusesASecondCopyWithALineThatSaysWhy) {
    const pid_t holder = child([this](int) { GetParam().hold(lock(), socket()); });
    ASSERT_GT(holder, 0);

    Residency second("i", place());
    const Residency::Outcome got = second.ask_or_claim();
    EXPECT_FALSE(got.answer.has_value());
    EXPECT_FALSE(second.holds_lock()) << "a second copy would start beside the holder";
    EXPECT_NE(got.refusal.find("kemo: another copy holds " + lock().string()), std::string::npos) << got.refusal;
    EXPECT_NE(got.refusal.find("does not answer; not starting a second copy"), std::string::npos) << got.refusal;
    EXPECT_EQ(got.refusal.find('\n'), std::string::npos) << "one line";

    // Once the holder is gone (its lock goes with it) a copy starts at once.
    end_child(holder);
    children_.clear();
    Residency third("i", place());
    EXPECT_EQ(third.ask_or_claim().refusal, "");
    EXPECT_TRUE(third.holds_lock());
}

INSTANTIATE_TEST_SUITE_P(
    Holders, SilentHolder,
    ::testing::Values(SilentCase{"lock_without_socket", [](const fs::path& l, const fs::path&) { take_lock(l); }},
                      SilentCase{"socket_never_accepting",
                                 [](const fs::path& l, const fs::path& s) {
                                     take_lock(l);
                                     listen_on(s);
                                 }},
                      SilentCase{"accepting_and_keeping_silent",
                                 [](const fs::path& l, const fs::path& s) {
                                     take_lock(l);
                                     const int fd = listen_on(s);
                                     std::thread([fd] {
                                         for (;;) ::accept(fd, nullptr, nullptr);  // kept, never answered
                                     }).detach();
                                 }},
                      SilentCase{"accepting_and_hanging_up",
                                 [](const fs::path& l, const fs::path& s) {
                                     take_lock(l);
                                     const int fd = listen_on(s);
                                     std::thread([fd] {
                                         for (;;) ::close(::accept(fd, nullptr, nullptr));
                                     }).detach();
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SingleCopy, AStoppedCopyIsNamedInTheRefusal) {
    const pid_t holder = installed_copy();
    ASSERT_GT(holder, 0);
    ASSERT_EQ(::kill(holder, SIGSTOP), 0);
    // The stop takes effect a moment later, thread by thread: only a copy
    // whose every thread is stopped is one that cannot answer.
    ASSERT_TRUE(all_threads_stopped(holder));
    Residency second("i", place());
    const Residency::Outcome got = second.ask_or_claim();
    ::kill(holder, SIGCONT);
    EXPECT_FALSE(got.answer.has_value());
    EXPECT_FALSE(second.holds_lock());
    EXPECT_NE(got.refusal.find("(pid " + std::to_string(holder) + ")"), std::string::npos) << got.refusal;
}

// --- clients that connect and never speak ---------------------------------------

TEST_F(SingleCopy, SilentClientsDelayNobody) {
    ASSERT_GT(installed_copy(), 0);
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        const int fd = connect_to(socket());
        ASSERT_GE(fd, 0) << "client " << i;
        silent.push_back(fd);  // neither writes nor reads
    }
    Residency second("i", place());
    const Residency::Outcome got = second.ask_or_claim();
    for (int fd : silent) ::close(fd);
    ASSERT_TRUE(got.answer.has_value()) << got.refusal;
    EXPECT_EQ(got.answer->es, 0x1234);
    EXPECT_EQ(got.answer->dx, 0x5678);
    EXPECT_FALSE(second.holds_lock());
}

// --- a crash leaves nothing behind -------------------------------------------------

TEST_F(SingleCopy, AKilledCopyLeavesNothingThatKeepsTheNextOut) {
    // The copy starts a program that outlives it, as a job that stays
    // resident would: nothing the copy holds may pass to it.
    int program = 0;
    const pid_t copy = child(
        [this](int report) {
            auto* r = new Residency("i", place());
            if (!r->ask_or_claim().refusal.empty() || !r->holds_lock()) ::_exit(1);
            r->serve([] { return std::optional<ResidencyAnswer>(sample_answer()); });
            const pid_t p = ::fork();
            if (p == 0) {
                ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            const int n = int(p);
            if (::write(report, &n, sizeof n) != sizeof n) ::_exit(1);
        },
        &program);
    ASSERT_GT(copy, 0);
    ASSERT_GT(program, 0);
    end_child(copy);
    children_.clear();

    Residency next("i", place());
    const Residency::Outcome got = next.ask_or_claim();
    const bool program_alive = ::kill(program, 0) == 0;
    ::kill(program, SIGKILL);
    EXPECT_TRUE(program_alive) << "the program was to outlive the copy";
    EXPECT_EQ(got.refusal, "");
    ASSERT_TRUE(next.holds_lock()) << "the killed copy's lock stayed taken";
    // The dead copy's socket was replaced: the next one is asked there.
    next.serve([] { return std::optional<ResidencyAnswer>(sample_answer()); });
    Residency third("i", place());
    EXPECT_TRUE(third.ask_or_claim().answer.has_value());
    EXPECT_FALSE(third.holds_lock());
}

// --- another user --------------------------------------------------------------------

TEST_F(SingleCopy, AnotherUserCanNeitherTakeTheLockNorReachTheSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    ASSERT_GT(installed_copy(), 0);
    // What the other user's process managed: bit 0 the lock, bit 1 the
    // socket, bit 2 a copy of its own in this directory.
    int managed = -1;
    const pid_t other = child(
        [this](int report) {
            if (::setresgid(NOBODY, NOBODY, NOBODY) != 0 || ::setresuid(NOBODY, NOBODY, NOBODY) != 0) ::_exit(1);
            int got = 0;
            const int fd = ::open(lock().c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) got |= 1;
            if (connect_to(socket()) >= 0) got |= 2;
            Residency own("i", place());
            if (own.ask_or_claim().refusal.empty()) got |= 4;
            if (::write(report, &got, sizeof got) != sizeof got) ::_exit(1);
        },
        &managed);
    ASSERT_GT(other, 0);
    EXPECT_EQ(managed, 0);

    // The copy runs on and answers its own user.
    Residency second("i", place());
    EXPECT_TRUE(second.ask_or_claim().answer.has_value());
}

// --- the runtime directory -------------------------------------------------------

struct DirCase {
    const char* name;
    bool needs_root;
    bool ours_to_make;
    std::function<fs::path(const fs::path& base)> make;  // the directory to use
    const char* why;                                     // empty: usable
};

class RuntimeDirectory : public SingleCopy, public ::testing::WithParamInterface<DirCase> {};

TEST_P(RuntimeDirectory, IsUsedOnlyWhenPrivate) {
    const DirCase c = GetParam();
    if (c.needs_root && ::geteuid() != 0) GTEST_SKIP() << "another user's directory needs root";
    const fs::path where = c.make(dir_);
    Residency r("i", RuntimeDir{where.string(), c.ours_to_make});
    const Residency::Outcome got = r.ask_or_claim();
    if (std::string(c.why).empty()) {
        EXPECT_EQ(got.refusal, "");
        EXPECT_TRUE(r.holds_lock());
        struct stat st{};
        ASSERT_EQ(::lstat(where.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        return;
    }
    EXPECT_FALSE(r.holds_lock());
    EXPECT_EQ(got.refusal, "kemo: the runtime directory " + where.string() + " cannot be used: " + c.why);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(where / "kemo-i.lock", ec)) << "nothing is made in a directory that is not private";
}

fs::path private_dir(const fs::path& at, mode_t mode) {
    fs::create_directory(at);
    ::chmod(at.c_str(), mode);
    return at;
}

INSTANTIATE_TEST_SUITE_P(
    Directories, RuntimeDirectory,
    ::testing::Values(
        DirCase{"private", false, false, [](const fs::path& b) { return private_dir(b / "run", 0700); }, ""},
        DirCase{"made_when_missing", false, true, [](const fs::path& b) { return b / "kemo-1000"; }, ""},
        DirCase{"missing", false, false, [](const fs::path& b) { return b / "gone"; }, "it does not exist"},
        DirCase{"symbolic_link", false, false,
                [](const fs::path& b) {
                    fs::create_directory_symlink(private_dir(b / "real", 0700), b / "link");
                    return b / "link";
                },
                "it is a symbolic link"},
        DirCase{"symbolic_link_in_place_of_own", false, true,
                [](const fs::path& b) {
                    fs::create_directory_symlink(private_dir(b / "real", 0700), b / "kemo-1000");
                    return b / "kemo-1000";
                },
                "it is a symbolic link"},
        DirCase{"a_file", false, false,
                [](const fs::path& b) {
                    std::ofstream(b / "file") << "x";
                    return b / "file";
                },
                "it is not a directory"},
        DirCase{"group_readable", false, false, [](const fs::path& b) { return private_dir(b / "run", 0750); },
                "its mode is 0750; only its owner may have access (mode 0700)"},
        DirCase{"world_writable", false, true, [](const fs::path& b) { return private_dir(b / "run", 01777); },
                "its mode is 1777; only its owner may have access (mode 0700)"},
        DirCase{"another_users", true, false,
                [](const fs::path& b) {
                    const fs::path d = private_dir(b / "run", 0700);
                    if (::chown(d.c_str(), NOBODY, NOBODY) != 0) ADD_FAILURE() << "chown";
                    return d;
                },
                "it belongs to uid 65534, not to this user (uid 0)"},
        DirCase{"made_before_by_another_user", true, true,
                [](const fs::path& b) {
                    const fs::path d = private_dir(b / "kemo-0", 0777);
                    if (::chown(d.c_str(), NOBODY, NOBODY) != 0) ADD_FAILURE() << "chown";
                    return d;
                },
                "it belongs to uid 65534, not to this user (uid 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kemo
