// The control channel of a running copy: a request line in, its answer out;
// a client that says nothing holds up the next one a second at most; no
// copy, no answer.
#include "platform/host/control_channel.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace kemo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-ctl");
        ASSERT_FALSE(pattern.empty());
        dir_ = pattern;
        path_ = (dir_ / "kemo.ctl").string();
    }
    void TearDown() override {
        channel_.stop();
        fs::remove_all(dir_);
    }
    fs::path dir_;
    std::string path_;
    ControlChannel channel_;
};

TEST_F(ControlChannelTest, AnswersEachRequestLine) {
    // Echoing the request shows exactly what the handler receives: a line end left on it would
    // show up as a second newline in the answer.
    ASSERT_TRUE(channel_.open(path_, [](const std::string& q) { return "asked: " + q + "\n"; }));
    EXPECT_EQ(ControlChannel::ask(path_, "status --json", 5s), std::optional<std::string>("asked: status --json\n"));
    EXPECT_EQ(ControlChannel::ask(path_, "reload", 5s), std::optional<std::string>("asked: reload\n"));
}

TEST_F(ControlChannelTest, ASilentClientIsDroppedAndTheNextOneAnswered) {
    ASSERT_TRUE(channel_.open(path_, [](const std::string&) { return std::string("ok\n"); }));
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    // Connects and sends nothing, so this client is already there when the ask below needs its
    // answer.
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(ControlChannel::ask(path_, "status", 10s), std::optional<std::string>("ok\n"));
    ::close(silent);
}

// Many clients that connect and say nothing, and one whose answer waits
// until the others have theirs: served one after another, the silent ones
// would hold the others up 40 seconds and the waiting one for ever.
TEST_F(ControlChannelTest, SilentAndSlowClientsDelayNobody) {
    std::atomic<bool> slow_started{false}, others_answered{false};
    ASSERT_TRUE(channel_.open(path_, [&](const std::string& q) {
        if (q == "slow") {
            slow_started = true;
            const auto give_up = std::chrono::steady_clock::now() + 30s;
            while (!others_answered && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
        }
        return "asked: " + q + "\n";
    }));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        silent.push_back(fd);
    }
    std::optional<std::string> slow;
    std::thread slow_client([&] { slow = ControlChannel::ask(path_, "slow", 40s); });
    while (!slow_started) std::this_thread::sleep_for(5ms);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ControlChannel::ask(path_, "status", 20s), std::optional<std::string>("asked: status\n"));
    others_answered = true;
    slow_client.join();
    EXPECT_EQ(slow, std::optional<std::string>("asked: slow\n"));
    for (int fd : silent) ::close(fd);
}

// A listener that takes the connection and never answers: the client's
// answer is empty (the copy does not answer), not missing (none runs).
TEST_F(ControlChannelTest, AListenerThatNeverAnswersIsNotANoCopy) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_EQ(ControlChannel::ask(path_, "status", 1s), std::optional<std::string>(""));
    ::close(fd);
}

TEST_F(ControlChannelTest, WithoutACopyThereIsNoAnswerAndStopRemovesTheSocket) {
    EXPECT_FALSE(ControlChannel::ask(path_, "status", 1s).has_value());
    ASSERT_TRUE(channel_.open(path_, [](const std::string&) { return std::string("ok\n"); }));
    EXPECT_TRUE(fs::exists(path_));
    channel_.stop();
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_FALSE(ControlChannel::ask(path_, "status", 1s).has_value());
}

}  // namespace
}  // namespace kemo
