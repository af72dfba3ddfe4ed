// Starting a program as a host process: a new session on a pseudo-terminal
// of its own (80x25) that is its controlling terminal and its standard
// input, output and error; the environment, arguments and directory given;
// every other descriptor closed. There is no search of PATH and no default
// extension: the path is the file.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"

namespace kemo {

constexpr unsigned short CHILD_ROWS = 25, CHILD_COLUMNS = 80;

// Whether the host would run the file, found out without starting anything:
// DOS_OK, 2 (not there), 5 (a directory, or not executable), 11 (neither a
// binary nor a script with "#!").
uint16_t program_load_error(const std::string& host_path);

struct SpawnPlan {
    std::string path;               // the file to run
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> envp;
    std::string directory;          // the host directory it starts in
    // The terminal's suspend character (Ctrl-Z) is on: for an interactive
    // shell, whose job control continues what it stops. Off otherwise,
    // since nothing would continue a program stopped from the keyboard.
    bool suspend_key = false;
};

struct SpawnedProgram {
    pid_t pid = 0;
    int pty_master = -1;  // non-blocking, close-on-exec
    // The terminal modes the pty started with (start_modes_known: they
    // could be read).
    termios start_modes{};
    bool start_modes_known = false;
};

// Forks and executes. Fails with 8 when no process can be made, and with
// the DOS code of the reason when the child could not start the program
// (that child is reaped again). forked tells whether a process was made.
Result<SpawnedProgram> spawn_on_pty(const SpawnPlan& plan, bool& forked);

// The DOS error code for the errno of a failed exec.
uint16_t load_error_from_errno(int err);

// Raises the executive's soft descriptor limit as far as the hard one
// allows (left-behind processes and their reading cost descriptors); the
// programs it starts get the limit it was started with.
void raise_descriptor_limit();

}  // namespace kemo
