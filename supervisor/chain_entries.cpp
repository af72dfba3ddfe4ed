/*
 * Gives one interrupt vector a stock of jump entries registered in advance, so the executive
 * regains the front by changing links, not by adding code. used_ counts the fresh entries
 * consumed, and front_ is the index of the current front.
 */
#include "supervisor/chain_entries.h"

#include <string>

#include "platform/machine.h"
#include "supervisor/code_segment.h"

namespace kemo {

FarPtr EntryChain::install(const char* name, FarPtr* first_link, FarPtr body) {
    front_ = 0;
    used_ = 0;
    link_[0] = first_link;
    *first_link = body;
    for (int k = 1; k < ENTRIES; ++k) {
        own_link_[k] = body;
        link_[k] = &own_link_[k];
    }
    for (int k = 0; k < ENTRIES; ++k) {
        const std::string entry_name = k == 0 ? std::string(name) : std::string(name) + " entry " + std::to_string(k);
        FarPtr* link = link_[k];
        // Captures the link's address, not its value, so later link changes take effect; this
        // object must therefore stay where it is.
        address_[k] = add_executive_code(entry_name, [link](Regs& regs) { active_machine()->far_jump(*link, regs); });
    }
    return address_[0];
}

bool EntryChain::is_retired(FarPtr p) const {
    for (int k = 0; k <= used_; ++k) {
        if (k != front_ && address_[k] == p) return true;
    }
    return false;
}

void EntryChain::retake(uint8_t vector, FarPtr& chain_target) {
    Machine& m = *active_machine();
    const FarPtr found = m.vector(vector);
    *link_[front_] = chain_target;
    front_ = ++used_;
    m.set_vector(vector, address_[front_]);
    // Changed last, because the old front's link first needs the previous target.
    chain_target = found;
}

void EntryChain::restore_front(uint8_t vector, FarPtr& chain_target) {
    Machine& m = *active_machine();
    const FarPtr found = m.vector(vector);
    for (int k = 0; k <= used_; ++k) {
        // A handler that matches no retired entry leaves vector and target untouched.
        if (k != front_ && address_[k] == found) {
            chain_target = *link_[k];
            m.set_vector(vector, address_[front_]);
            return;
        }
    }
}

}  // namespace kemo
