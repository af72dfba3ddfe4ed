// What the host PC asks of the executive, and the end that the signals
// request: the few places where the kemo program ties the host backend to
// the executive's state.
#pragma once

#include <cstdint>

#include "console/main_menu.h"
#include "core/state.h"
#include "platform/host/host_pc.h"

namespace kemo::host_hooks {

// The executive holds the console over a running program (the break
// prompt is open).
inline bool executive_holds_console() { return tb_test(TB_EXEC); }

// Asked after every tick and break: whether the executive wants the running
// program's next DOS request (its run time is up, or the break prompt was
// asked for).
inline bool attention_wanted() {
    const uint8_t f = STATE.TB_FLAG.load();
    const bool abort = (f & TB_CHILD) && (f & TB_ABORT);
    const bool prompt = (f & (TB_CHILD | TB_EXEC)) == 0;
    return abort || prompt;
}

// SIGTERM, SIGHUP, SIGINT and the loss of the terminal: the end "!" gives. The foreground loop runs the
// terminate step at its next turn; a running job's innermost program is
// ended at its next system call first, as the menu's "!" over a running
// program does (each further signal ends the next one).
inline void request_end(HostPc& pc) {
    // Every wait of the executive for a key or a line ends on it.
    pc.machine.request_end();
    pc.interrupt_lock().interrupt([] {
        TERMINATE_PENDING.store(true);
        if (tb_test(TB_CHILD)) tb_set(TB_ABORT);
    });
    pc.machine.request_attention();
}

inline void connect(HostPcOptions& options) {
    options.executive_holds_console = executive_holds_console;
    options.attention_wanted = attention_wanted;
    // The terminal lost: the end SIGHUP gives.
    options.end_request = [](HostPc& pc) { request_end(pc); };
}

}  // namespace kemo::host_hooks
