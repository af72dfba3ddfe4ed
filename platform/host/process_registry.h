// What the executive started, kept on disk, so that nothing it started
// outlives it for long, whatever way it ends.
//
// - The registry is a file of lines "pid start-time" (the start time in
//   clock ticks since boot, field 22 of /proc/PID/stat): every program it
//   starts (the leader of the program's session) and every process it
//   records as resident, while it runs; an entry goes once its process has
//   ended and left nothing behind. A pid alone could have been reused by an
//   unrelated process; with its start time it cannot.
// - end_recorded() ends what a file names: each recorded process that still
//   runs with its start time, everything below it and everything in the
//   session it leads, and every process still in the session a recorded
//   process that has ended led (a session's number is not reused while a
//   member lives; that rule only right after the copy's end). SIGTERM and
//   SIGCONT, then SIGKILL after the grace. It never touches the calling
//   process, its ancestors or its session.
// - The warden: a small process, started before the executive becomes a
//   child subreaper and detached from it (its own session, no terminal,
//   the end signals ignored), that waits for the executive's end on a
//   pipe and then runs end_recorded() on the registry. An orderly end has
//   emptied the registry first; after a SIGKILL the warden ends what the
//   dead copy left at once. Should the warden die too, the next start of
//   the same instance ends it (HostPc, once it holds the instance's lock).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace kemo {

// The start time of a process, 0 when it is gone.
uint64_t process_start_time(pid_t pid);

class ProcessRegistry {
public:
    static constexpr std::chrono::milliseconds GRACE{1000};

    ProcessRegistry() = default;
    ~ProcessRegistry();
    ProcessRegistry(const ProcessRegistry&) = delete;
    ProcessRegistry& operator=(const ProcessRegistry&) = delete;

    // Ends what the file names and empties it; a missing file names
    // nothing. Returns how many processes were signalled. just_ended: the
    // copy that wrote it has only now ended (the warden, a fatal signal), so
    // what is left of the sessions of its ended leaders is its own too; a
    // later start leaves those alone, as their numbers may be another's by
    // then (pids come round).
    static int end_recorded(const std::string& path, std::chrono::milliseconds grace = GRACE,
                            bool just_ended = false);

    // Starts a new registry at path (emptied). Adding to a registry that
    // could not be opened does nothing.
    Status open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // One line, one write.
    void add(pid_t pid);
    // The process has ended (or is no longer the executive's): the file is
    // rewritten without it, so that it never names a number that may since
    // belong to somebody else.
    void remove(pid_t pid);
    // Everything recorded has ended: the registry is removed.
    void clear();

private:
    void rewrite();

    std::string path_;
    int fd_ = -1;
    std::vector<std::pair<pid_t, uint64_t>> live_;  // what the file names
};

// Starts the warden (see above) and tells it the registry's path. Call it
// before the process becomes a child subreaper and before any thread
// starts. Returns false when no warden could be started.
bool start_warden();
// The registry the warden ends when the executive is gone.
void tell_warden(const std::string& registry_path);

}  // namespace kemo
