/*
 * Turns the delta-coded delay list into absolute second counts and follows the queue links,
 * reading STATE without changing it. charge_instant anchors the sums; delay_list_dues adds up the
 * DELAY fields from there, and next_releases plays the periods forward on its own copy of that
 * result. Lists come back as copies, so they stay usable after the caller lets go of the lock.
 */
#include "base/delay_view.h"

#include <algorithm>
#include <tuple>

#include "base/state.h"

namespace kemo {

std::vector<uint8_t> queue_jobs(uint8_t head) {
    std::vector<uint8_t> out;
    for (uint8_t j = head; j != 0 && out.size() < size_t(JOB_COUNT); j = STATE.JOB[j].ELINK) out.push_back(j);
    return out;
}

Queues queues() { return {queue_jobs(STATE.JOBHEAD), queue_jobs(STATE.CYCHEAD)}; }

uint8_t job_running() { return STATE.RUNNING.load(); }

RunningJob running_job() {
    const uint8_t job = STATE.RUNNING.load();
    if (job == 0) return {};
    return {job, STATE.JOB[job].DURATION, STATE.RUNNING_TIMER > STATE.JOB[job].DURATION};
}

// A clock set back makes REMAIN negative, which moves the instant ahead: DOSTIME 1000 with REMAIN
// -60 gives 1060.
int64_t charge_instant() { return int64_t(STATE.DOSTIME) - int64_t(STATE.REMAIN); }

std::optional<int64_t> head_due() {
    if (STATE.DLYHEAD == 0) return std::nullopt;
    return charge_instant() + STATE.JOB[STATE.DLYHEAD].DELAY;
}

std::vector<std::pair<uint8_t, int64_t>> delay_list_dues() {
    std::vector<std::pair<uint8_t, int64_t>> out;
    int64_t at = charge_instant();
    for (uint8_t j = STATE.DLYHEAD; j != 0 && out.size() < size_t(JOB_COUNT); j = STATE.JOB[j].DLINK) {
        at += STATE.JOB[j].DELAY;
        out.emplace_back(j, at);
    }
    return out;
}

std::vector<std::pair<uint8_t, uint32_t>> next_releases(size_t n) {
    std::vector<std::tuple<int64_t, uint8_t, uint32_t>> due;  // second count, job, period
    for (const auto& [job, at] : delay_list_dues()) due.emplace_back(at, job, STATE.JOB[job].PERIOD);
    std::vector<std::pair<uint8_t, uint32_t>> out;
    while (out.size() < n && !due.empty()) {
        auto soonest = std::min_element(due.begin(), due.end());
        const auto [when, job, period] = *soonest;
        if (when > int64_t(UINT32_MAX)) break;
        out.emplace_back(job, uint32_t(when));
        // The entry is reused for the job's next release: due at 100 with period 60, it yields
        // 100, 160, 220.
        if (period) *soonest = {when + period, job, period};
        else due.erase(soonest);
    }
    return out;
}

}  // namespace kemo
