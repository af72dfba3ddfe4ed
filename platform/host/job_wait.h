// The state of one program run by the host backend, shared by
// host_backend.cpp (starting it) and job_wait.cpp (waiting for it
// and supervising it).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/host/host_backend.h"
#include "platform/host/syscall_catcher.h"

namespace kemo {

struct HostBackend::Launch {
    uint16_t psp = 0;      // the program's prefix
    uint16_t env_seg = 0;  // its environment block
    pid_t root = 0;        // the process that was started
    int pty_master = -1;
    bool pty_hung_up = false;  // every process has let go of the terminal
    // The terminal modes the pty started with: a program the executive
    // ends inside the launch (the command a shell runs) leaves them to its
    // parent as they were, as a shell keeps them for a program a signal
    // ended.
    termios start_modes{};
    bool start_modes_known = false;
    int clock_calls = -1;  // readable while a clock call of it waits (ClockGuard)
    bool root_ended = false;
    int root_status = 0;
    // The program's prefix ended in DOS already (its request was replaced by
    // a terminate): its further requests are not raised again.
    bool dos_ended = false;

    // Seeks the next request of the innermost programs (an attention).
    std::unique_ptr<SyscallCatcher> attention;
    // An attention came while the last seeker was still letting go.
    bool attention_wanted = false;
    bool prompt_wanted = false;  // the attention is the break prompt's
    // Bring single processes to their next call, whose verdict is known.
    std::vector<std::unique_ptr<SyscallCatcher>> enders;
    // Thread -> the code its next call is replaced with.
    std::map<pid_t, uint8_t> verdicts;

    // The whole process tree is being ended (the executive's end, or its
    // run time used up when that ends the whole job): SIGTERM went out, and
    // from kill_at on whatever is left gets SIGKILL.
    bool ending = false;
    std::chrono::steady_clock::time_point kill_at;
    // The return code the program ends with, whatever its processes' end.
    std::optional<uint8_t> forced_code;
    // "kemo stop" ended it (with forced_code STOPPED_CODE).
    bool stopped = false;
    // The code DOS ended the program's own prefix with (dos_ended).
    uint8_t dos_code = 0;

    // When the run time used up ended a program of the launch at its next
    // request, in seconds from the start (for the record).
    std::optional<double> run_time_up_at;

    // For the record: the job it is (0: none, or a program started inside
    // another one) and when it started.
    uint8_t job = 0;
    std::chrono::steady_clock::time_point started;
};

// A request being raised for a program: whether DOS ended the program in it.
struct HostBackend::Request {
    bool ended = false;
    uint8_t code = 0;
    EndKind kind = EndKind::Normal;
};

}  // namespace kemo
