// The schedule build: compiles a schedule source left in the home
// directory and loads the job table from it, or loads the compiled schedule
// when there is no source; says so when neither works.
#pragma once

#include "schedule/build_report.h"
#include "schedule/compiler.h"
#include "schedule/loader.h"

namespace kemo {

// Runs through DOS string output; its text runs on into CR LF.
inline constexpr char INP_FILE_ERR[] = "\r\nCannot create start up schedule.\r\n$";

// What the build's note names as the schedule's origin when a KEMO.IUS was
// there but could not be compiled into place (a full disk, say) and the
// old KEMO.RTS was loaded: a failed build, whatever runs on.
inline constexpr char COMPILE_FAILED_FROM[] = "KEMO.RTS (KEMO.IUS could not be compiled)";

// Observers for diagnostics; the executive passes none.
struct ScheduleObservers {
    CompileObserver* compile = nullptr;
    LoadObserver* load = nullptr;
};

// Expects the home directory current, the job table empty and the
// delay-list lock held. With KEMO.IUS: compile it into KEMO.TMP, load the
// job table from KEMO.TMP, then KEMO.TMP becomes KEMO.RTS and KEMO.IUS
// KEMO.BAK. Otherwise (or when any of that fails) load KEMO.RTS. When
// neither can be used, print INP_FILE_ERR and set TB_MENU.
//
// Once the table has been loaded from KEMO.TMP, a failure to close it or to
// rename it to KEMO.RTS empties the job table again before KEMO.RTS is
// loaded: the jobs are started with commands read from KEMO.RTS, so the
// table must be that file's, and no job may enter the delay list twice.
void SCHEDULE_MAKER(const ScheduleObservers& observers = {});

// Compiles KEMO.IUS into KEMO.TMP only to see what the compile says (the
// lines it skips, into report), then deletes KEMO.TMP; the job table and
// the schedule files stay as they are. The compile's status, or DOS's
// when KEMO.IUS cannot be opened or KEMO.TMP created.
Status CHECK_SOURCE(BuildReport& report);

// Empties the delay list, the job queue and the cycle queue and clears the
// links and flags of jobs 1 to 255. The caller holds the delay-list lock.
void clear_job_lists();

// Whether the last build left a usable schedule (TB_MENU clear).
bool schedule_usable();

}  // namespace kemo
