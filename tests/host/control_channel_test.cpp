// The control channel of a running copy: a request line in, its answer out;
// a client that says nothing holds up the next one a second at most; no
// copy, no answer.
#include "platform/host/control_channel.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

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
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(ControlChannel::ask(path_, "status", 10s), std::optional<std::string>("ok\n"));
    ::close(silent);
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
