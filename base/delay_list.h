// The delay list and the time base. Jobs wait for their due instant in the
// delay list, ordered by due instant, each record holding only its distance
// in seconds from the record before it (the head: from the charge instant).
// Once a 19-tick step ends the tick handler enters the delay manager, which
// turns the tick count into seconds, charges them to the running job's run
// time and to the list, and moves every due job to the job queue.
#pragma once

#include <cstdint>
#include <vector>

namespace kemo {

// Timer ticks per second: 37287 / 2048 (37287 = 91A7h).
constexpr uint32_t TICKS_PER_SEC_NUM = 37287;
constexpr uint32_t TICKS_PER_SEC_DEN = 2048;

// Puts the job into the delay list behind every job with the same due
// instant. On entry its DELAY holds the seconds from the charge instant to
// its due instant and its DLINK is 0. The caller holds TB_DLYBUSY.
void INSERT_DELAY(uint8_t job);

// Appends the job to the tail of the job queue and sets its JF_QUEUED.
// Only the delay manager appends.
void INSERT_JOB(uint8_t job);

// Takes every job off the job queue, head first, as if each had been
// started and ended at once: its ELINK becomes 0 and its JF_QUEUED is
// cleared, so that its next release queues it again. For kemo-sched plan,
// which runs the delay list forward without starting anything. The caller
// holds TB_DLYBUSY or the interrupt lock.
std::vector<uint8_t> take_job_queue();

// Runs the delay manager as the tick handler would until its present is
// `second` (DOSTIME reaches it): every job due before it is released to the
// job queue, periodic ones put back a period on. The delay manager keeps the
// pending time in 32 signed bits (a jump of 2^31 seconds or more would read
// as a clock set back), so a long way is gone in steps it can charge. For
// kemo-sched plan, which runs a schedule forward on the simulated PC with
// nothing else touching the lists.
void run_delay_list_to(uint32_t second);

// One delay-manager run. Entered by the tick handler at interrupt level when
// a 19-tick step ends; the handler has already set TB_DLYBUSY and advanced
// REALTIME. The run enables interrupts for its work, puts the interrupt
// state back as found and, as its very last action, clears TB_DLYBUSY.
void DELAY_MGR();

// The tick-to-second conversion of one run: N = realtime * 2048 in 48 bits
// (bits of realtime above bit 36 fall away); returns the low 32 bits of
// N / 37287, the whole part of realtime * 2048 / 37287, and leaves the
// remainder in frac_sec. Nothing carries from one conversion to the next,
// so successive tick counts give successive whole seconds.
uint32_t TICKS_TO_SECONDS(uint64_t realtime, uint16_t& frac_sec);

}  // namespace kemo
