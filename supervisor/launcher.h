// Child launching. Every program the executive starts goes through
// LAUNCH_CHILD, which records each launch in CSV_TAB (base/storage.h); the
// depth of that stack says whether the executive holds the console (depth 0)
// or a child runs. Also here: SELECT_PATH.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// Starts a program and returns once it has ended (success), or at once with
// DOS's failure and error code when it cannot be loaded. `program` is a
// NUL-terminated path in PC memory (COMSPEC_PNAME) or in the executive's own
// storage (the program part of PNAME); `block` is PARAM_BLOCK or another
// parameter block in PC memory. With PARAM_BLOCK the current PARS, CMDTAIL,
// FCB1 and FCB2 are staged into the data area for the request.
//
// A launch at full depth (63 contexts in progress) fails with
// DOS_INSUFFICIENT_MEMORY (8) without changing anything: there is no room for
// its context, which is what running out of memory for a load means to the
// callers, who all handle every failure alike. The same code is returned when
// the data area has not been set up.
Status LAUNCH_CHILD(FarPtr program, FarPtr block);
Status LAUNCH_CHILD(const char* program, FarPtr block);

// Makes a drive and directory current: empty does nothing; "X:" selects the
// drive (either case) and then sets the directory to the whole string; a ':'
// after a non-letter fails at once (DOS_INVALID_DRIVE). Any other string is
// made current as a directory on the current drive, whatever its second
// character: relative names ("DATA", "..") and rooted ones ("\DATA") work
// as DOS would take them, and DOS's verdict is the result.
Status SELECT_PATH(const char* path);


}  // namespace kemo
