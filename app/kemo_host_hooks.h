// What the host PC asks of the executive, and the end that the signals
// request: the few places where the kemo program ties the host backend to
// the executive's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/delay_view.h"
#include "base/storage.h"
#include "console/main_menu.h"
#include "supervisor/interceptor.h"
#include "platform/host/host_pc.h"

namespace kemo::host_hooks {

// SIGTERM, SIGHUP, SIGINT and the loss of the terminal: the end "!" gives.
// The foreground loop runs the terminate step at its next turn; over running
// programs the host first ends every launch's whole process tree
// (end_wanted), and the innermost program's next system call is ended too,
// as the menu's "!" over a running program does.
inline void request_end(HostPc& pc, const std::string& reason = "\"!\"") {
    pc.host_backend().set_end_reason(reason);
    // Every wait of the executive for a key or a line ends on it.
    pc.machine.request_end();
    pc.interrupt_lock().interrupt(request_terminate);
    pc.machine.request_attention();
}

// The job being started or run (0: none); a shell or the boot batch file
// is none.
inline uint8_t current_job() { return job_running(); }

// The queues, the next ten releases and the running job's run time, read
// as the tick sees them (under the interrupt lock).
inline ExecutiveView executive_view(HostPc& pc) {
    ExecutiveView v;
    pc.interrupt_lock().interrupt([&v] {
        const Queues q = queues();
        v.job_queue = q.job_queue;
        v.cycle_queue = q.cycle_queue;
        // The instants are second counts of the executive's own time base,
        // as the delay manager will release them: the same START + k x
        // PERIOD that kemo-sched plan prints.
        v.next = next_releases(10);
        const RunningJob running = running_job();
        v.running_limit_s = running.limit_s;
        v.running_over_limit = running.over_limit;
    });
    return v;
}

inline void connect(HostPcOptions& options) {
    options.executive_holds_console = kemo::executive_holds_console;
    options.attention_wanted = kemo::attention_wanted;
    options.current_job = current_job;
    options.executive_view = executive_view;
    // The terminal lost: the end SIGHUP gives.
    options.end_request = [](HostPc& pc) { request_end(pc, "terminal lost"); };
}

// The executive is ending ("!" chosen, or an end signal): running programs'
// whole trees are ended.
inline bool end_wanted() { return TERMINATE_PENDING.load(); }

inline void connect_backend(HostBackend& backend, bool overrun_ends_job) {
    backend.set_end_wanted(end_wanted);
    backend.set_whole_job_code(overrun_ends_job ? std::optional<uint8_t>(RC_RUN_TIME_USED) : std::nullopt);
}

}  // namespace kemo::host_hooks
