#include "platform/host/residency.h"

#include <sys/prctl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/host/name_watch.h"

namespace kemo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto RETRY_PAUSE = std::chrono::milliseconds(20);
constexpr size_t STEM_LIMIT = 64;        // "/proc/self/fd/N/" and ".sock" fit beside it in sun_path
constexpr size_t WAITING_LIMIT = 64;     // connections kept waiting for the copy to install
constexpr int REPLACED_ATTEMPTS = 16;    // lock files removed under the taker's hands
// How often the holder looks whether its lock file and socket are still in
// place (logind at logout and tmp cleaners remove files there).
constexpr auto CLAIM_CHECK = std::chrono::milliseconds(500);

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Not below 0, because poll() takes a negative time as no limit.
    return left > 0 ? int(left) : 0;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

std::string refused_dir(const std::string& path, const std::string& why) {
    return "kemo: the runtime directory " + path + " cannot be used: " + why;
}

// Asks the kernel who is at the other end, so it serves both sides: the asker checks the holder,
// and the holder each asker. A failed query counts as another user.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// The socket is reached through the directory descriptor, so its address
// is short whatever the directory's path, and always in the directory
// that was checked.
socklen_t make_address(int dir_fd, const std::string& name, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    // The length covers the terminating zero: descriptor 5 and "kemo.sock" make a path of 25
    // bytes, so 26 count. It is taken from the uncut path and so relies on the STEM_LIMIT check in
    // ask_or_claim().
    return socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + 1);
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
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Escapes what is not plain as %XX: "a b" gives "kemo-a%20b" and '/' gives %2F, so the name stays
// inside the directory. '%' is escaped too, so different names keep different stems. An empty name
// gives just "kemo".
std::string Residency::file_stem(const std::string& instance) {
    std::string stem = "kemo";
    if (instance.empty()) return stem;
    stem += '-';
    for (const char c : instance) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                           u == '_' || u == '-';
        if (plain) {
            stem += c;
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(u));
            stem += hex;
        }
    }
    return stem;
}

// Relative paths in either variable are passed over. A TMPDIR of "/var/tmp/" and uid 1000 give
// "/var/tmp/kemo-1000"; "/" gives "/kemo-1000" with one slash. Only a directory built this way is
// marked as ours to make.
RuntimeDir Residency::runtime_dir(const char* xdg_runtime_dir, const char* tmpdir, uid_t uid) {
    if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') return RuntimeDir{xdg_runtime_dir, false};
    std::string tmp = tmpdir && tmpdir[0] == '/' ? tmpdir : "/tmp";
    while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
    return RuntimeDir{(tmp == "/" ? "" : tmp) + "/kemo-" + std::to_string(uid), true};
}

RuntimeDir Residency::runtime_dir_from_environment() {
    return runtime_dir(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), ::geteuid());
}

Residency::Residency(std::string instance, std::optional<RuntimeDir> dir)
    : stem_(file_stem(instance)),
      dir_(dir ? *dir : runtime_dir_from_environment()),
      lock_path_(dir_.path + "/" + stem_ + ".lock"),
      socket_path_(dir_.path + "/" + stem_ + ".sock") {}

Residency::~Residency() { stop(); }

// Writes each number low byte first, so an es of 1234h goes out as 34h 12h, then the data from
// offset 4; decode() must mirror this layout.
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

// Opens the directory, making it first when it is kemo's own one, and
// checks on the open descriptor that only this user can reach it.
bool Residency::open_dir(std::string& why) {
    if (dir_fd_ >= 0) return true;
    if (dir_.ours_to_make && ::mkdir(dir_.path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = refused_dir(dir_.path, std::string("it cannot be made: ") + std::strerror(errno));
        return false;
    }
    const int fd = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st{};
        if (::lstat(dir_.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) why = refused_dir(dir_.path, "it is a symbolic link");
        else if (err == ENOENT) why = refused_dir(dir_.path, "it does not exist");
        else if (err == ENOTDIR) why = refused_dir(dir_.path, "it is not a directory");
        else why = refused_dir(dir_.path, std::strerror(err));
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        why = refused_dir(dir_.path, std::strerror(errno));
    } else if (st.st_uid != ::geteuid()) {
        why = refused_dir(dir_.path, "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                                         std::to_string(::geteuid()) + ")");
    } else if ((st.st_mode & 077) != 0) {
        // The group and other bits must all be clear: 0750 leaves 050 and is refused, and the mode
        // is not corrected.
        why = refused_dir(dir_.path, "its mode is " + mode_text(st.st_mode) +
                                         "; only its owner may have access (mode 0700)");
    } else {
        // Stored only after every check, so later openat() and unlinkat() calls work in this very
        // directory even if its path changes.
        dir_fd_ = fd;
        return true;
    }
    ::close(fd);
    return false;
}

Residency::Locked Residency::try_lock(std::string& why) {
    const std::string name = stem_ + ".lock";
    for (int attempt = 0; attempt < REPLACED_ATTEMPTS; ++attempt) {
        // O_CLOEXEC matters for the lock as well: a flock belongs to the open file, so a program
        // started with the descriptor would keep it held.
        const int fd = ::openat(dir_fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            why = "kemo: the lock file " + lock_path_ + " cannot be opened: " + std::strerror(errno);
            return Locked::Failed;
        }
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            why = "kemo: the lock file " + lock_path_ + " is not a plain file of this user";
            return Locked::Failed;
        }
        int r;
        do r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return Locked::Held;
            why = "kemo: the lock file " + lock_path_ + " cannot be locked: " + std::strerror(err);
            return Locked::Failed;
        }
        // The holder removes the file at its end, still holding the lock:
        // a lock on a removed file says nothing.
        struct stat now{};
        // Between the open and the lock the holder may have removed the file and a third copy made
        // a new one; both would then hold a lock. Comparing device and inode with what the name
        // leads to now catches this.
        if (::fstatat(dir_fd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino) {
            ::close(fd);
            continue;
        }
        // The pid is only for the messages of other copies.
        const std::string pid = std::to_string(::getpid()) + "\n";
        [[maybe_unused]] const bool noted =
            ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
        lock_fd_ = fd;
        owner_ = ::getpid();
        return Locked::Taken;
    }
    why = "kemo: the lock file " + lock_path_ + " keeps being replaced";
    return Locked::Failed;
}

