// The sim's backend: the virtual clock and the guest programs. A 4Bh of a
// file whose name (case-insensitive, without directory) has a registered
// guest runs that guest inside the request; any other file is no loadable
// program (error 11).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/sim/guest.h"
#include "platform/sim/virtual_clock.h"

namespace kemo {

class SimBackend : public Backend {
public:
    LocalMicros now() override { return clock.now(); }
    // The time of the ticks alone: moving the clock without ticks (a new
    // start time, time added) moves now() against it.
    LocalMicros steady_now() override { return LocalMicros(VirtualClock::micros_of_ticks(clock.ticks())); }
    uint16_t check_loadable(const std::string& host_path) override;
    Status run_program(Pc& pc, const ProgramStart& start) override;
    // Unwinds the running guest back to its run_program. With no guest
    // running (the program that the test itself made) the end is recorded
    // in faults and the call returns.
    void end_program(Pc& pc, uint8_t code, EndKind kind) override;

    void add_guest(const std::string& file_name, GuestProgram program);
    // Guests running now, innermost last (their PSPs).
    const std::vector<uint16_t>& running() const { return running_; }

    VirtualClock clock;
    std::vector<std::string> faults;

private:
    friend class SimPc;
    SimPc* sim_ = nullptr;
    std::map<std::string, GuestProgram> guests_;  // by upper-case file name
    std::vector<uint16_t> running_;
};

}  // namespace kemo
