// Running the whole executive on the sim. The executive is started the way
// a user starts it from a DOS prompt: a first program (standing for the
// command interpreter the user typed into) gets the environment, and it
// runs the executive's file with the command tail. The executive then lives
// as a guest: it builds its schedule, installs its handlers, idles and runs
// jobs inside that one load-and-execute, and its final terminate request
// unwinds back to it, which gives the exit code.
//
// The executive's entry point is passed in, so that the platform does not
// depend on the executive's code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim/sim_pc.h"

namespace kemo {

struct ExecutiveLaunch {
    // The environment of the first program, which the executive inherits.
    std::vector<std::string> env = {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\"};
    // The executive's own file; it is created and registered as a guest.
    std::string own_path = "C:\\UTIL\\KEMO.EXE";
    // The command tail as typed after the name (usually with a leading space).
    std::string tail;
    // Made current before the start: the home directory.
    std::string home = "C:\\";
};

struct ExecutiveEnd {
    bool started = false;  // the load-and-execute found and ran the executive
    uint8_t exit_code = 0;
    EndKind how = EndKind::Normal;
};

// Runs entry as the program launch.own_path on the sim and returns when it
// has ended. The first program is created only if the sim has none yet.
ExecutiveEnd run_executive(SimPc& sim, const ExecutiveLaunch& launch, const std::function<void()>& entry);

}  // namespace kemo
