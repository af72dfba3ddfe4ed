#include "schedule/schedule_maker.h"

#include "console/rename_file.h"
#include "core/calendar.h"
#include "core/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"

namespace kemo {

namespace {

// Steps 3 to 6: true when the table now comes from a fresh compile that has
// been moved into place. `loaded` tells whether the table was loaded from
// KEMO.TMP on the way.
bool compile_and_load(const ScheduleObservers& observers, bool& loaded) {
    Dos dos = active_dos();
    const Result<uint16_t> source = dos.open(INP_FILE, OPEN_READ);
    if (!source) return false;
    INP_HANDLE = source.value;
    const Result<uint16_t> work = dos.create(TMP_FILE, 0);
    if (!work) {
        dos.close(source.value);
        return false;
    }
    FILE_HANDLE = work.value;
    if (!SCHED_COMPILER(observers.compile)) {
        dos.close(source.value);
        dos.close(work.value);
        return false;
    }
    SCHED_UPDATE(observers.load);
    loaded = true;
    dos.close(source.value);
    if (!dos.close(work.value)) return false;
    if (!RENAME_FILE(TMP_FILE, SCH_FILE)) return false;
    RENAME_FILE(INP_FILE, BAK_FILE);
    return true;
}

}  // namespace

void clear_job_lists() {
    InterruptsOff off;
    STATE.DLYHEAD = STATE.JOBHEAD = STATE.JOBTAIL = STATE.CYCHEAD = STATE.CYCTAIL = 0;
    for (int n = 1; n < JOB_COUNT; ++n) {
        STATE.JOB[n].ELINK = 0;
        STATE.JOB[n].DLINK = 0;
        STATE.JOB[n].FLAGS.store(0);
    }
}

void SCHEDULE_MAKER(const ScheduleObservers& observers) {
    NEW_CLK();
    {
        // The delays computed below count from now.
        InterruptsOff off;
        STATE.REMAIN = 0;
    }

    bool loaded = false;
    if (compile_and_load(observers, loaded)) return;
    if (loaded) clear_job_lists();

    Dos dos = active_dos();
    const Result<uint16_t> compiled = dos.open(SCH_FILE, OPEN_READ);
    if (compiled) {
        FILE_HANDLE = compiled.value;
        SCHED_UPDATE(observers.load);
        if (dos.close(compiled.value)) return;
    }
    dos.print(INP_FILE_ERR);
    tb_set(TB_MENU);
}

}  // namespace kemo
