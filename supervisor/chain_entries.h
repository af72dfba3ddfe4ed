// The executive's entries on one interrupt chain (21h, 1Bh or 1Ch) and the
// rule that keeps the executive first on that chain when other programs
// write the vector directly.
//
// Each entry is a far address in the executive's code segment that jumps
// through its own link: to the executive's body for the vector, or past it.
// Entry 0 is the installed handler (DOS_SERVICE through KEMO_21, TIMER_INT
// through TIMER_BUFFER, CTRL_BREAK through its own link); the others are
// fresh entries, each used once.
//
// The rule. The front is the entry the executive last put into the vector.
// A program that writes the vector directly finds the front there and saves
// it as its chain target. A re-take then
//   1. points the front's link at the executive's chain target (the handler
//      that followed the executive until now), so the front becomes a pure
//      forwarder: the writing program passes requests on to the handler that
//      preceded it in the executive's chain, past the executive's body;
//   2. puts a fresh entry, whose link is the body, into the vector;
//   3. makes the handler found in the vector the executive's chain target.
// The chain then runs: the executive's body, the newest direct writer, older
// direct writers, then the handler that followed the executive before. The
// body can be reached only through the front, which no program has saved, so
// no chain becomes circular and no handler runs twice for one request. For
// the first re-take of the DOS vector step 1 is exactly KEMO_21 = INT21_VEC.
//
// A program that later writes back the (now forwarding) entry it had saved
// takes itself out of the chain; the executive then puts its front back and
// takes that entry's link as its chain target, so it stays first.
//
// Every entry is registered once at installation, below LOAD_INTERRUPTS, so
// that the memory resize keeps them. When the fresh entries of a chain are
// used up, a further direct writer is left in front: the executive's body
// still runs once per request, behind it.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

class EntryChain {
public:
    static constexpr int FRESH_ENTRIES = 64;

    // Registers entry 0 and the fresh entries in the code segment. Entry 0
    // jumps through first_link, which is set to body; every fresh entry's
    // link starts at body. Returns entry 0's address.
    FarPtr install(const char* name, FarPtr* first_link, FarPtr body);

    FarPtr first() const { return address_[0]; }
    FarPtr front() const { return address_[front_]; }
    bool can_retake() const { return used_ < FRESH_ENTRIES; }

    // True for an entry that has become a forwarder (an entry of this chain
    // that is not the front).
    bool is_retired(FarPtr p) const;

    // The re-take above, for the handler now in the vector. The caller holds
    // the interrupt lock and has checked can_retake(). chain_target is the
    // executive's pointer to the handler that follows it (INT21_VEC,
    // CHAIN_BREAK, CHAIN_TIME).
    void retake(uint8_t vector, FarPtr& chain_target);

    // The vector holds a retired entry: puts the front back into the vector
    // and takes the retired entry's link as the chain target. The caller
    // holds the interrupt lock.
    void restore_front(uint8_t vector, FarPtr& chain_target);

private:
    static constexpr int ENTRIES = 1 + FRESH_ENTRIES;
    FarPtr address_[ENTRIES];
    FarPtr* link_[ENTRIES] = {};
    FarPtr own_link_[ENTRIES];
    int front_ = 0;
    int used_ = 0;
};

}  // namespace kemo
