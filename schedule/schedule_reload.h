// The schedule reload: empties the job lists and builds the job table again
// from the schedule files, keeping the due starts of jobs still in it. The
// menu runs it after the editor and the date dialogue, the clock follower
// after a clock move, the control channel on "kemo reload".
#pragma once

namespace kemo {

// The schedule reload: under the delay-list lock, empties the job lists
// and builds the job table again with SCHEDULE_MAKER (which compiles a
// waiting KEMO.IUS). The home directory must be current.
void SCHEDULE_RELOAD();

// Whether a schedule source KEMO.IUS waits in the current directory.
bool source_waiting();

}  // namespace kemo
