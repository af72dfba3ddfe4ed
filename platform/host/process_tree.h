// The tree of host processes as /proc shows it: children, threads, and the
// innermost running programs of a tree. Every answer is a snapshot; a
// process may end at any moment, so callers treat a missing one as ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kemo {

// Every process of the system (the numbers in /proc).
std::vector<pid_t> all_processes();
// The children of a process: those of every one of its threads.
std::vector<pid_t> children_of(pid_t pid);
// Its children that have not ended (zombies left out).
std::vector<pid_t> running_children_of(pid_t pid);
// The threads (task ids) of a process.
std::vector<pid_t> threads_of(pid_t pid);
// The process a thread belongs to, and the parent of a process; 0 when gone.
pid_t process_of_thread(pid_t tid);
pid_t parent_of(pid_t pid);
// Root and all its descendants.
std::vector<pid_t> process_tree(pid_t root);
// The running processes of the tree that have no running child: the
// innermost running programs, not the parents that wait for them.
std::vector<pid_t> tree_leaves(pid_t root);
// Whether the process still runs (it exists and is not a zombie). One
// that cannot be looked at for want of a descriptor counts as running: it
// is not known to be gone.
bool process_running(pid_t pid);
// A process's start time (clock ticks after boot), which tells it from a
// later process with the same number.
struct ProcessStart {
    enum State { Running, Gone, Unknown } state = Unknown;  // Unknown: not readable now
    unsigned long long ticks = 0;
};
ProcessStart start_of(pid_t pid);
// Whether it is stopped by a stop signal (not a ptrace stop).
bool process_stopped(pid_t pid);
// Whether a signal that ends it by default is pending and neither blocked,
// ignored nor caught: the process is on its way out (a hangup its session
// leader's end sent it, say).
bool process_about_to_end(pid_t pid);
// The executable's path and the arguments after argv[0], as the process
// shows them; empty when it is gone.
std::string executable_of(pid_t pid);
// The executable's path where it can be read, else the process's name
// (/proc/PID/comm, readable also for a setuid program of another user).
std::string program_name_of(pid_t pid);
std::vector<std::string> arguments_of(pid_t pid);

}  // namespace kemo
