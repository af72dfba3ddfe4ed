/*
 * Answers one-line requests from other processes of the same user over a Unix socket, and holds
 * the client's side of that exchange. open binds the socket and starts a thread; run waits there
 * for connections or for the eventfd that stop writes to, and serve reads a line, calls the
 * handler on that same thread and sends its answer. Clients are served one after another, and
 * closing the connection marks the end of the answer, which ask reads up to.
 */
#include "platform/host/control_channel.h"

#include <sys/prctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace kemo {

namespace {

constexpr size_t REQUEST_MAX = 256;

bool make_address(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    // The terminating zero has to fit as well: of the 108 bytes on Linux a path may use 107.
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Waits for fd to be ready for events until the deadline; false on timeout.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew in each round, so an interrupted poll does not prolong the wait. A
        // remainder below one millisecond rounds to 0 and counts as a timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

}  // namespace

Status ControlChannel::open(const std::string& path, Handler handler) {
    stop();
    sockaddr_un addr;
    if (!make_address(path, addr)) return Status::failure(DOS_PATH_NOT_FOUND);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Status::failure(DOS_TOO_MANY_OPEN_FILES);
    ::unlink(path.c_str());  // a dead copy's; the caller holds the instance's lock
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return Status::failure(DOS_ACCESS_DENIED);
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return Status::failure(DOS_TOO_MANY_OPEN_FILES);
    }
    // The members are set before the thread starts, since run reads them without a lock.
    listen_fd_ = fd;
    path_ = path;
    handler_ = std::move(handler);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        stop();
        return Status::failure(DOS_GENERAL_FAILURE);
    }
    return Status::success();
}

// May be called repeatedly, but not from the handler: that runs on thread_, which cannot join
// itself. The descriptors are closed after the join, so run does not poll a closed one; a request
// in progress is finished or dropped first.
void ControlChannel::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
        listen_fd_ = -1;
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
}

void ControlChannel::run() {
    ::prctl(PR_SET_NAME, "kemo-control", 0UL, 0UL, 0UL);
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        // The listening socket does not block, so this empties the queue of connections and ends
        // when none is left.
        for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
            if (same_user(fd)) serve(fd);
            ::close(fd);
        }
    }
}

void ControlChannel::serve(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    std::string request;
    char buf[REQUEST_MAX];
    // The size is tested before a read, so 255 bytes without a newline still permit another 256; a
    // newline among those counts.
    while (request.find('\n') == std::string::npos && request.size() < REQUEST_MAX) {
        if (!wait_ready(fd, POLLIN, deadline)) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        request.append(buf, size_t(n));
    }
    const size_t nl = request.find('\n');
    if (nl == std::string::npos) return;
    request.resize(nl);
    const std::string answer = handler_(request);
    // A fresh deadline, so the time the handler took is not charged to the client.
    const auto send_until = std::chrono::steady_clock::now() + PATIENCE;
    for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            at += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN) && wait_ready(fd, POLLOUT, send_until)) continue;
        return;
    }
}

std::optional<std::string> ControlChannel::ask(const std::string& path, const std::string& request,
                                               std::chrono::milliseconds patience) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const std::string line = request + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return std::nullopt;
    }
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char buf[4096];
    for (;;) {
        // On a timeout what has arrived so far is returned, perhaps an empty string; std::nullopt
        // stands for a failure before the request was fully sent.
        if (!wait_ready(fd, POLLIN, deadline)) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace kemo
