// The DOS service interceptor. Every DOS request of every program, the
// executive's own included, passes DOS_SERVICE first. It ends a program
// whose run time is used up or that the user chose to abort at its next DOS
// request, opens the break prompt inside the next request once it has been
// asked for, refuses date and time changes except the executive's own
// guarded ones, records programs that go resident, answers and takes the
// vector requests for 21h, 1Bh and 1Ch from the executive's own chain
// pointers, and resets the break chain and the foreground video state at
// every program termination. Interrupts 20h and 27h are turned into DOS
// functions 4Ch and 31h and fed through the same body.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The interceptor's body, where the DOS chain's KEMO_21 jumps
// (supervisor/chains.h).
extern FarPtr DOS_S1;
// Handlers of interrupts 20h and 27h.
extern FarPtr OLD_TERMINATE;
extern FarPtr OLD_TSR_SERVICE;

// Flags image taken at the start of every request, interrupts enabled.
extern uint16_t INT21_FL;
// PSP of the program whose request is being handled.
extern uint16_t CUR_PSP;

// The programs that went resident: word 0 is twice their number, words 1
// to 255 their PSP segments in the order of recording.
constexpr int PSP_TSR_MAX = 255;
extern uint16_t PSP_TSR[PSP_TSR_MAX + 1];
inline int tsr_count() { return PSP_TSR[0] / 2; }

// Appends psp to PSP_TSR unless 255 programs are recorded. Runs with
// interrupts disabled (it takes the lock itself if the caller has not).
void ADD_TSR(uint16_t psp);

// Gives back the memory of resident programs that have ended all the same
// (the machine reports it: a backend whose resident programs are processes
// left running, once all of them have ended): their prefix block and its
// environment are released through DOS and their entries leave PSP_TSR.
// Without this, programs that leave processes behind would in time fill
// memory and no program could be loaded any more. Runs in the foreground
// while no program runs.
void release_ended_residents();

// Return codes forced on the program that is ended.
constexpr uint8_t RC_RUN_TIME_USED = 0xF0;
constexpr uint8_t RC_ABORTED = 0xFE;

// What the bits of TB_FLAG ask of the running program's next DOS request:
// nothing, the break prompt (Shift-Ctrl-Break was pressed while the
// outermost child ran: neither TB_CHILD nor TB_EXEC set), or its end (its
// run time is used up or the user chose abort: TB_CHILD and TB_ABORT).
enum class RequestGate : uint8_t { Pass, BreakPrompt, EndProgram };
RequestGate request_gate(uint8_t tb_flag);

// Asked by the host after every tick and break: whether the executive wants
// the running program's next DOS request (the gate above is not Pass).
bool attention_wanted();

// Whether the executive holds the console over a running program (the
// break prompt is open: TB_EXEC).
bool executive_holds_console();

// Makes a DOS request without passing the interceptor: calls INT21_VEC as
// an interrupt would, with interrupts disabled for the call and the lock
// put back as found afterwards. For the interceptor's own requests and the
// break prompt's.
void call_int21_vec(Regs& regs);

// Registers DOS_SERVICE (with its fresh entries), DOS_S1, OLD_TERMINATE and
// OLD_TSR_SERVICE in the code segment and points KEMO_21 at DOS_S1. Part of
// installation.
void register_interceptor_code();

// Puts the interceptor's variables and PSP_TSR back to their values at load.
void reset_interceptor();

}  // namespace kemo
