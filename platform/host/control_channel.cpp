/*
 * Answers one-line requests over a Unix stream socket, and asks them from the client's side. One
 * thread polls the listener and the connections whose line is still incoming, and passes each
 * complete request with its descriptor through a queue under work_mutex_ to a worker, which calls
 * the handler, sends the answer and closes the connection. That close is what tells the asking
 * side that the answer is complete. Opening stops what ran before, and stopping ends the polling
 * thread before the workers, since that thread is the one that queues jobs and starts workers.
 */
#include "platform/host/control_channel.h"

#include <sys/prctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/host/name_watch.h"

namespace kemo {

namespace {

constexpr size_t REQUEST_MAX = 256;
constexpr size_t READING_MAX = 256;  // connections whose line is still awaited
constexpr std::chrono::milliseconds NAME_CHECK{500};

// The path must fit with its terminating null: where sun_path has 108 bytes, 107 characters pass
// and 108 are refused, as a shortened path would name another socket.
bool make_address(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The kernel supplies the peer's credentials, so the client cannot choose them; if they cannot be
// had, the peer counts as another user.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

// Waits for fd to be ready for events until the deadline; false on timeout.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew each round, so that interrupted polls do not lengthen the wait. The cast
        // cuts fractions: 0.9 ms left counts as a timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, int(left));
        // An error or hang-up also ends the wait with true; the caller's next read or send then
        // reports it.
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
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return Status::failure(DOS_ACCESS_DENIED);
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return Status::failure(DOS_TOO_MANY_OPEN_FILES);
    }
    // Set before the thread starts, because run reads them without a lock.
    listen_fd_ = fd;
    path_ = path;
    handler_ = std::move(handler);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // With no thread to join, this only closes both descriptors, removes the name and resets
        // the fields.
        stop();
        return Status::failure(DOS_GENERAL_FAILURE);
    }
    return Status::success();
}

// May be called when nothing is open, and again after a stop. It must not be called from the
// handler, whose worker would then have to join itself.
void ControlChannel::stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // The loop never reads the eventfd, so it stays readable and the stop is noticed even if
        // the loop was busy when it was written.
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    {
        std::lock_guard<std::mutex> lock(work_mutex_);
        // Set under the lock, so that a worker which has just found nothing to do cannot miss the
        // wake-up before it sleeps.
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& w : workers_) w.join();
    workers_.clear();
    // Requests still queued get no answer; their clients see the connection close.
    for (const Job& j : work_) ::close(j.fd);
    work_.clear();
    stopping_ = false;
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
        listen_fd_ = -1;
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    stop_fd_ = -1;
}

// Connections are read side by side, each with its own deadline; a
// complete request goes to a worker, so that a long answer (a reload waits
// for the idle pass) holds up nobody but its own client. When no
// descriptor is left for a connection, accepting pauses instead of
// spinning on the listener.
void ControlChannel::run() {
    ::prctl(PR_SET_NAME, "kemo-control", 0UL, 0UL, 0UL);
    using Clock = std::chrono::steady_clock;
    struct Reading {
        int fd;
        Clock::time_point until;
        std::string request;
    };
    std::vector<Reading> reading;
    Clock::time_point accept_again{};
    // Woken when a name in the socket's directory goes, and looking anyway
    // now and then (twice a second where the kernel gives no watch).
    const size_t slash = path_.rfind('/');
    // The directory to watch: "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
    NameWatch watch(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path_.substr(0, slash));
    const auto check_every = watch.fd() >= 0 ? watch.period() : NAME_CHECK;
    Clock::time_point check_name = Clock::now() + check_every;
    bool name_gone = false;
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (name_gone || now >= check_name) {
            rebind_if_removed();
            check_name = now + check_every;
            name_gone = false;
        }
        const bool accepting = now >= accept_again;
        // poll skips negative descriptors and clears their revents, so a paused listener or an
        // absent watch keeps its place, and connection i is always at 3 + i.
        std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        Clock::time_point wake = std::min(check_name, accepting ? Clock::time_point::max() : accept_again);
        for (const Reading& r : reading) {
            fds.push_back({r.fd, POLLIN, 0});
            wake = std::min(wake, r.until);
        }
        int timeout = -1;
        // The extra millisecond rounds up: with 0.4 ms left the timeout is 1, where 0 would make
        // the loop spin until the deadline.
        if (wake != Clock::time_point::max())
            timeout = int(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count() + 1));
        if (::poll(fds.data(), nfds_t(fds.size()), timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if ((fds[2].revents & POLLIN) && watch.take()) name_gone = true;
        // What came on the connections being read.
        for (size_t i = 0; i < reading.size(); ++i) {
            Reading& r = reading[i];
            if (!fds[3 + i].revents) continue;
            char buf[REQUEST_MAX];
            const ssize_t n = ::read(r.fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                // Only marked as expired here; erasing at once would shift the later connections
                // away from their entries in fds.
                r.until = Clock::time_point::min();  // gone before its line
                continue;
            }
            r.request.append(buf, size_t(n));
            const size_t nl = r.request.find('\n');
            if (nl != std::string::npos) {
                // What follows the newline is dropped: a connection carries one request.
                r.request.resize(nl);
                hand_over(r.fd, r.request);
                // The descriptor now belongs to the queue, so the sweep below must drop this entry
                // without closing it.
                r.fd = -1;
            } else if (r.request.size() >= REQUEST_MAX) {
                r.until = Clock::time_point::min();
            }
        }
        const Clock::time_point after = Clock::now();
        std::erase_if(reading, [after](const Reading& r) {
            if (r.fd < 0) return true;
            if (r.until > after) return false;
            ::close(r.fd);
            return true;
        });
        if (!accepting || !(fds[1].revents & POLLIN)) continue;
        // Takes all that is pending, until the non-blocking listener has no more or accept fails.
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    accept_again = Clock::now() + std::chrono::milliseconds(100);
                break;
            }
            if (!same_user(fd) || reading.size() >= READING_MAX) {
                ::close(fd);
                continue;
            }
            reading.push_back({fd, Clock::now() + PATIENCE, {}});
        }
    }
}

