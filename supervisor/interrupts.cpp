#include "supervisor/interrupts.h"

#include "base/state.h"
#include "base/hooks.h"
#include "base/screen_util.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "supervisor/chains.h"
#include "supervisor/code_segment.h"
#include "supervisor/data_area.h"
#include "supervisor/interceptor.h"
#include "base/storage.h"

namespace kemo {

FarPtr INTERRUPT_RETURN;
FarPtr READ_CASSETTE;
FarPtr LOAD_INTERRUPTS_START;

namespace {

constexpr uint8_t CASSETTE_VECTOR = 0x15;
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr uint8_t TICK_VECTOR = 0x1C;
constexpr uint8_t TERMINATE_VECTOR = 0x20;
constexpr uint8_t DOS_VECTOR = 0x21;
constexpr uint8_t CTRL_C_VECTOR = 0x23;
constexpr uint8_t TSR_VECTOR = 0x27;
constexpr uint8_t EITHER_SHIFT = SHIFT_RIGHT | SHIFT_LEFT;
constexpr uint16_t ENV_SEG_OFF = 0x2C;

FarPtr BREAK_BODY;  // the keyboard-break work
FarPtr BREAK_LINK;  // where CTRL_BREAK jumps: BREAK_BODY until a re-take

void interrupt_return(Regs&) {}

// Interrupt 1Bh. Shift-Ctrl-Break while an outermost child runs asks for
// the break prompt; one without Shift goes on down the break chain.
void ctrl_break_body(Regs& regs) {
    sti();
    const uint8_t shift = active_bios().shift_flags();
    cli();
    if ((shift & EITHER_SHIFT) == 0) {
        active_machine()->far_jump(CHAIN_BREAK, regs);
        return;
    }
    if (tb_test(TB_EXEC)) return;  // the executive holds the console: dropped
    active_machine()->mark_prompt_attention();
    tb_clear(TB_CHILD);
    active_machine()->request_attention();  // the prompt opens at the next DOS request
}

// Interrupt 15h: the residency query is answered, anything else goes to the
// handler that was there before, untouched.
void read_cassette(Regs& regs) {
    if (regs.ah() == RESIDENCY_FUNCTION && regs.cx == 0) {
        regs.es = DATA_SEG;
        regs.dx = RESIDENCY_CHECK(DATA_SEG);
        return;
    }
    active_machine()->far_jump(INT_VEC[CASSETTE_VECTOR], regs);
}

// Every handler lies below LOAD_INTERRUPTS, so the memory resize keeps it.
void register_executive_code() {
    READ_CASSETTE = add_executive_code("READ_CASSETTE", read_cassette);
    INTERRUPT_RETURN = add_executive_code("INTERRUPT_RETURN", interrupt_return);
    BREAK_BODY = add_executive_code("CTRL_BREAK body", ctrl_break_body);
    CTRL_BREAK = BREAK_ENTRIES.install("CTRL_BREAK", &BREAK_LINK, BREAK_BODY);
    HOOKS.register_tick_code();
    register_interceptor_code();
    CHAIN_BREAK = INTERRUPT_RETURN;
    LOAD_INTERRUPTS_START = add_executive_code("LOAD_INTERRUPTS", [](Regs&) {});
}

}  // namespace

Status LOAD_INTERRUPTS() {
    register_executive_code();
    Dos dos = active_dos();

    // Keep the program prefix, the data area and the code up to here.
    const uint16_t paragraphs =
        uint16_t((CODE_SEG - PSPSEG) + (uint32_t(LOAD_INTERRUPTS_START.off) + 15) / 16);
    dos.resize(PSPSEG, paragraphs);

    for (int n = 255; n >= 0; --n) INT_VEC[n] = dos.get_vector(uint8_t(n));

    dos.set_vector(CASSETTE_VECTOR, READ_CASSETTE);
    dos.set_vector(BREAK_VECTOR, CTRL_BREAK);
    CHAIN_TIME = INT_VEC[TICK_VECTOR];
    dos.set_vector(TICK_VECTOR, TIMER_INT);
    dos.set_vector(TERMINATE_VECTOR, OLD_TERMINATE);
    dos.set_vector(CTRL_C_VECTOR, INTERRUPT_RETURN);
    dos.set_vector(TSR_VECTOR, OLD_TSR_SERVICE);
    // Last: every set-vector request above went straight to DOS.
    INT21_VEC = INT_VEC[DOS_VECTOR];
    dos.set_vector(DOS_VECTOR, DOS_SERVICE);

    tb_clear(TB_DLYBUSY);
    return Status::success();
}

void RESTORE_INT() {
    Machine& m = *active_machine();
    {
        // The tick and the interceptor go first, so that none of the
        // requests below passes them.
        InterruptsOff off;
        m.set_vector(TICK_VECTOR, INT_VEC[TICK_VECTOR]);
        m.set_vector(DOS_VECTOR, INT_VEC[DOS_VECTOR]);
    }
    Dos dos = active_dos();
    for (int n = 255; n >= 0; --n) {
        if (n != TICK_VECTOR && n != DOS_VECTOR) dos.set_vector(uint8_t(n), INT_VEC[n]);
    }
    SETVIDMODE();
    dos.print(MSG_REL1);

    for (int i = tsr_count(); i >= 1; --i) {
        const uint16_t psp = PSP_TSR[i];
        bool released_before = false;
        for (int later = i + 1; later <= tsr_count(); ++later) released_before |= PSP_TSR[later] == psp;
        if (released_before) continue;  // recorded twice: its block is gone already
        if (!dos.release(psp)) {
            dos.print(MSG_REL2);
            return;
        }
        dos.release(m.mem.read16(FarPtr(psp, ENV_SEG_OFF)));
    }
    dos.print(MSG_OFF);
}

void make_residency_query(Regs& regs) {
    regs = Regs{};
    regs.set_ah(RESIDENCY_FUNCTION);
    regs.cx = 0;
}

uint16_t installed_copy_segment(const Regs& answer) {
    if (answer.es != 0 && answer.dx == RESIDENCY_CHECK(answer.es)) return answer.es;
    return 0;
}

void reset_interrupts() {
    INTERRUPT_RETURN = READ_CASSETTE = LOAD_INTERRUPTS_START = FarPtr();
    BREAK_BODY = BREAK_LINK = FarPtr();
}

}  // namespace kemo
