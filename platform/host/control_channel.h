// The conversation with a running copy from another terminal of its user
// ("kemo status", "kemo reload"). A Unix socket "<stem>.ctl" in the copy's
// private runtime directory, beside its lock (residency.h), so only its
// user reaches it; peers are checked with SO_PEERCRED as well. A client
// sends one request line and reads the answer until the copy closes the
// connection. The copy reads its clients side by side on a thread of its
// own, each with a deadline: a client that has not sent its line within a
// second is dropped, and silent clients delay nobody. Requests are answered
// on a few worker threads, so a slow answer (a reload) holds up only its
// own client. A socket whose name is removed is bound again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // listens at path; an empty answer when one listens but gives none
    // within patience (it does not answer, which is not "none runs").
    static std::optional<std::string> ask(const std::string& path, const std::string& request,
                                          std::chrono::milliseconds patience);

private:
    static constexpr size_t WORKERS = 4;
    static constexpr size_t QUEUE_MAX = 64;
    struct Job {
        int fd = -1;
        std::string request;
    };
    void run();
    void hand_over(int fd, const std::string& request);
    void rebind_if_removed();
    void work();
    void answer(int fd, const std::string& request);

    std::string path_;
    Handler handler_;
    int listen_fd_ = -1, stop_fd_ = -1;
    std::thread thread_;
    std::mutex work_mutex_;
    std::condition_variable work_ready_;
    std::deque<Job> work_;              // guarded by work_mutex_
    std::vector<std::thread> workers_;  // guarded by work_mutex_
    size_t idle_workers_ = 0;           // guarded by work_mutex_
    bool stopping_ = false;             // guarded by work_mutex_
};

}  // namespace kemo
