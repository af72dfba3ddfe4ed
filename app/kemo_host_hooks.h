// What the host PC asks of the executive, and the end that the signals
// request: the few places where the kemo program ties the host backend to
// the executive's state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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
inline void request_end(HostPc& pc, const std::string& reason = "\"!\"") {
    pc.host_backend().set_end_reason(reason);
    // Every wait of the executive for a key or a line ends on it.
    pc.machine.request_end();
    pc.interrupt_lock().interrupt([] {
        TERMINATE_PENDING.store(true);
        if (tb_test(TB_CHILD)) tb_set(TB_ABORT);
    });
    pc.machine.request_attention();
}

// The job being started or run (0: none); a shell or the boot batch file
// is none.
inline uint8_t current_job() { return STATE.RUNNING.load(); }

// The queues, the next ten releases and the running job's run time, read
// as the tick sees them (under the interrupt lock).
inline ExecutiveView executive_view(HostPc& pc) {
    ExecutiveView v;
    pc.interrupt_lock().interrupt([&v] {
        for (uint8_t j = STATE.JOBHEAD; j != 0 && v.job_queue.size() < JOB_COUNT; j = STATE.JOB[j].ELINK)
            v.job_queue.push_back(j);
        for (uint8_t j = STATE.CYCHEAD; j != 0 && v.cycle_queue.size() < JOB_COUNT; j = STATE.JOB[j].ELINK)
            v.cycle_queue.push_back(j);
        // The delay list holds each job's delay after the one before it,
        // from the charge instant (DOSTIME less the REMAIN seconds not
        // charged yet); a periodic job comes back a period after each
        // release. The instants are second counts of the executive's own
        // time base, as the delay manager will release them: the same
        // START + k x PERIOD that kemo-sched plan prints.
        std::vector<std::tuple<int64_t, uint8_t, uint32_t>> due;  // second count, job, period
        int64_t at = int64_t(STATE.DOSTIME) - int64_t(STATE.REMAIN);
        size_t listed = 0;
        for (uint8_t j = STATE.DLYHEAD; j != 0 && listed++ < JOB_COUNT; j = STATE.JOB[j].DLINK) {
            at += STATE.JOB[j].DELAY;
            due.emplace_back(at, j, STATE.JOB[j].PERIOD);
        }
        while (v.next.size() < 10 && !due.empty()) {
            auto soonest = std::min_element(due.begin(), due.end());
            const auto [when, job, period] = *soonest;
            if (when > int64_t(UINT32_MAX)) break;
            v.next.emplace_back(job, uint32_t(when));
            if (period) *soonest = {when + period, job, period};
            else due.erase(soonest);
        }
        const uint8_t running = STATE.RUNNING.load();
        v.running_limit_s = running ? STATE.JOB[running].DURATION : 0;
        // The run-time charge borrowed: the timer wrapped past its limit.
        v.running_over_limit = running != 0 && STATE.RUNNING_TIMER > STATE.JOB[running].DURATION;
    });
    return v;
}

inline void connect(HostPcOptions& options) {
    options.executive_holds_console = executive_holds_console;
    options.attention_wanted = attention_wanted;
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
