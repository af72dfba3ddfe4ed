// What the host PC asks of the executive, and the end that the signals
// request: the few places where the kemo program ties the host backend to
// the executive's state.
#pragma once

#include <cstdint>
#include <optional>

#include "console/main_menu.h"
#include "base/state.h"
#include "supervisor/interceptor.h"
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

// SIGTERM, SIGHUP, SIGINT and the loss of the terminal: the end "!" gives.
// The foreground loop runs the terminate step at its next turn; over running
// programs the host first ends every launch's whole process tree
// (end_wanted), and the innermost program's next system call is ended too,
// as the menu's "!" over a running program does.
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

// The executive is ending ("!" chosen, or an end signal): running programs'
// whole trees are ended.
inline bool end_wanted() { return TERMINATE_PENDING.load(); }

inline void connect_backend(HostBackend& backend, bool overrun_ends_job) {
    backend.set_end_wanted(end_wanted);
    backend.set_whole_job_code(overrun_ends_job ? std::optional<uint8_t>(RC_RUN_TIME_USED) : std::nullopt);
}

}  // namespace kemo::host_hooks
