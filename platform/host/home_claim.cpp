/*
 * Opens the home directory once, judges owner and mode through that descriptor, then locks the
 * same descriptor, which stays open as the claim until destruction.
 */
#include "platform/host/home_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kemo {

namespace {

std::string refused(const std::string& home, const std::string& why) {
    return "kemo: the home directory " + home + " cannot be used: " + why;
}

}  // namespace

HomeClaim::~HomeClaim() {
    if (fd_ >= 0) ::close(fd_);
}

std::string HomeClaim::claim(const std::string& home) {
    // A claim already held answers success without looking at home again.
    if (fd_ >= 0) return {};
    // A flock lasts while any copy of its descriptor is open, so without O_CLOEXEC a started
    // program could keep the claim after this copy ends.
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return refused(home, std::strerror(errno));
    struct stat st{};
    std::string why;
    if (::fstat(fd, &st) != 0) {
        why = refused(home, std::strerror(errno));
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        why = refused(home, "it belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
                                std::to_string(::geteuid()) + ")");
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        // Mode 0775 has the group write bit, so it is refused and shown as 0775.
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        why = refused(home, std::string("its mode is ") + mode + "; only its owner may write to it");
    } else {
        int r;
        // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
        do r = ::flock(fd, LOCK_EX | LOCK_NB);
        while (r != 0 && errno == EINTR);
        if (r == 0 || (errno != EWOULDBLOCK && errno != EAGAIN)) {
            // A file system without locks on directories: the check above
            // still holds, the claim cannot be made.
            fd_ = fd;
            return {};
        }
        why = "kemo: another copy of kemo runs in the home directory " + home + " (one copy per directory)";
    }
    ::close(fd);
    return why;
}

}  // namespace kemo
