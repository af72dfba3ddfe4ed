// What the delay list and the two queues hold, read for those outside the
// executive (the status report, kemo-sched plan and export). The caller holds
// the lists still while it reads: under the interrupt lock or TB_DLYBUSY, as
// the delay manager changes them only with both.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace kemo {

// The jobs of a queue through ELINK (the job queue from JOBHEAD, the cycle
// queue from CYCHEAD), head first; at most JOB_COUNT, should a link loop.
std::vector<uint8_t> queue_jobs(uint8_t head);

struct Queues {
    std::vector<uint8_t> job_queue, cycle_queue;
};
Queues queues();

// The job that runs (0: none; a shell or the boot batch file is none), the
// run time it is allowed and whether it has run past it (the run-time
// charge borrowed: RUNNING_TIMER wrapped past DURATION).
uint8_t job_running();
struct RunningJob {
    uint8_t job = 0;
    uint32_t limit_s = 0;
    bool over_limit = false;
};
RunningJob running_job();

// The instant the head's DELAY counts from: DOSTIME less the REMAIN seconds
// not charged yet (a second count of the executive's time base).
int64_t charge_instant();

// The due instant of the delay list's head (the charge instant plus its
// DELAY); none while the list is empty.
std::optional<int64_t> head_due();

// Each job of the delay list with its due instant (the charge instant plus
// the DELAY fields up to it), in list order, that is soonest first.
std::vector<std::pair<uint8_t, int64_t>> delay_list_dues();

// The next n releases the delay manager will make, soonest first (equal
// instants by job number): each job at its due instant and a periodic job
// again a period after each release. Pairs of job and second count; none
// past the 32-bit second count.
std::vector<std::pair<uint8_t, uint32_t>> next_releases(size_t n);

}  // namespace kemo
