// Starting due jobs. On every idle pass the foreground loop calls
// ACTIVE_MGR, which takes the next job from the cycle queue (jobs whose
// start failed) or the job queue, has DISPATCH read the job's command from
// the compiled schedule and run its program as a child, and then finishes
// the job. A job whose start fails goes to the cycle queue and is tried
// again on a later pass, before the jobs of the job queue.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// DISPATCH's own failure codes.
constexpr uint8_t DISPATCH_NO_PLUS = 0xE0;   // no "+" between directory and program
constexpr uint8_t DISPATCH_BAD_PATH = 0xE5;  // the job's drive or directory cannot be selected

// At most two start attempts per call; a successful start returns only after
// the job's program has ended.
void ACTIVE_MGR();

// Appends the job in RUNNING to the tail of the cycle queue and sets RUNNING
// to 0.
void ADD_CYCLE();

// Reads the command of the job in RUNNING, selects its directory, prepares
// the screen and runs the program. Success once the program has ended (in
// whatever way); failure with DISPATCH_NO_PLUS, DISPATCH_BAD_PATH, DOS's
// load error, or the command reader's failure. Leaves the current directory
// wherever the attempt or the program left it.
Status DISPATCH();

// Reads the command part of RUNNING's record into PNAME: the program name
// ends at its first space or CR (made 0), the arguments go to CMDTAIL. Leaves
// the home directory selected. Sets TB_MENU when the home directory cannot
// be selected or the compiled schedule cannot be opened.
Status GET_PNAME();

// Takes nothing, does nothing: a running job is never pre-empted.
void PREEMPT_MGR();

}  // namespace kemo