bool Residency::listen_socket(std::string& why) {
    const std::string name = stem_ + ".sock";
    // Only the lock holder ever binds or removes it: what is there is a
    // dead copy's.
    if (::unlinkat(dir_fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
        why = "kemo: the socket " + socket_path_ + " cannot be replaced: " + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("kemo: no socket for the other copies: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un addr;
    const socklen_t len = make_address(dir_fd_, name, addr);
    // An asker that comes between bind() and listen() is refused and tries again.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        why = "kemo: the socket " + socket_path_ + " cannot be made: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    listen_fd_ = fd;
    return true;
}

bool Residency::ask(ResidencyAnswer& answer, Clock::time_point deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr;
    const socklen_t len = make_address(dir_fd_, stem_ + ".sock", addr);
    // Refused, missing or full: the holder has not bound it yet, is ending,
    // or is flooded; the caller tries again.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || !same_user(fd)) {
        ::close(fd);
        return false;
    }
    std::array<uint8_t, WIRE_BYTES> wire{};
    // The holder may keep the connection open until it has an answer, so this can wait up to the
    // deadline. A cut-off answer is dropped and leaves the argument as it was.
    const bool got = read_all(fd, wire.data(), wire.size(), deadline);
    ::close(fd);
    if (got) answer = decode(wire);
    return got;
}

std::string Residency::holder_pid() const {
    const int fd = ::openat(dir_fd_, (stem_ + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "";
    char text[16] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string pid;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) pid += text[i];
    return pid;
}

Residency::Outcome Residency::ask_or_claim() {
    Outcome out;
    // An outcome with neither answer nor refusal means that this copy is the resident.
    if (holds_lock()) return out;
    // The stem's own "kemo-" takes 5 of the 64, leaving 59; an escaped character uses three.
    if (stem_.size() > STEM_LIMIT) {
        out.refusal = "kemo: the instance name (KEMO_INSTANCE) is too long: at most " +
                      std::to_string(STEM_LIMIT - 5) + " letters, digits, '.', '_' or '-'";
        return out;
    }
    if (!open_dir(out.refusal)) return out;
    // One deadline covers all rounds. Each round tries the lock again, so when the holder ends
    // meanwhile, this copy can take its place.
    const Clock::time_point deadline = Clock::now() + PATIENCE;
    for (;;) {
        switch (try_lock(out.refusal)) {
            case Locked::Taken:
                if (listen_socket(out.refusal)) return out;
                close_all();  // a copy that cannot answer the others does not run
                return out;
            case Locked::Failed: close_all(); return out;
            case Locked::Held: break;
        }
        ResidencyAnswer answer;
        if (ask(answer, deadline)) {
            out.answer = answer;
            close_all();
            return out;
        }
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(RETRY_PAUSE);
    }
    // Read before close_all(), which closes the directory it needs.
    const std::string pid = holder_pid();
    out.refusal = "kemo: another copy holds " + lock_path_ + (pid.empty() ? "" : " (pid " + pid + ")") +
                  " but does not answer; not starting a second copy";
    close_all();
    return out;
}

bool Residency::same_file(const std::string& name, int fd) const {
    struct stat here{}, mine{};
    return ::fstatat(dir_fd_, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &mine) == 0 &&
           here.st_dev == mine.st_dev && here.st_ino == mine.st_ino;
}

void Residency::keep_claim() {
    const std::string name = stem_ + ".lock";
    if (lock_fd_ >= 0 && !same_file(name, lock_fd_)) {
        // The lock file was removed (or replaced): a lock on a file nobody
        // can find keeps nobody out. A new file is made and locked under a
        // name of its own, then linked in place, which fails when another
        // has put a file there meanwhile.
        const std::string spare = name + "." + std::to_string(::getpid());
        const int fd = ::openat(dir_fd_, spare.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const std::string pid = std::to_string(::getpid()) + "\n";
            const bool ready = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                               ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
            if (ready && ::linkat(dir_fd_, spare.c_str(), dir_fd_, name.c_str(), 0) == 0) {
                const int old = lock_fd_;
                lock_fd_ = fd;
                ::close(old);
            } else {
                ::close(fd);
            }
            ::unlinkat(dir_fd_, spare.c_str(), 0);
        }
        // A file put there by another: ours if nobody holds it.
        if (!same_file(name, lock_fd_)) {
            const int other = ::openat(dir_fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            struct stat st{};
            if (other >= 0 && ::fstat(other, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                ::flock(other, LOCK_EX | LOCK_NB) == 0) {
                const std::string pid = std::to_string(::getpid()) + "\n";
                [[maybe_unused]] const bool noted =
                    ::ftruncate(other, 0) == 0 && ::pwrite(other, pid.data(), pid.size(), 0) == ssize_t(pid.size());
                const int old = lock_fd_;
                lock_fd_ = other;
                ::close(old);
            } else if (other >= 0) {
                ::close(other);
            }
        }
    }
    // The socket's name removed: bound again, so that a starting copy still
    // gets its answer.
    struct stat st{};
    const std::string sock = stem_ + ".sock";
    if (listen_fd_ >= 0 && ::fstatat(dir_fd_, sock.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        const int old = listen_fd_;
        listen_fd_ = -1;
        std::string why;
        if (listen_socket(why)) ::close(old);
        else listen_fd_ = old;
    }
}

void Residency::serve(AnswerSource source) {
    // Needs a successful claim, and a second call while the thread runs does nothing.
    if (listen_fd_ < 0 || thread_.joinable()) return;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return;
    source_ = std::move(source);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        close_fd(stop_fd_);
    }
}

void Residency::stop() {
    if (thread_.joinable()) {
        // run() never reads the counter, so the wake-up holds even if the thread is not in poll()
        // yet.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
        // The thread still uses the descriptors closed below. The source must not call stop(), as
        // the thread would then join itself.
        thread_.join();
    }
    close_fd(stop_fd_);
    close_all();
}

void Residency::close_all() {
    close_fd(listen_fd_);
    // A forked child has the descriptors but is not the copy: it leaves
    // the files alone.
    if (lock_fd_ >= 0 && owner_ == ::getpid()) {
        ::unlinkat(dir_fd_, (stem_ + ".sock").c_str(), 0);
        ::unlinkat(dir_fd_, (stem_ + ".lock").c_str(), 0);
    }
    // Released only after the files are gone: once the lock is free, a new holder may have its own
    // under the same names. In a forked child this close leaves the parent's lock in force.
    close_fd(lock_fd_);
    close_fd(dir_fd_);
}

// Every connection is answered as soon as there is an answer, without
// reading anything from it; connections that come before it wait (at most
// PATIENCE, and at most WAITING_LIMIT of them).
void Residency::run() {
    ::prctl(PR_SET_NAME, "kemo-residency", 0UL, 0UL, 0UL);
    struct Waiting {
        int fd;
        Clock::time_point until;
    };
    std::vector<Waiting> waiting;
    // Woken when a name in the directory goes, and looking anyway now and
    // then (twice a second where the kernel gives no watch).
    NameWatch watch("/proc/self/fd/" + std::to_string(dir_fd_));
    const auto check_every = watch.fd() >= 0 ? watch.period() : CLAIM_CHECK;
    Clock::time_point next_check = Clock::now() + check_every;
    for (;;) {
        pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {watch.fd(), POLLIN, 0}};
        const int timeout =
            waiting.empty() ? std::max(1, remaining_ms(next_check) + 1) : int(RETRY_PAUSE.count());
        if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
        const bool gone = (fds[2].revents & POLLIN) && watch.take();
        if (gone || Clock::now() >= next_check) {
            keep_claim();
            next_check = Clock::now() + check_every;
        }
        if (fds[0].revents & POLLIN) {
            for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
                if (same_user(fd) && waiting.size() < WAITING_LIMIT) waiting.push_back({fd, Clock::now() + PATIENCE});
                else ::close(fd);
            }
        }
        if (waiting.empty()) continue;
        if (const std::optional<ResidencyAnswer> a = source_()) {
            const std::array<uint8_t, WIRE_BYTES> wire = encode(*a);
            // The answer is far smaller than a socket's buffer: it goes
            // whole or the asker is gone.
            for (const Waiting& w : waiting) {
                [[maybe_unused]] const ssize_t n = ::send(w.fd, wire.data(), wire.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::close(w.fd);
            }
            waiting.clear();
            continue;
        }
        const Clock::time_point now = Clock::now();
        std::erase_if(waiting, [now](const Waiting& w) {
            if (w.until > now) return false;
            ::close(w.fd);
            return true;
        });
    }
    for (const Waiting& w : waiting) ::close(w.fd);
}

}  // namespace kemo
