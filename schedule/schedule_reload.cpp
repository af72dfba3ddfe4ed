#include "schedule/schedule_reload.h"

#include <cstdint>
#include <vector>

#include "base/delay_view.h"
#include "base/state.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "schedule/loader.h"
#include "schedule/record_file.h"
#include "schedule/schedule_maker.h"

namespace kemo {

bool source_waiting() {
    Dos dos = active_dos();
    const Result<uint16_t> source = dos.open(INP_FILE, OPEN_READ);
    if (!source) return false;
    dos.close(source.value);
    return true;
}

namespace {

void append(uint8_t job, uint8_t& head, uint8_t& tail) {
    STATE.JOB[job].ELINK = 0;
    if (tail != 0) STATE.JOB[tail].ELINK = job;
    else head = job;
    tail = job;
    STATE.JOB[job].FLAGS.fetch_or(JF_QUEUED);
}

}  // namespace

void SCHEDULE_RELOAD() {
    for (;;) {
        uint8_t before;
        {
            InterruptsOff off;
            before = tb_set(TB_DLYBUSY);
        }
        if (!(before & TB_DLYBUSY)) break;
        // Whoever holds it lets go at an interrupt at the latest.
        active_machine()->halt();
    }
    std::vector<uint8_t> waiting, retried;
    {
        InterruptsOff off;
        waiting = queue_jobs(STATE.JOBHEAD);
        retried = queue_jobs(STATE.CYCHEAD);
    }
    clear_job_lists();
    SCHEDULE_MAKER();
    {
        // A job released before the rebuild and still in the schedule after it
        // keeps its place in its queue: its due start is not lost. The job
        // that runs keeps its queued flag, so that its next period is not
        // queued while it still runs.
        InterruptsOff off;
        const uint8_t running = STATE.RUNNING.load();
        // Without a schedule (the build failed) nothing is kept.
        if (tb_test(TB_MENU)) waiting.clear(), retried.clear();
        for (uint8_t j : waiting)
            if (j != running && job_in_schedule(j)) append(j, STATE.JOBHEAD, STATE.JOBTAIL);
        for (uint8_t j : retried)
            if (j != running && job_in_schedule(j)) append(j, STATE.CYCHEAD, STATE.CYCTAIL);
        if (running != 0) STATE.JOB[running].FLAGS.fetch_or(JF_QUEUED);
    }
    tb_clear(TB_DLYBUSY);
}

}  // namespace kemo
