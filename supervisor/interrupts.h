// Installing the executive's interrupt handlers and taking them out again.
// LOAD_INTERRUPTS gives back the memory of the start-up code, keeps a copy
// of all 256 vectors as they were, and installs the seven handlers; the
// keyboard-break handler CTRL_BREAK turns Shift-Ctrl-Break into a request
// for the break prompt; READ_CASSETTE answers the residency query on the
// system-services interrupt; RESTORE_INT puts every vector back, releases
// the programs that went resident and says goodbye.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// Handler addresses, set when the code is registered (the chains' own,
// CTRL_BREAK among them, are in supervisor/chains.h).
extern FarPtr INTERRUPT_RETURN;  // interrupt 23h and the first CHAIN_BREAK
extern FarPtr READ_CASSETTE;     // interrupt 15h

// The residency query: system-services function 02h (the cassette read)
// with a count of 0 in CX. An installed copy answers with its data-area
// segment in ES and the check value in DX; a copy is installed when ES is
// nonzero and DX equals RESIDENCY_CHECK(ES).
constexpr uint8_t RESIDENCY_FUNCTION = 0x02;
constexpr uint16_t RESIDENCY_KEY = 0x4B4D;
constexpr uint16_t RESIDENCY_CHECK(uint16_t segment) { return uint16_t(segment ^ RESIDENCY_KEY); }

// Sets up the registers of the query (the answer registers cleared).
void make_residency_query(Regs& regs);
// The installed copy's data-area segment from the answer, or 0 for none.
uint16_t installed_copy_segment(const Regs& answer);

// The shutdown messages.
inline constexpr char MSG_REL1[] = "\n\rInterrupt vectors restored.\n\r$";
inline constexpr char MSG_OFF[] = "\n\rThank you for using KEMO.\n\r$";
inline constexpr char MSG_REL2[] = "\n\rNot all TSRs have been removed.\n\r$";

// Registers all of the executive's handlers in the code segment, then
// gives back the memory above this routine (PSPSEG must be set), saves the
// 256 vectors, installs the handlers of 15h, 1Bh, 1Ch, 20h, 23h, 27h and,
// last, 21h, and releases the delay-list lock. Always succeeds.
Status LOAD_INTERRUPTS();

// Address that stands for the start of LOAD_INTERRUPTS in the code
// segment: everything below it stays resident.
extern FarPtr LOAD_INTERRUPTS_START;

// Puts every vector back as it was at installation, sets the foreground
// video mode, shows the messages and releases the recorded resident
// programs, last recorded first.
void RESTORE_INT();

// Puts the handler addresses back to their values at load.
void reset_interrupts();

}  // namespace kemo
