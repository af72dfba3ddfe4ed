#include "supervisor/interceptor.h"

#include "base/hooks.h"
#include "base/state.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "platform/layout.h"
#include "platform/machine.h"
#include "supervisor/code_segment.h"
#include "supervisor/date_guard.h"
#include "supervisor/chains.h"

namespace kemo {

FarPtr DOS_S1;
FarPtr OLD_TERMINATE;
FarPtr OLD_TSR_SERVICE;
uint16_t INT21_FL = 0;
uint16_t CUR_PSP = 0;
uint16_t PSP_TSR[PSP_TSR_MAX + 1] = {};

namespace {

constexpr uint8_t DOS_VECTOR = 0x21;
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr uint8_t TICK_VECTOR = 0x1C;
constexpr uint8_t DOS_REFUSED = 0xFF;  // DOS's answer to an invalid date or time
constexpr uint16_t EQUIPMENT_VIDEO_BITS = 0x0030;  // both set: 80x25 monochrome

uint16_t terminate_request(uint8_t code) { return uint16_t(0x4C00 | code); }

// Passing a request on: DOS (or the next handler) answers the caller
// directly, so nothing of the interceptor runs after this.
void pass_to_dos(Regs& regs) {
    cli();
    active_machine()->far_jump(INT21_VEC, regs);
}

uint16_t ask_current_psp() {
    Regs r;
    r.ax = 0x6200;
    call_int21_vec(r);
    return r.bx;
}

FarPtr read_pointer(const FarPtr& p) {
    InterruptsOff off;
    return p;
}

void write_pointer(FarPtr& p, FarPtr value) {
    InterruptsOff off;
    p = value;
}

// The table of resident programs, with interrupts disabled by the caller.
void remove_tsr_entry(int index) {
    const int count = tsr_count();
    for (int i = index; i < count; ++i) PSP_TSR[i] = PSP_TSR[i + 1];
    PSP_TSR[count] = 0;
    PSP_TSR[0] = uint16_t(PSP_TSR[0] - 2);
}

int find_tsr_entry(uint16_t psp) {
    for (int i = 1; i <= tsr_count(); ++i) {
        if (PSP_TSR[i] == psp) return i;
    }
    return 0;
}

// A program that ends without staying resident gives all its memory back
// to DOS; entries the tick handler recorded for it are dropped, so that
// shutdown does not release its blocks again.
void forget_ended_program(uint16_t psp) {
    InterruptsOff off;
    while (int i = find_tsr_entry(psp)) remove_tsr_entry(i);
}

constexpr uint16_t PSP_ENV_SEG = 0x2C;  // the prefix's environment segment

}  // namespace

void release_ended_residents() {
    Machine* m = active_machine();
    if (!m) return;
    for (int i = tsr_count(); i >= 1; --i) {
        uint16_t psp;
        {
            InterruptsOff off;
            if (i > tsr_count()) continue;
            psp = PSP_TSR[i];
        }
        if (!m->resident_ended(psp)) continue;
        const uint16_t env = m->mem.read16(FarPtr(psp, PSP_ENV_SEG));
        Dos dos = active_dos();
        if (!dos.release(psp)) continue;
        forget_ended_program(psp);  // entries recorded twice go with the block
        dos.release(env);
    }
}

RequestGate request_gate(uint8_t tb_flag) {
    if ((tb_flag & (TB_CHILD | TB_EXEC)) == 0) return RequestGate::BreakPrompt;
    if ((tb_flag & TB_CHILD) && (tb_flag & TB_ABORT)) return RequestGate::EndProgram;
    return RequestGate::Pass;
}

bool attention_wanted() { return request_gate(STATE.TB_FLAG.load()) != RequestGate::Pass; }

bool executive_holds_console() { return tb_test(TB_EXEC); }

namespace {

enum class Gate { Carry_on, Terminate };

// What TB_FLAG asks of this request.
Gate gate(Regs& regs, uint16_t psp) {
    cli();
    const uint8_t flags = STATE.TB_FLAG.load();
    const RequestGate asked = request_gate(flags);
    if (asked == RequestGate::BreakPrompt) {
        // Shift-Ctrl-Break was pressed while the child ran.
        tb_set(TB_EXEC);
        sti();
        HOOKS.BREAK_OPTION();
        cli();
        STATE.TB_FLAG.fetch_xor(TB_CHILD | TB_EXEC);
        CUR_PSP = psp;  // the prompt's own requests have changed it
        const bool abort = (tb_clear(TB_ABORT) & TB_ABORT) != 0;
        sti();
        if (abort) {
            regs.ax = terminate_request(RC_ABORTED);
            return Gate::Terminate;
        }
    } else if (asked == RequestGate::EndProgram) {
        tb_clear(TB_ABORT);
        sti();
        regs.ax = terminate_request(RC_RUN_TIME_USED);
        return Gate::Terminate;
    } else if (end_requested() && ((flags & TB_CHILD) || CSV_IND > sizeof(CSV))) {
        // The executive is to end: every program it started is ended at its
        // next request, as an abort, until the foreground is back at depth
        // 0 and can terminate. That is the outermost child while it runs,
        // and any program above the one the break prompt holds (the
        // prompt's DOS shell); the prompt's own requests pass.
        sti();
        regs.ax = terminate_request(RC_ABORTED);
        return Gate::Terminate;
    }
    sti();
    return Gate::Carry_on;
}

// Every program termination: the ending program's break handler leaves the
// chain and the foreground video state is reset from the equipment list.
void terminate_path(Regs& regs, uint16_t psp, bool stays_resident) {
    write_pointer(CHAIN_BREAK, INT_VEC[BREAK_VECTOR]);
    const uint16_t equipment = active_bios().equipment();
    CSV& fg = CSV_TAB[0];
    if ((equipment & EQUIPMENT_VIDEO_BITS) == EQUIPMENT_VIDEO_BITS) {
        fg.VID_SEG = layout::MONO_SEG;
        fg.VID_MODE = 7;
    } else {
        fg.VID_SEG = layout::COLOUR_SEG;
        fg.VID_MODE = 3;
    }
    if (!stays_resident) forget_ended_program(psp);
    pass_to_dos(regs);
}

// The program going resident may have written its own tick handler into
// vector 1Ch, in front of the executive: put the executive's tick work
// first again (the chain rule of supervisor/chain_entries.h; for the first
// re-take: TIMER_BUFFER = CHAIN_TIME, the vector to the tick work, CHAIN_TIME
// = the program's handler).
void timer_retake() {
    Machine& m = *active_machine();
    InterruptsOff off;
    const FarPtr now = m.vector(TICK_VECTOR);
    if (!in_code_segment(now)) {
        if (TICK_ENTRIES.can_retake()) TICK_ENTRIES.retake(TICK_VECTOR, CHAIN_TIME);
    } else if (TICK_ENTRIES.is_retired(now)) {
        TICK_ENTRIES.restore_front(TICK_VECTOR, CHAIN_TIME);
    }
}

void keep_resident(Regs& regs, uint16_t psp) {
    bool room;
    {
        InterruptsOff off;
        room = tsr_count() < PSP_TSR_MAX;
    }
    if (!room) {
        pass_to_dos(regs);  // stays resident unrecorded
        return;
    }
    timer_retake();
    ADD_TSR(psp);
    terminate_path(regs, psp, true);
}

void release_memory(Regs& regs) {
    const uint16_t segment = regs.es;
    regs.flags = INT21_FL;
    call_int21_vec(regs);
    if (regs.carry()) return;
    InterruptsOff off;
    if (int i = find_tsr_entry(segment)) remove_tsr_entry(i);
}

// The chain pointer that stands for vector n, or null for any other vector.
FarPtr* chain_pointer(uint8_t n) {
    switch (n) {
    case DOS_VECTOR: return &INT21_VEC;
    case BREAK_VECTOR: return &CHAIN_BREAK;
    case TICK_VECTOR: return &CHAIN_TIME;
    default: return nullptr;
    }
}

void get_vector(Regs& regs) {
    FarPtr* pointer = chain_pointer(regs.al());
    if (!pointer) return pass_to_dos(regs);
    const FarPtr handler = read_pointer(*pointer);
    regs.es = handler.seg;
    regs.bx = handler.off;
    regs.flags = INT21_FL;
}

void set_vector(Regs& regs) {
    FarPtr* pointer = chain_pointer(regs.al());
    if (!pointer) return pass_to_dos(regs);
    write_pointer(*pointer, regs.ds_dx());
    regs.flags = INT21_FL;
}

// Set date (2Bh) or set time (2Dh): only the guarded form reaches DOS.
void date_time_guard(Regs& regs) {
    if (!date_guard::holds(regs.al(), regs.cx, regs.dx)) {
        regs.set_al(DOS_REFUSED);
        return;
    }
    regs.cx = date_guard::remove(regs.cx);
    regs.dx = date_guard::remove(regs.dx);
    pass_to_dos(regs);
}

void dos_body(Regs& regs) {
    sti();
    INT21_FL = uint16_t(regs.flags | FLAG_INTERRUPT);
    // Kept for this request: requests made while it is held up (the break
    // prompt's own) change CUR_PSP.
    const uint16_t psp = ask_current_psp();
    CUR_PSP = psp;

    if (gate(regs, psp) == Gate::Terminate) return terminate_path(regs, psp, false);

    switch (regs.ah()) {
    case 0x00:
        regs.ax = terminate_request(0);
        return terminate_path(regs, psp, false);
    case 0x2B:
    case 0x2D: return date_time_guard(regs);
    case 0x4C: return terminate_path(regs, psp, false);
    case 0x31: return keep_resident(regs, psp);
    case 0x49: return release_memory(regs);
    case 0x35: return get_vector(regs);
    case 0x25: return set_vector(regs);
    default: return pass_to_dos(regs);
    }
}

// Interrupt 20h: DOS function 4Ch with return code 0.
void old_terminate(Regs& regs) {
    regs.ax = terminate_request(0);
    dos_body(regs);
}

// Interrupt 27h: the resident size in bytes (DX) becomes paragraphs for
// DOS function 31h with return code 0.
void old_tsr_service(Regs& regs) {
    regs.dx = uint16_t((uint32_t(regs.dx) + 15) / 16);
    regs.ax = 0x3100;
    dos_body(regs);
}

}  // namespace

void ADD_TSR(uint16_t psp) {
    InterruptsOff off;
    if (tsr_count() >= PSP_TSR_MAX) return;
    PSP_TSR[0] = uint16_t(PSP_TSR[0] + 2);
    PSP_TSR[tsr_count()] = psp;
}

void call_int21_vec(Regs& regs) {
    InterruptsOff off;
    active_machine()->far_jump(INT21_VEC, regs);
}

void register_interceptor_code() {
    DOS_S1 = add_executive_code("DOS_S1", dos_body);
    DOS_SERVICE = DOS_ENTRIES.install("DOS_SERVICE", &KEMO_21, DOS_S1);
    OLD_TERMINATE = add_executive_code("OLD_TERMINATE", old_terminate);
    OLD_TSR_SERVICE = add_executive_code("OLD_TSR_SERVICE", old_tsr_service);
}

void reset_interceptor() {
    DOS_S1 = OLD_TERMINATE = OLD_TSR_SERVICE = FarPtr();
    INT21_FL = 0;
    CUR_PSP = 0;
    for (uint16_t& w : PSP_TSR) w = 0;
}

}  // namespace kemo
