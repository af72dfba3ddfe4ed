// Tells when a name in a directory may have gone: an inotify watch on the
// directory for names removed or moved away (and for the directory itself
// going), so that a thread that keeps its files in place sleeps until
// something happens instead of looking twice a second.
#pragma once

#include <chrono>
#include <string>

namespace kemo {

class NameWatch {
public:
    // The directory by path (a /proc/self/fd/N path works too).
    explicit NameWatch(const std::string& dir);
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // The descriptor to poll for input, or -1 when the kernel gave no watch.
    int fd() const { return fd_; }
    // Reads what the watch has; true when a name went (or the watch itself
    // was lost, which counts as the same), so the caller looks now.
    bool take();
    // How often to look anyway: rarely with a watch (a safety net), twice a
    // second without one.
    std::chrono::milliseconds period() const;

private:
    int fd_ = -1;
};

}  // namespace kemo
