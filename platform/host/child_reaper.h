// Children of the executive: it is a child subreaper, so every process a
// program leaves behind becomes its child and must be reaped by it.
//
// A SIGCHLD handler (installed once, process-wide) makes a pipe readable
// whenever a child, or a traced process, changes state. While no program
// runs, the handler itself reaps every ended child, so no zombie stays while
// the executive idles; while a program runs (a ChildWatch exists) reaping is
// left to the launch's own wait loop, which needs the statuses. Nothing else
// in the executive may wait for children of its own.
//
// The handler is installed with SA_RESTART; threads that should not see it
// at all can block SIGCHLD (block_child_signal_here()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace kemo {

// Makes the executive the reaper of every orphan of its descendants; once.
void become_child_subreaper();

// Blocks SIGCHLD in the calling thread (for threads that should never be
// interrupted by it; the executive's own threads may).
void block_child_signal_here();

class ChildWatch {
public:
    // From construction to destruction the caller reaps: the handler only
    // wakes it.
    ChildWatch();
    ~ChildWatch();
    ChildWatch(const ChildWatch&) = delete;
    ChildWatch& operator=(const ChildWatch&) = delete;

    // Counts the state changes of children signalled so far: as long as it
    // stays the same, no child of the executive has ended (nor has one of
    // its descendants become its child by losing its parent).
    static uint64_t events();
    // Readable while a state change may be waiting to be collected.
    static int wake_fd();
    // Empties the wake pipe; call before collecting with waitpid.
    static void clear_wake();
    // Collects every state change now waiting (ended children and stops of
    // traced processes) and hands each to the callback.
    static void collect(const std::function<void(pid_t, int)>& on_status);
};

}  // namespace kemo
