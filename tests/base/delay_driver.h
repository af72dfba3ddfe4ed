// Drives the delay manager the way the tick handler does and reads the lists
// back, for the delay-list tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/base_reset.h"
#include "base/delay_list.h"
#include "base/state.h"

namespace kemo::test {

// Sets REALTIME to the smallest tick count whose conversion yields DOSTIME +
// elapsed seconds, takes the delay-list lock as the tick handler does and
// enters the delay manager.
inline void run_delay_mgr(uint32_t elapsed) {
    const uint64_t target = uint64_t(STATE.DOSTIME) + elapsed;
    const uint64_t wanted = target * 37287;  // N must reach this
    STATE.REALTIME = (wanted + 2047) / 2048;
    tb_set(TB_DLYBUSY);
    DELAY_MGR();
}

// Takes the delay-list lock from the foreground, as the schedule loader
// does, and puts a job in with the given delay from the charge instant.
inline void insert_delay(uint8_t job, uint32_t delay) {
    tb_set(TB_DLYBUSY);
    STATE.JOB[job].DELAY = delay;
    INSERT_DELAY(job);
    tb_clear(TB_DLYBUSY);
}

// (job, DELAY) from the head of the delay list.
inline std::vector<std::pair<uint8_t, uint32_t>> delay_list() {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (uint8_t j = STATE.DLYHEAD; j != 0 && out.size() < 256; j = STATE.JOB[j].DLINK)
        out.emplace_back(j, STATE.JOB[j].DELAY);
    return out;
}

inline std::vector<uint8_t> job_queue() {
    std::vector<uint8_t> out;
    for (uint8_t j = STATE.JOBHEAD; j != 0 && out.size() < 256; j = STATE.JOB[j].ELINK)
        out.push_back(j);
    return out;
}

// The foreground's take from the head of the job queue; 0 when it is empty.
inline uint8_t take_job() {
    const uint8_t head = STATE.JOBHEAD;
    if (head == 0) return 0;
    const uint8_t next = STATE.JOB[head].ELINK;
    STATE.JOB[head].ELINK = 0;
    STATE.JOBHEAD = next;
    if (next == 0) STATE.JOBTAIL = 0;
    return head;
}

inline void finish_job(uint8_t job) { STATE.JOB[job].FLAGS.fetch_and(uint8_t(~JF_QUEUED)); }

// A state as after start-up: lock free, clock somewhere in 1990.
inline void fresh_state() {
    reset_base();
    tb_clear(TB_DLYBUSY);
    STATE.DOSTIME = 331'000'000;
}

}  // namespace kemo::test