// The socket's name removed (tmp cleaners, logind at logout): bound
// again, so that "kemo status" still finds the copy.
void ControlChannel::rebind_if_removed() {
    struct stat st{};
    // Only a missing name leads to a new socket; whatever else now stands at the path is left
    // alone.
    if (::lstat(path_.c_str(), &st) == 0 || errno != ENOENT) return;
    sockaddr_un addr;
    if (!make_address(path_, addr)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        ::close(fd);
        return;
    }
    ::close(listen_fd_);
    // Replaced only once the new socket listens; until then a failure keeps the old one, and the
    // next check tries again. No lock is needed, as stop touches the descriptor only after joining
    // this thread.
    listen_fd_ = fd;
}

// Takes over the descriptor: a full queue closes it unanswered, otherwise the worker closes it.
void ControlChannel::hand_over(int fd, const std::string& request) {
    {
        std::lock_guard<std::mutex> lock(work_mutex_);
        if (work_.size() >= QUEUE_MAX) {
            ::close(fd);
            return;
        }
        work_.push_back({fd, request});
        // Workers are started on demand and kept until stop; another is added only when none is
        // idle and fewer than WORKERS exist.
        if (workers_.size() < WORKERS && idle_workers_ == 0) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // The workers there take it.
            }
        }
    }
    work_ready_.notify_one();
}

void ControlChannel::work() {
    ::prctl(PR_SET_NAME, "kemo-control-w", 0UL, 0UL, 0UL);
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(work_mutex_);
            ++idle_workers_;
            work_ready_.wait(lock, [this] { return stopping_ || !work_.empty(); });
            --idle_workers_;
            // Stopping comes before queued work, which is left for stop to close.
            if (stopping_) return;
            job = std::move(work_.front());
            work_.pop_front();
        }
        // Outside the lock, so that others can queue and take jobs meanwhile; the handler may
        // therefore run in several workers at once.
        answer(job.fd, job.request);
        ::close(job.fd);
    }
}

void ControlChannel::answer(int fd, const std::string& request) {
    const std::string answer = handler_(request);
    // Counted from when the handler is done, and for the whole answer rather than each piece, so a
    // client that reads slowly cannot hold the worker for long.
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

// Returns nothing when no connection can be made, and an empty string when a listener is there but
// gives no answer in time. The one deadline covers connecting, sending and reading.
std::optional<std::string> ControlChannel::ask(const std::string& path, const std::string& request,
                                               std::chrono::milliseconds patience) {
    sockaddr_un addr;
    if (!make_address(path, addr)) return std::nullopt;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // A listener whose queue is full is there but does not take the call:
    // asked again until the deadline, then it does not answer (an empty
    // answer), which is not the same as nobody listening.
    while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            ::close(fd);
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string line = request + "\n";
    // The request must go out in one send; a partial one counts as no answer.
    if (!wait_ready(fd, POLLOUT, deadline) ||
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        ::close(fd);
        return std::string();
    }
    std::string answer;
    char buf[4096];
    for (;;) {
        // The answer has no length or end mark, so reading goes on until the other side closes; at
        // the deadline, what has come so far is returned.
        if (!wait_ready(fd, POLLIN, deadline)) break;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        answer.append(buf, size_t(n));
    }
    ::close(fd);
    return answer;
}

}  // namespace kemo
