// What a DOS load-and-execute becomes on the host: the file to run, its
// arguments, its environment and its directory.
//
// - argv[0] is the program's host path; the rest is the command tail (the
//   text at 80h of the child's prefix) split as a DOS C program's start-up
//   code splits it (argv_split.h).
// - For the command interpreter (the program named by COMSPEC or SHELL in
//   the child's environment, or a well-known Unix shell), a tail "/C text"
//   becomes "-c text"; "/C" alone runs nothing; "/C NAME.BAT args", where
//   NAME.BAT names an existing file (matched without regard to case,
//   relative to the current directory), runs that file as a shell script:
//   shell path args. With an empty tail it is an interactive shell.
// - envp is the strings of the child's environment block.
// - The directory is the host directory of the DOS current directory.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backend.h"
#include "platform/types.h"

namespace kemo {

class Pc;

struct HostCommand {
    bool runs_nothing = false;
    // The command interpreter with no command: an interactive shell.
    bool interactive_shell = false;
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    std::string directory;
};

// Fails with 10 for an environment block without its end, 3 when the
// current directory has no host directory.
Result<HostCommand> host_command(Pc& pc, const ProgramStart& start);

// The arguments after argv[0] that a command interpreter gets for a tail.
// find_batch maps a word to the host path of an existing batch file named
// by it, or to "" when it names none.
struct InterpreterArguments {
    bool runs_nothing = false;
    std::vector<std::string> args;
};
InterpreterArguments interpreter_arguments(std::string_view tail,
                                           const std::function<std::string(const std::string&)>& find_batch);

// Whether a program file is a command interpreter by its name alone.
bool is_shell_name(const std::string& host_path);

}  // namespace kemo
