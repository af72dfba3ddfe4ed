#include "platform/host/residency.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace kemo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t QUESTION = '?';
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(20);
constexpr int CLAIM_ATTEMPTS = 5;

socklen_t make_address(const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + n);
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Reads exactly n bytes before the deadline; false on end, error or time out.
bool read_all(int fd, uint8_t* out, size_t n, Clock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

bool write_all(int fd, const uint8_t* data, size_t n) {
    size_t put = 0;
    while (put < n) {
        const ssize_t w = ::send(fd, data + put, n - put, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        put += size_t(w);
    }
    return true;
}

// Whether the peer has hung up (the asker gave up waiting).
bool peer_gone(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

std::string Residency::socket_name(uid_t uid, const std::string& instance) {
    std::string name = "kemo-" + std::to_string(uid);
    if (!instance.empty()) name += "-" + instance;
    return name;
}

Residency::Residency(std::string instance) : name_(socket_name(::geteuid(), instance)) {}

Residency::~Residency() { stop(); }

std::array<uint8_t, Residency::WIRE_BYTES> Residency::encode(const ResidencyAnswer& a) {
    std::array<uint8_t, WIRE_BYTES> w{};
    w[0] = uint8_t(a.es);
    w[1] = uint8_t(a.es >> 8);
    w[2] = uint8_t(a.dx);
    w[3] = uint8_t(a.dx >> 8);
    std::memcpy(w.data() + 4, a.data.data(), a.data.size());
    return w;
}

ResidencyAnswer Residency::decode(const std::array<uint8_t, WIRE_BYTES>& w) {
    ResidencyAnswer a;
    a.es = uint16_t(w[0] | (w[1] << 8));
    a.dx = uint16_t(w[2] | (w[3] << 8));
    std::memcpy(a.data.data(), w.data() + 4, a.data.size());
    return a;
}

Residency::Asked Residency::ask(ResidencyAnswer& answer) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Asked::Unusable;
    sockaddr_un addr;
    const socklen_t len = make_address(name_, addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
        const int err = errno;
        ::close(fd);
        return err == ECONNREFUSED || err == ENOENT ? Asked::Nobody : Asked::Unusable;
    }
    if (!same_user(fd)) {
        ::close(fd);
        return Asked::Unusable;
    }
    std::array<uint8_t, WIRE_BYTES> wire{};
    const uint8_t q = QUESTION;
    const Clock::time_point deadline = Clock::now() + PATIENCE;
    const bool got = write_all(fd, &q, 1) && read_all(fd, wire.data(), wire.size(), deadline);
    ::close(fd);
    // A holder that hung up is ending; one that never answered is stuck,
    // and waiting for it again would not help.
    if (!got) return Clock::now() < deadline ? Asked::Nobody : Asked::Unusable;
    answer = decode(wire);
    return Asked::Answer;
}

bool Residency::claim() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    const socklen_t len = make_address(name_, addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    return true;
}

std::optional<ResidencyAnswer> Residency::ask_or_claim() {
    if (holds_name()) return std::nullopt;
    for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
        ResidencyAnswer answer;
        switch (ask(answer)) {
            case Asked::Answer: return answer;
            case Asked::Unusable: return std::nullopt;
            case Asked::Nobody: break;
        }
        // Nobody answered: the name is free, or its holder is just ending.
        if (claim()) return std::nullopt;
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    return std::nullopt;
}

void Residency::serve(AnswerSource source) {
    if (!holds_name() || thread_.joinable()) return;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return;
    source_ = std::move(source);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        ::close(stop_fd_);
        stop_fd_ = -1;
    }
}

void Residency::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

void Residency::run() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (same_user(fd)) answer_one(fd);
        ::close(fd);
    }
}

void Residency::answer_one(int fd) {
    const Clock::time_point deadline = Clock::now() + PATIENCE;
    uint8_t q = 0;
    if (!read_all(fd, &q, 1, deadline) || q != QUESTION) return;
    while (Clock::now() < deadline && !peer_gone(fd)) {
        if (const std::optional<ResidencyAnswer> a = source_()) {
            const std::array<uint8_t, WIRE_BYTES> wire = encode(*a);
            write_all(fd, wire.data(), wire.size());
            return;
        }
        // Not installed yet: ask again shortly, unless told to stop.
        pollfd p{stop_fd_, POLLIN, 0};
        if (::poll(&p, 1, int(RETRY_PAUSE.count())) > 0) return;
    }
}

}  // namespace kemo
