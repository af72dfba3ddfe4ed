#include "core/tick.h"

#include "base/delay_list.h"
#include "base/state.h"
#include "base/storage.h"
#include "platform/machine.h"
#include "supervisor/chains.h"
#include "supervisor/code_segment.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"
#include "supervisor/launcher.h"

namespace kemo {

namespace {

constexpr uint8_t DOS_VECTOR = 0x21;
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr uint8_t TICK_VECTOR = 0x1C;

void restore_lock(bool enabled) {
    if (enabled) sti();
    else cli();
}

// A program has written its own handler into vector 21h: record it as
// resident and put the executive back in front of it. The re-take and the
// repair of a vector that got back an entry of the executive's that now
// forwards follow the chain rule of supervisor/chain_entries.h.
void watch_dos_vector(Machine& m) {
    if (!in_code_segment(m.vector(DOS_VECTOR))) {
        InterruptsOff off;
        if (DOS_ENTRIES.can_retake()) {
            ADD_TSR(CUR_PSP);
            DOS_ENTRIES.retake(DOS_VECTOR, INT21_VEC);
        }
    } else if (DOS_ENTRIES.is_retired(m.vector(DOS_VECTOR))) {
        InterruptsOff off;
        DOS_ENTRIES.restore_front(DOS_VECTOR, INT21_VEC);
    }
}

void watch_break_vector(Machine& m) {
    if (!in_code_segment(m.vector(BREAK_VECTOR))) {
        InterruptsOff off;
        if (BREAK_ENTRIES.can_retake()) BREAK_ENTRIES.retake(BREAK_VECTOR, CHAIN_BREAK);
    } else if (BREAK_ENTRIES.is_retired(m.vector(BREAK_VECTOR))) {
        InterruptsOff off;
        BREAK_ENTRIES.restore_front(BREAK_VECTOR, CHAIN_BREAK);
    }
}

// Counts the tick. True when a 19-tick step ended with the delay-list lock
// free: the lock is now the delay manager's.
bool count_tick() {
    if (--STATE.TICK != 0) return false;
    STATE.TICK = TICKS_PER_STEP;
    uint8_t before;
    {
        InterruptsOff off;
        STATE.REALTIME = (STATE.REALTIME + TICKS_PER_STEP) & REALTIME_MASK;
        before = tb_set(TB_DLYBUSY);
    }
    return (before & TB_DLYBUSY) == 0;
}

void draw_indicator(Memory& mem) {
    const FarPtr cell(CSV_TAB[0].VID_SEG, INDICATOR_CHAR_OFF);
    InterruptsOff off;
    LAST_SYM = CLK_SYM[STATE.REALTIME & 3];
    TOP_RIGHT = mem.read16(cell);
    mem.write8(cell, LAST_SYM);
}

// Puts back what was under the indicator, unless something else has
// written the cell since.
void remove_indicator(Memory& mem) {
    const FarPtr cell(CSV_TAB[0].VID_SEG, INDICATOR_CHAR_OFF);
    InterruptsOff off;
    if (mem.read8(cell) == LAST_SYM) mem.write16(cell, TOP_RIGHT);
}

void tick_body(Regs& regs) {
    Machine& m = *active_machine();
    const bool entered_enabled = m.interrupts_enabled();
    sti();

    watch_dos_vector(m);
    watch_break_vector(m);

    if (count_tick()) {
        // The delay manager ends this tick itself: it is not passed on.
        restore_lock(entered_enabled);
        DELAY_MGR();
        return;
    }
    if (STATE.TICK == TICK_DRAW) draw_indicator(m.mem);
    else if (STATE.TICK == TICK_REMOVE) remove_indicator(m.mem);

    restore_lock(entered_enabled);
    m.far_jump(CHAIN_TIME, regs);
}

// The ticks from the next one on that only count down, so that they can
// wait for the first one that does something: the indicator's two ticks
// and the end of the step. Only while the executive's own body is the
// whole tick chain (nothing else hooked the tick, the handler passes it
// on to the vector found at installation) and neither vector watch has
// work to do; otherwise every tick matters.
unsigned ticks_together() {
    Machine& m = *active_machine();
    if (m.vector(TICK_VECTOR) != TIMER_INT || TIMER_BUFFER != TIMER_I1 || CHAIN_TIME != INT_VEC[TICK_VECTOR])
        return 1;
    const FarPtr dos = m.vector(DOS_VECTOR), brk = m.vector(BREAK_VECTOR);
    if (!in_code_segment(dos) || DOS_ENTRIES.is_retired(dos) || !in_code_segment(brk) || BREAK_ENTRIES.is_retired(brk))
        return 1;
    const unsigned left = STATE.TICK;
    if (left > TICK_DRAW) return left - TICK_DRAW;
    if (left > TICK_REMOVE) return left - TICK_REMOVE;
    return left == 0 ? 1 : left;
}

}  // namespace

void register_tick_code() {
    TIMER_I1 = add_executive_code("TIMER_I1", tick_body);
    TIMER_INT = TICK_ENTRIES.install("TIMER_INT", &TIMER_BUFFER, TIMER_I1);
    active_machine()->set_ticks_together_hook(ticks_together);
}

}  // namespace kemo
