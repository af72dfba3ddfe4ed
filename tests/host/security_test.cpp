// What another process can do to the residency socket: a name held by a
// process of another user is never taken for a running copy and never
// claimed, and a holder that does not answer makes a starting copy give up
// without claiming the name.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/host/residency.h"

namespace kemo {
namespace {

// Binds the abstract name and listens, accepting and answering every
// question with a well-formed answer, as a copy would; runs in a child
// that has given itself the uid given (when it is not ours).
pid_t hold_name(const std::string& name, uid_t uid, bool answer) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid != 0) {
        ::close(ready[1]);
        char c = 0;
        const bool ok = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
        return ok ? pid : -1;
    }
    ::close(ready[0]);
    if (uid != ::geteuid() && ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) ::_exit(1);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        if (answer) {
            char q;
            if (::read(c, &q, 1) == 1) {
                const auto wire = Residency::encode(ResidencyAnswer{.es = 0x1234, .dx = 0x5678, .data = {}});
                if (::write(c, wire.data(), wire.size()) < 0) ::_exit(1);
            }
            ::close(c);
        }
    }
}

void end_holder(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
}

struct HolderCase {
    const char* name;
    bool other_user;
    bool answers;
};

class ResidencyHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(ResidencyHolder, IsNeitherBelievedNorDisplaced) {
    const HolderCase c = GetParam();
    if (c.other_user && ::geteuid() != 0) GTEST_SKIP() << "a second user needs root";
    const std::string instance = "security-" + std::to_string(::getpid()) + "-" + c.name;
    const uid_t holder_uid = c.other_user ? 65534 : ::geteuid();
    const pid_t holder = hold_name(Residency::socket_name(::geteuid(), instance), holder_uid, c.answers);
    ASSERT_GT(holder, 0);
    Residency residency(instance);
    const std::optional<ResidencyAnswer> answer = residency.ask_or_claim();
    EXPECT_FALSE(answer.has_value()) << "a foreign or silent holder was taken for a running copy";
    EXPECT_FALSE(residency.holds_name());
    end_holder(holder);
}

INSTANTIATE_TEST_SUITE_P(Holders, ResidencyHolder,
                         ::testing::Values(HolderCase{"other_user_answering", true, true},
                                           HolderCase{"same_user_silent", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kemo
