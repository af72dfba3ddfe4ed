// Following the DOS clock between clock starts. The time base runs from the
// timer tick alone; on a PC the DOS clock changes only through the date and
// time dialogue, which starts the clock afresh. Where the DOS clock runs from
// a host clock, it also moves without anyone telling the executive: the
// change to or from daylight saving time, a step of the host's clock (NTP,
// an administrator setting it). Then the jobs that are due by the wall
// clock would start early or late by the size of the move until the next
// schedule build.
//
// FOLLOW_CLOCK runs at every idle pass of the foreground loop. Once per
// second of the time base (when DOSTIME has moved on since its last look)
// it asks the machine how far the DOS clock has moved since the last clock
// start. Beyond a second, and with the job queue empty (a job already
// released still starts first), it does what the menu does after the date
// and time dialogue: the schedule reload, whose build starts the clock
// afresh under the delay-list lock and computes every job's delay from the
// new time. The clock start marks the machine's watch again, so one move
// makes one rebuild.
#pragma once

#include <cstdint>
#include <string>

namespace kemo {

// A move of the DOS clock beyond this many microseconds is followed.
constexpr int64_t CLOCK_FOLLOW_LIMIT_US = 1'000'000;

void FOLLOW_CLOCK();

// A reload asked from outside (Machine::request_reload): at an idle pass,
// the schedule reload the menu runs after the editor, from the home
// directory. Its outcome is noted by the build. A plain request with no
// KEMO.IUS waiting builds nothing and is noted as NothingToReload; a forced
// one builds from KEMO.RTS then.
void RELOAD_ON_REQUEST();

// The whole seconds of the last move followed (rounded to the nearest
// second; positive: forward), 0 before the first.
int32_t LAST_CLOCK_MOVE();

// The run log's line for a followed move of the given seconds:
// "clock changed by +3600 s (local time), schedule rebuilt".
std::string CLOCK_MOVE_TEXT(int32_t seconds);

// Puts the module's variables back to their values at load.
void reset_clock_follow();

}  // namespace kemo
