// The executive's three interrupt chains: DOS services (21h), the keyboard
// break (1Bh) and the user timer tick (1Ch). For each, the entry the
// executive installs on the vector, where that entry jumps, the handler that
// follows the executive, and its entries on the chain (chain_entries.h).
// Installation (interrupts.h) sets them up, the interceptor answers and
// takes the vector requests for these vectors from them, and the tick
// (core/tick.h) re-takes the vectors a program wrote directly.
#pragma once

#include "platform/types.h"
#include "supervisor/chain_entries.h"

namespace kemo {

// The 256 vectors as DOS function 35h reported them at installation.
extern FarPtr INT_VEC[256];

// DOS services. The handler of interrupt 21h: a far jump through KEMO_21.
extern FarPtr DOS_SERVICE;
// Where DOS_SERVICE jumps: DOS_S1 until the DOS vector is re-taken.
extern FarPtr KEMO_21;
// The DOS service handler that follows the executive; every request the
// interceptor passes on goes there.
extern FarPtr INT21_VEC;
// The executive's entries on the DOS chain (DOS_SERVICE is entry 0).
extern EntryChain DOS_ENTRIES;

// The keyboard break. The handler of interrupt 1Bh.
extern FarPtr CTRL_BREAK;
// The break handler that follows the executive's: INTERRUPT_RETURN until
// the first program ends.
extern FarPtr CHAIN_BREAK;
// The executive's entries on the break chain (CTRL_BREAK is entry 0).
extern EntryChain BREAK_ENTRIES;

// The user tick (the handler itself is core/tick.h).
// The entry installed on vector 1Ch: a far jump through TIMER_BUFFER.
extern FarPtr TIMER_INT;
// The tick body.
extern FarPtr TIMER_I1;
// Where TIMER_INT jumps: TIMER_I1 until the tick chain is re-taken.
extern FarPtr TIMER_BUFFER;
// The handler every passed-on tick goes to.
extern FarPtr CHAIN_TIME;
// The executive's entries on the tick chain (TIMER_INT is entry 0).
extern EntryChain TICK_ENTRIES;

// Puts INT_VEC and the chains' addresses back to their values at load.
void reset_chains();

}  // namespace kemo
