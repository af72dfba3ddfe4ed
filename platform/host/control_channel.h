// The conversation with a running copy from another terminal of its user
// ("kemo status", "kemo reload"). A Unix socket "<stem>.ctl" in the copy's
// private runtime directory, beside its lock (residency.h), so only its
// user reaches it; peers are checked with SO_PEERCRED as well. A client
// sends one request line and reads the answer until the copy closes the
// connection. The copy serves on a thread of its own; a client that has not
// sent its line within a second is dropped, so a silent one delays the
// others for a second at most.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/types.h"

namespace kemo {

class ControlChannel {
public:
    using Handler = std::function<std::string(const std::string& request)>;
    static constexpr std::chrono::milliseconds PATIENCE{1000};

    ControlChannel() = default;
    ~ControlChannel() { stop(); }
    ControlChannel(const ControlChannel&) = delete;
    ControlChannel& operator=(const ControlChannel&) = delete;

    // Binds path (replacing a dead copy's socket) and serves requests with
    // the handler until stop().
    Status open(const std::string& path, Handler handler);
    void stop();

    // The client's side: the answer to one request; nothing when no copy
    // listens at path.
    static std::optional<std::string> ask(const std::string& path, const std::string& request,
                                          std::chrono::milliseconds patience);

private:
    void run();
    void serve(int fd);

    std::string path_;
    Handler handler_;
    int listen_fd_ = -1, stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace kemo
