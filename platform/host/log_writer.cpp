#include "platform/host/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kemo {

LogWriter::LogWriter(std::string dir, std::string name, std::string old_name, size_t limit)
    : dir_(std::move(dir)), path_(dir_ + "/" + name), old_path_(dir_ + "/" + old_name), limit_(limit) {}

LogWriter::~LogWriter() { close_log(); }

void LogWriter::close_log() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool LogWriter::usable(std::string& why) {
    struct stat named{};
    const bool exists = ::lstat(path_.c_str(), &named) == 0;
    if (fd_ >= 0 && exists && named.st_dev == dev_ && named.st_ino == ino_) return true;
    // Moved away, removed or replaced: the name's file from now on.
    close_log();
    if (exists && S_ISLNK(named.st_mode)) {
        why = "KEMO.LOG is a symbolic link, which is never written through";
        return false;
    }
    if (exists && !S_ISREG(named.st_mode)) {
        why = "KEMO.LOG is not a regular file";
        return false;
    }
    // Without blocking, so that a FIFO put there meanwhile cannot hang us;
    // for the owner only, since it holds what failed jobs printed.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? "KEMO.LOG is a symbolic link, which is never written through" : std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        why = "KEMO.LOG is not a regular file";
        return false;
    }
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool LogWriter::write(const std::string& line, const std::string& stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string why;
    auto lost = [&](const std::string& reason) {
        if (losses_.unreported == 0) losses_.since = stamp;
        ++losses_.unreported;
        ++losses_.lines;
        losses_.why = reason;
        return false;
    };
    if (!usable(why)) return lost(why);

    std::string whole;
    if (losses_.unreported)
        whole = stamp + " run log: " + std::to_string(losses_.unreported) +
                (losses_.unreported == 1 ? " line" : " lines") + " not written since " + losses_.since + " (" +
                losses_.why + ")\n";
    whole += line;

    struct stat st{};
    if (::fstat(fd_, &st) != 0) return lost(std::strerror(errno));
    if (size_t(st.st_size) + whole.size() > limit_ && st.st_size > 0) {
        // The name is renamed, never what a link would point at. A rename
        // that fails (KEMO.OLD a directory, say) leaves the log growing
        // rather than losing lines.
        if (::rename(path_.c_str(), old_path_.c_str()) == 0) {
            close_log();
            if (!usable(why)) return lost(why);
            if (::fstat(fd_, &st) != 0) return lost(std::strerror(errno));
        }
    }
    const off_t before = st.st_size;
    size_t done = 0;
    while (done < whole.size()) {
        const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int err = n < 0 ? errno : ENOSPC;
        // Whatever part went out is taken back: a line is there whole or
        // not at all.
        if (done > 0) [[maybe_unused]] const int cut = ::ftruncate(fd_, before);
        return lost(std::strerror(err));
    }
    losses_.unreported = 0;
    losses_.since.clear();
    return true;
}

LogWriter::Losses LogWriter::losses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return losses_;
}

}  // namespace kemo
