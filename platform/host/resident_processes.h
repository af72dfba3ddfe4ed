// Resident programs on the host: a program that ends while processes it
// started stay alive has gone resident, and those processes are what its
// prefix stands for. They are recorded by prefix segment and ended when the
// prefix's block is released (SIGTERM, then SIGKILL after a short grace).
// Each is known by its number and its start time, so a process that ended
// by itself (and whose number may have been reused since) is never
// signalled: it is dropped. No descriptor is held for a recorded process
// (a job may leave thousands); one is opened only to signal it, and a
// process that cannot be looked at for want of descriptors is never taken
// for ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/types.h"

namespace kemo {

class ResidentPrograms {
public:
    static constexpr std::chrono::milliseconds GRACE{200};

    ResidentPrograms() = default;
    ~ResidentPrograms();
    ResidentPrograms(const ResidentPrograms&) = delete;
    ResidentPrograms& operator=(const ResidentPrograms&) = delete;

    void record(uint16_t psp, pid_t pid);
    bool has(uint16_t psp) const;
    // Every process recorded for a prefix, ended or not.
    std::vector<pid_t> pids(uint16_t psp) const;
    std::vector<uint16_t> prefixes() const;
    bool recorded(pid_t pid) const;
    // The prefix a process of this session belongs to (0: none): a resident
    // program's processes keep its session.
    uint16_t prefix_of_session(pid_t sid) const;
    // The recorded processes of a prefix that still run.
    std::vector<pid_t> running(uint16_t psp) const;
    // Whether a recorded prefix has nothing left: none of its recorded
    // processes runs and none of the given processes (the executive's
    // children, where orphans of its processes end up) is in one of their
    // sessions. False for a prefix that is not recorded.
    bool ended(uint16_t psp, const std::vector<pid_t>& others) const;

    // Ends the processes of a prefix and everything they started. Fails with
    // 5 when one of them cannot be ended; those stay recorded.
    Status end(uint16_t psp, std::chrono::milliseconds grace = GRACE);
    // Ends the processes of every recorded prefix.
    void end_all();

private:
    struct Process {
        pid_t pid = 0;
        unsigned long long start = 0;  // 0: not known yet
        pid_t session = 0;
    };
    // Whether it still runs (and is the process that was recorded); fills
    // in a start time that could not be read before.
    static bool alive(Process& p);
    std::map<uint16_t, std::vector<Process>> by_prefix_;
};

// Sends a signal through a pidfd; true when sent or the process is gone.
bool signal_pidfd(int pidfd, int sig);
// A pidfd for a process, -1 when it is gone.
int open_pidfd(pid_t pid);
bool pidfd_ended(int pidfd);
// Ends the processes: SIGTERM and SIGCONT, then SIGKILL to those still
// there after grace. Returns those that survived that too. Each is
// signalled through a pidfd opened for the signal, after checking that it
// is still the process with start time starts[i] (0: any).
std::vector<pid_t> end_processes(const std::vector<pid_t>& pids, const std::vector<unsigned long long>& starts,
                                 std::chrono::milliseconds grace);
// The same for processes found just now: their start times are read first
// (those gone meanwhile are left out). Returns how many were still there.
size_t end_processes_found_now(const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

}  // namespace kemo
