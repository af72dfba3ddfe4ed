#include "base/delay_list.h"

#include <algorithm>

#include "base/state.h"
#include "platform/machine.h"

namespace kemo {

namespace {

constexpr uint64_t MASK_48 = (uint64_t(1) << 48) - 1;

// The 32-bit values that the foreground reads and writes as well are touched
// only with interrupts disabled, one access at a time.
uint32_t load(const uint32_t& field) {
    InterruptsOff off;
    return field;
}

void store(uint32_t& field, uint32_t value) {
    InterruptsOff off;
    field = value;
}

int32_t load_remain() {
    InterruptsOff off;
    return STATE.REMAIN;
}

void store_remain(int32_t value) {
    InterruptsOff off;
    STATE.REMAIN = value;
}

// Subtracts the elapsed seconds from the run time of the job that holds the
// console. A borrow means the run time is used up: the interceptor ends the
// program at its next DOS call. The borrowed timer holds a large value, so
// the request comes once for each start.
void charge_run_time(uint32_t elapsed) {
    if (!tb_test(TB_CHILD) || STATE.RUNNING.load() == 0) return;
    bool borrowed;
    {
        InterruptsOff off;
        uint32_t left = STATE.RUNNING_TIMER;
        borrowed = left < elapsed;
        STATE.RUNNING_TIMER = left - elapsed;
    }
    if (!borrowed) return;
    tb_set(TB_ABORT);
    // A backend whose programs run outside the model must bring about the
    // program's next DOS request.
    if (Machine* m = active_machine()) m->request_attention();
}

// Moves every job whose due instant has passed from the delay list to the
// job queue; periodic jobs go back one period after their due instant.
void release_due_jobs() {
    for (;;) {
        uint8_t head = STATE.DLYHEAD;
        if (head == 0) {
            // Time that passes while no job waits is not kept.
            store_remain(0);
            return;
        }
        JOBTAB& h = STATE.JOB[head];
        uint32_t delay = load(h.DELAY);
        int32_t remain = load_remain();
        if (delay >= uint32_t(remain)) {
            // Not due yet. A head whose delay equals the pending time stays
            // with DELAY 0: a job is released once the elapsed time exceeds it.
            store(h.DELAY, delay - uint32_t(remain));
            store_remain(0);
            return;
        }
        // Due: the charge instant moves to its due instant.
        store_remain(int32_t(uint32_t(remain) - delay));
        STATE.DLYHEAD = h.DLINK;
        h.DLINK = 0;

        // A previous start still queued or running means this release starts
        // nothing.
        if ((h.FLAGS.load() & JF_QUEUED) == 0) INSERT_JOB(head);

        uint32_t period = load(h.PERIOD);
        if (period != 0) {
            store(h.DELAY, period);
            INSERT_DELAY(head);
        }
    }
}

// A conversion this far below DOSTIME is a tick count not yet at the
// second the time base was set to; anything further is a new count.
constexpr int32_t BACKWARDS_LIMIT = 86400;

}  // namespace

uint32_t TICKS_TO_SECONDS(uint64_t realtime, uint16_t& frac_sec) {
    // The whole part of realtime x 2048 / 37287: the second count follows
    // the ticks exactly, one second per 37287/2048 ticks. The remainder is
    // kept for whoever reads it; it does not feed the next conversion.
    uint64_t n = (realtime << 11) & MASK_48;
    frac_sec = uint16_t(n % TICKS_PER_SEC_NUM);
    return uint32_t(n / TICKS_PER_SEC_NUM);
}

void INSERT_DELAY(uint8_t job) {
    JOBTAB& j = STATE.JOB[job];
    // One walk with interrupts disabled, not one lock per record: the
    // walk is short (at most 255 records), and a schedule of n jobs then
    // loads in time linear in n for any practical n.
    InterruptsOff off;
    if (STATE.DLYHEAD == 0) {
        STATE.DLYHEAD = job;
        return;
    }
    uint32_t d = j.DELAY;
    uint8_t before = 0;
    uint8_t cur = STATE.DLYHEAD;
    for (;;) {
        JOBTAB& c = STATE.JOB[cur];
        if (d >= c.DELAY) {
            // Equal due instants walk on, so the job goes behind them.
            d -= c.DELAY;
            if (c.DLINK == 0) {
                j.DELAY = d;
                c.DLINK = job;
                return;
            }
            before = cur;
            cur = c.DLINK;
            continue;
        }
        c.DELAY -= d;
        j.DELAY = d;
        j.DLINK = cur;
        if (before == 0) STATE.DLYHEAD = job;
        else STATE.JOB[before].DLINK = job;
        return;
    }
}

void INSERT_JOB(uint8_t job) {
    JOBTAB& j = STATE.JOB[job];
    j.ELINK = 0;
    if (STATE.JOBTAIL == 0) STATE.JOBHEAD = job;
    else STATE.JOB[STATE.JOBTAIL].ELINK = job;
    STATE.JOBTAIL = job;
    InterruptsOff off;
    j.FLAGS.fetch_or(JF_QUEUED);
}

std::vector<uint8_t> take_job_queue() {
    std::vector<uint8_t> taken;
    for (uint8_t job = STATE.JOBHEAD; job != 0;) {
        taken.push_back(job);
        const uint8_t next = STATE.JOB[job].ELINK;
        STATE.JOB[job].ELINK = 0;
        STATE.JOB[job].FLAGS.fetch_and(uint8_t(~JF_QUEUED));
        job = next;
    }
    STATE.JOBHEAD = STATE.JOBTAIL = 0;
    return taken;
}

void run_delay_list_to(uint32_t second) {
    constexpr uint32_t STEP = 1u << 30;
    while (STATE.DOSTIME < second) {
        const uint32_t to = uint32_t(std::min<uint64_t>(second, uint64_t(STATE.DOSTIME) + STEP));
        // The smallest tick count whose conversion gives exactly `to`.
        const uint64_t need = uint64_t(to) * TICKS_PER_SEC_NUM;
        STATE.REALTIME = ((need + TICKS_PER_SEC_DEN - 1) / TICKS_PER_SEC_DEN) & REALTIME_MASK;
        tb_set(TB_DLYBUSY);
        DELAY_MGR();
    }
}

void DELAY_MGR() {
    // The registers of the interrupted program are saved by the call itself;
    // what the run changes beyond them is the interrupt state.
    const bool entered_enabled = interrupts_enabled();
    sti();

    uint64_t ticks;
    {
        InterruptsOff off;
        ticks = STATE.REALTIME;
    }
    uint32_t seconds = TICKS_TO_SECONDS(ticks, STATE.FRAC_SEC);

    uint32_t elapsed;
    {
        InterruptsOff off;
        elapsed = seconds - STATE.DOSTIME;
        // The second count never runs backwards: a time base set to a
        // second whose first tick has not come yet waits for it.
        if (int32_t(elapsed) < 0 && int32_t(elapsed) > -BACKWARDS_LIMIT) elapsed = 0;
        else STATE.DOSTIME = seconds;
    }

    charge_run_time(elapsed);

    int32_t remain;
    {
        InterruptsOff off;
        remain = int32_t(uint32_t(STATE.REMAIN) + elapsed);
        STATE.REMAIN = remain;
    }
    // A negative pending time means the clock was set back: the list waits
    // until the elapsed time has made up for it.
    if (remain >= 0) release_due_jobs();

    if (!entered_enabled) cli();
    tb_clear(TB_DLYBUSY);
}

}  // namespace kemo
