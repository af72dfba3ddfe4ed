// One running copy per user: the residency query of the host.
//
// On a PC a starting copy asks the system-services interrupt whether a copy
// is installed, and the installed one answers from its own handler. Two
// copies on Linux are two processes. What says "a copy is installed" is an
// exclusive lock (flock) on a file in a directory only this user can
// reach; the socket beside it only carries the question to the copy that
// holds the lock.
//
// - The directory: $XDG_RUNTIME_DIR, else "kemo-<uid>" in $TMPDIR (or
//   /tmp), which is made (mode 0700) when missing. It must be a real
//   directory (not a symbolic link), owned by this user, with no access
//   for group or others; anything else is refused with a line that says
//   why. Another user can therefore neither take the lock nor reach the
//   socket.
// - The files: "kemo.lock" and "kemo.sock", or "kemo-<instance>.lock" and
//   "kemo-<instance>.sock" for a named instance (and the registry of what
//   the copy started, "<stem>.procs") (the setting
//   KEMO_INSTANCE; tests use their own so they never meet a real copy).
// - The lock is taken without waiting and held for the copy's whole life;
//   the kernel lets it go when the copy dies, whatever the way. The lock
//   file holds the holder's pid, for the messages only. A clean end
//   removes both files (the lock last, while still held); a taker checks
//   that the file it locked is still the one in the directory.
// - The copy that takes the lock binds the socket (removing a dead copy's)
//   and from then on answers every connection at once with what its own
//   residency query gives: the data-area segment (ES), the check value
//   (DX) and the 14 bytes at ES:0000 (signature and version). It does not
//   wait for the asker to speak, so a client that connects and stays
//   silent delays nobody. A connection that comes before the copy has
//   installed its handlers waits for them, at most PATIENCE.
// - The holder looks twice a second whether its lock file and socket are
//   still there (logind at logout and tmp cleaners remove them): a removed
//   lock file is made again and locked (made under a name of its own and
//   linked into place, so an existing one is never replaced), a removed
//   socket is bound again.
// - A starting copy that finds the lock held asks over the socket until an
//   answer comes, the lock comes free (the holder ended: it takes it), or
//   PATIENCE has passed: then it is refused, and no second copy starts.
//
// The wire: the asker connects and reads ES and DX (16 bits each, low byte
// first) and the 14 bytes; it sends nothing.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace kemo {

struct ResidencyAnswer {
    static constexpr size_t DATA_BYTES = 14;
    uint16_t es = 0;
    uint16_t dx = 0;
    std::array<uint8_t, DATA_BYTES> data{};
};

// The directory of the lock and the socket.
struct RuntimeDir {
    std::string path;
    bool ours_to_make = false;  // kemo's own directory in the temporary directory
};

class Residency {
public:
    static constexpr size_t WIRE_BYTES = 4 + ResidencyAnswer::DATA_BYTES;
    // How long an asker waits for an installed copy's answer, and how long
    // an answerer keeps a connection waiting for its own copy to install.
    static constexpr std::chrono::milliseconds PATIENCE{5000};

    // The name of an instance's files without the extension: "kemo", or
    // "kemo-<instance>"; bytes other than letters, digits, '.', '_' and '-'
    // are written as %XX, so a name never leaves the directory.
    static std::string file_stem(const std::string& instance);
    // The directory from the values of XDG_RUNTIME_DIR and TMPDIR (null or
    // empty when unset; relative paths are not used).
    static RuntimeDir runtime_dir(const char* xdg_runtime_dir, const char* tmpdir, uid_t uid);
    static RuntimeDir runtime_dir_from_environment();

    // Outside tests the directory comes from the environment.
    explicit Residency(std::string instance, std::optional<RuntimeDir> dir = std::nullopt);
    ~Residency();
    Residency(const Residency&) = delete;
    Residency& operator=(const Residency&) = delete;

    struct Outcome {
        std::optional<ResidencyAnswer> answer;  // an installed copy answered
        std::string refusal;                    // neither answered nor claimed: why, as one line
    };
    // Takes the lock, or asks the copy that holds it. Exactly one of: an
    // answer; the lock taken (holds_lock(), refusal empty); a refusal.
    Outcome ask_or_claim();
    bool holds_lock() const { return lock_fd_ >= 0; }
    const std::string& lock_path() const { return lock_path_; }
    // The registry of what this instance started ("<stem>.procs" beside
    // the lock: process_registry.h); its to use while it holds the lock.
    std::string registry_path() const { return dir_.path + "/" + stem_ + ".procs"; }
    // Where the copy that holds the lock takes requests from its user's
    // other terminals ("<stem>.ctl": control_channel.h).
    std::string control_path() const { return dir_.path + "/" + stem_ + ".ctl"; }
    // The same for an instance, found without taking anything: for "kemo
    // status" and "kemo reload".
    static std::string control_path_of(const std::string& instance) {
        return runtime_dir_from_environment().path + "/" + file_stem(instance) + ".ctl";
    }
    const std::string& socket_path() const { return socket_path_; }

    // Answers connections on a thread of its own once the lock is held.
    // The callback gives the answer, or nothing while there is none yet.
    using AnswerSource = std::function<std::optional<ResidencyAnswer>()>;
    void serve(AnswerSource source);
    // Stops answering, removes the files and gives the lock up.
    void stop();

    static std::array<uint8_t, WIRE_BYTES> encode(const ResidencyAnswer& a);
    static ResidencyAnswer decode(const std::array<uint8_t, WIRE_BYTES>& wire);

private:
    enum class Locked { Taken, Held, Failed };
    bool open_dir(std::string& why);
    Locked try_lock(std::string& why);
    bool listen_socket(std::string& why);
    // Whether name in the directory is the file open as fd.
    bool same_file(const std::string& name, int fd) const;
    // The holder takes its lock file and socket back when they were removed.
    void keep_claim();
    bool ask(ResidencyAnswer& answer, std::chrono::steady_clock::time_point deadline);
    std::string holder_pid() const;
    void close_all();
    void run();

    const std::string stem_;
    const RuntimeDir dir_;
    const std::string lock_path_;
    const std::string socket_path_;
    int dir_fd_ = -1;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    pid_t owner_ = 0;  // the process that took the lock (a forked child is not it)
    AnswerSource source_;
    std::thread thread_;
};

}  // namespace kemo
