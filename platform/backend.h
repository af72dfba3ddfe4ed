// What a backend supplies to the modelled PC: a clock and the running of
// loaded programs. Everything else of DOS and the BIOS is shared code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace kemo {

class Pc;

// Local wall-clock time, in microseconds since 1 January 1980 00:00:00.
using LocalMicros = int64_t;

// What DOS function 4Bh hands to the backend once it has checked the path
// and built the child's environment block and program prefix.
struct ProgramStart {
    std::string dos_path;   // the path as the caller gave it
    std::string host_path;  // the real file it names
    uint16_t psp_seg = 0;   // the child's prefix (command tail at 80h)
    uint16_t env_seg = 0;   // the child's environment block
};

// How a program ended, for DOS function 4Dh and for the parent's 4Bh.
enum class EndKind : uint8_t { Normal = 0, CtrlC = 1, CriticalError = 2, Resident = 3 };

class Backend {
public:
    virtual ~Backend() = default;

    // The backend's clock; DOS date and time add their own offset to it.
    virtual LocalMicros now() = 0;

    // The time that has passed, in microseconds from any fixed start, on a
    // clock that nobody sets: the one the timer's ticks follow. now() can
    // move against it (the host's clock set or stepped, daylight saving time
    // beginning or ending); the DOS clock watch measures that. A backend
    // whose clock never moves may leave it as now().
    virtual LocalMicros steady_now() { return now(); }

    // Finds out, before any memory or process is spent, whether a program
    // can be loaded: DOS_OK, or the DOS error code a load would give.
    virtual uint16_t check_loadable(const std::string& host_path) = 0;

    // Runs a program whose prefix DOS has built and returns when it has
    // ended. The status is a failure only when the program could not be
    // started after all.
    virtual Status run_program(Pc& pc, const ProgramStart& start) = 0;

    // DOS function 4Ch or 31h from the running program: ends it. A backend
    // that runs programs inside the DOS request (the sim) unwinds here; one
    // that runs them elsewhere returns.
    virtual void end_program(Pc& pc, uint8_t code, EndKind kind) = 0;

    // DOS function 49h is about to release the block at seg. A backend whose
    // resident programs are more than memory (host processes left running)
    // ends what the block's program stands for; a failure, with its DOS
    // error code, makes the release fail and leaves the block allocated.
    virtual Status release_program_block(uint16_t /*seg*/) { return Status::success(); }
};

}  // namespace kemo
