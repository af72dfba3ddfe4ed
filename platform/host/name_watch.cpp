/*
 * Keeps a nonblocking inotify watch on one directory and empties its queue on demand, reducing
 * whatever was read to a single answer: look again or not.
 */
#include "platform/host/name_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace kemo {

namespace {

constexpr uint32_t GONE = IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

NameWatch::NameWatch(const std::string& dir) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, dir.c_str(), GONE | IN_ONLYDIR) < 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

NameWatch::~NameWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool NameWatch::take() {
    if (fd_ < 0) return false;
    bool gone = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Without blocking, read fails with EAGAIN once the queue is empty, which ends the loop.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // IN_IGNORED and IN_Q_OVERFLOW come unasked, when the watch is dropped or events were
            // lost, so a removal may have gone unseen.
            if (e->mask & (GONE | IN_IGNORED | IN_Q_OVERFLOW)) gone = true;
            at += ssize_t(sizeof(inotify_event) + e->len);
        }
    }
    return gone;
}

std::chrono::milliseconds NameWatch::period() const {
    return fd_ >= 0 ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(500);
}

}  // namespace kemo
