#include "supervisor/chains.h"

namespace kemo {

FarPtr INT_VEC[256];

FarPtr DOS_SERVICE;
FarPtr KEMO_21;
FarPtr INT21_VEC;
EntryChain DOS_ENTRIES;

FarPtr CTRL_BREAK;
FarPtr CHAIN_BREAK;
EntryChain BREAK_ENTRIES;

FarPtr TIMER_INT;
FarPtr TIMER_I1;
FarPtr TIMER_BUFFER;
FarPtr CHAIN_TIME;
EntryChain TICK_ENTRIES;

void reset_chains() {
    for (FarPtr& v : INT_VEC) v = FarPtr();
    DOS_SERVICE = KEMO_21 = INT21_VEC = FarPtr();
    CTRL_BREAK = CHAIN_BREAK = FarPtr();
    TIMER_INT = TIMER_I1 = TIMER_BUFFER = CHAIN_TIME = FarPtr();
}

}  // namespace kemo
