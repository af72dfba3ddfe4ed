// kemo and the signals sent to it.
//
// - SIGTERM, SIGHUP and SIGINT ask for the orderly end that "!" gives. The
//   handler only notes the signal; a thread of its own then calls the
//   callback, outside the handler, where any code may run.
// - A fatal signal that can be caught (a crash, abort(), SIGQUIT, and the
//   signals whose default is to end the process) gives the user's terminal
//   back (raw mode off, the normal screen, the cursor shown) and then lets
//   the signal end kemo as it would have. When another process sent it,
//   the watching thread first calls the fatal-signal callback, which ends
//   what kemo started. Processes the executive has seized are seized with
//   PTRACE_O_EXITKILL, so the kernel ends them with kemo and none stays
//   behind in a ptrace stop.
//
// Programs start with every signal back at its default and none blocked
// (the spawn resets them), so nothing here reaches them.
#pragma once

#include <functional>
#include <string>

#include "platform/types.h"

namespace kemo {

class SignalWatch {
public:
    using EndRequest = std::function<void(int signal)>;
    using FatalSignal = std::function<void(int signal)>;

    // Installs the handlers and starts the watching thread. Once only.
    static Status start(EndRequest on_end_request, FatalSignal on_fatal_signal = nullptr);
    // Stops the watching thread; the handlers stay (a later end request
    // is only noted).
    static void stop();
    // How the run log names the end an end signal asks for: "SIGTERM",
    // "hangup", "SIGINT".
    static std::string end_reason(int signal);
};

}  // namespace kemo
