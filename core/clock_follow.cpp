#include "core/clock_follow.h"

#include <cstdio>

#include "base/state.h"
#include "platform/machine.h"
#include "supervisor/launcher.h"
#include "base/storage.h"
#include "core/start_up.h"
#include "schedule/build_report.h"
#include "schedule/loader.h"
#include "schedule/schedule_maker.h"
#include "schedule/schedule_reload.h"

namespace kemo {

namespace {

constexpr int64_t MICROS_PER_SECOND = 1'000'000;

uint32_t LOOKED_AT = 0;  // DOSTIME at the last look
uint32_t LAST_CALM = 0;  // DOSTIME at the last look that found no move
int32_t LAST_MOVE = 0;

uint32_t dostime() {
    InterruptsOff off;
    return STATE.DOSTIME;
}

bool job_queue_empty() {
    InterruptsOff off;
    return STATE.JOBHEAD == 0;
}

int32_t whole_seconds(int64_t micros) {
    const int64_t half = MICROS_PER_SECOND / 2;
    return int32_t((micros >= 0 ? micros + half : micros - half) / MICROS_PER_SECOND);
}

}  // namespace

void FOLLOW_CLOCK() {
    const uint32_t now = dostime();
    if (now == LOOKED_AT) return;
    LOOKED_AT = now;
    Machine* m = active_machine();
    if (m == nullptr) return;
    const int64_t moved = m->clock_moved();
    if (moved >= -CLOCK_FOLLOW_LIMIT_US && moved <= CLOCK_FOLLOW_LIMIT_US) {
        LAST_CALM = now;
        return;
    }
    // Jobs released by the old reckoning start first; the move is still
    // there at the next look.
    if (!job_queue_empty()) return;
    // The reload works from the home directory; a job may have left another
    // one current. When it cannot be selected, the next look tries again.
    if (!SELECT_PATH(HOME_DIR)) return;
    // The move came at some moment since the last calm look; by the new
    // clock that moment is at the earliest that look moved on by the move
    // (a move back: the look itself, as the repeated times before it have
    // passed once). Starts due since then are due now, not lost.
    const int32_t move = whole_seconds(moved);
    const int64_t window = int64_t(now - LAST_CALM) + (move < 0 ? move : 0);
    set_missed_window(LAST_CALM != 0 && window > 0 ? uint32_t(window) : 0);
    SCHEDULE_RELOAD();
    set_missed_window(0);
    LAST_CALM = dostime();
    LAST_MOVE = move;
    Machine::Note n;
    n.kind = Machine::Note::Kind::ClockFollowed;
    n.value = LAST_MOVE;
    m->note(n);
}

void RELOAD_ON_REQUEST() {
    Machine* m = active_machine();
    if (m == nullptr) return;
    const Machine::Reload asked = m->take_reload_request();
    if (asked == Machine::Reload::None) return;
    // The build works from the home directory; a job may have left another
    // one current.
    if (!SELECT_PATH(HOME_DIR)) {
        Machine::Note n;
        n.kind = Machine::Note::Kind::ScheduleNotLoaded;
        n.text = "the home directory cannot be made current";
        m->note(n);
        return;
    }
    // Nothing new to build: the running schedule stays exactly as it is.
    if (asked == Machine::Reload::Plain && !source_waiting()) {
        Machine::Note n;
        n.kind = Machine::Note::Kind::NothingToReload;
        m->note(n);
        return;
    }
    if (asked == Machine::Reload::Plain) {
        // A source with a job line the compile would skip is refused, the
        // way crontab refuses a bad file: the running schedule and the
        // source stay as they are (a forced reload builds it all the same).
        BuildReport report;
        if (CHECK_SOURCE(report) && report.job_lines_skipped() != 0) {
            Machine::Note n;
            n.kind = Machine::Note::Kind::ReloadRefused;
            n.value = report.job_lines_skipped();
            n.lines = report.messages();
            m->note(n);
            return;
        }
    }
    SCHEDULE_RELOAD();
}

int32_t LAST_CLOCK_MOVE() { return LAST_MOVE; }

std::string CLOCK_MOVE_TEXT(int32_t seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "clock changed by %+d s (local time), schedule rebuilt", int(seconds));
    return text;
}

void reset_clock_follow() {
    LOOKED_AT = 0;
    LAST_CALM = 0;
    LAST_MOVE = 0;
}

}  // namespace kemo
