/*
 * Holds the one static STATE and puts it back field by field, since its atomic members rule out
 * assigning a fresh ExecutiveState over it.
 */
#include "base/state.h"

namespace kemo {

ExecutiveState STATE;

void reset_state() {
    for (auto& j : STATE.JOB) {
        j.ELINK = 0;
        j.DLINK = 0;
        j.FLAGS.store(0);
        j.ERPTR = 0;
        j.DELAY = 0;
        j.PERIOD = 0;
        j.DURATION = 0xFFFFFFFFu;
    }
    STATE.DLYHEAD = STATE.JOBHEAD = STATE.JOBTAIL = STATE.CYCHEAD = STATE.CYCTAIL = 0;
    STATE.RUNNING.store(0);
    STATE.RUNNING_TIMER = 0xFFFFFFFFu;
    STATE.REALTIME = 0;
    STATE.TICK = 19;
    STATE.DOSTIME = 0;
    STATE.FRAC_SEC = 0;
    STATE.TIME_BASE_SET = false;
    STATE.REMAIN = 0;
    // This leaves TB_DLYBUSY set, so the delay list starts out locked.
    STATE.TB_FLAG.store(TB_FLAG_AT_LOAD);
}

}  // namespace kemo
