// What kemo takes from its process: the settings (environment variables),
// the environment the executive starts with, its command tail and where
// its own file lies.
//
// Settings:
//   KEMO_INSTANCE=name   another residency instance: copies with different
//                        instance names do not see each other
//   KEMO_BREAK_KEY=^X    the control key that stands for Shift-Ctrl-Break
//                        (Ctrl-] when unset; see key_decoder.h)
//   KEMO_DRIVE_X=/path   drive X: is that host directory (X a letter other
//                        than H, which is always the home directory)
//   KEMO_OVERRUN=program the run time used up ends the job's innermost
//                        program at its next system call (the default)
//   KEMO_OVERRUN=job     the run time used up ends the job's whole process
//                        tree, which ends with return code 240
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kemo {

struct HostSettings {
    std::string instance;
    uint8_t break_byte = 0x1D;
    bool overrun_ends_job = false;
    std::vector<std::pair<char, std::string>> drives;  // by letter
    std::vector<std::string> warnings;                 // settings that cannot be used, and why
};

HostSettings read_settings(const std::vector<std::string>& environment);

// "NAME=value" strings of the process environment.
std::vector<std::string> process_environment();

// The executive's environment: the strings of the process that have a
// name, plus COMSPEC (the user's SHELL, else /bin/sh) when there is none,
// kept within what a DOS environment block holds (later strings that do
// not fit are left out; COMSPEC always fits). The terminal multiplexer's
// variables (TMUX, TMUX_PANE, STY) are left out: with them a program could
// start processes in the user's tmux or screen, outside kemo's tree.
std::vector<std::string> executive_environment(const std::vector<std::string>& environment);

// Makes the executive not dumpable: a process of the same user (a job)
// can then neither open its /proc descriptors (the user's terminal) nor
// attach to it without CAP_SYS_PTRACE. Programs it starts are dumpable
// again from their exec. False when the kernel refused.
bool make_executive_undumpable();

// The command tail of arguments: each after one space, cut to the 126
// characters a program prefix holds.
std::string tail_from_arguments(const std::vector<std::string>& arguments);

// The directory whose KEMO.EXE stands for the running program (its help
// file KEMO.EPD lies beside it): the binary's own directory, or, for an
// installed binary in .../bin whose directory has no KEMO.EPD, the
// installed data directory .../share/kemo when that has one. Empty when
// unknown.
std::string program_directory();

}  // namespace kemo
