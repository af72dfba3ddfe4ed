/*
 * Gives a simulated program its view of the PC. The constructor reads the command tail,
 * environment and program path from modelled memory once, so later changes there do not show.
 * Computing and running children go through the simulator.
 */
#include "platform/sim/guest.h"

#include "platform/dos/process.h"
#include "platform/sim/sim_pc.h"

namespace kemo {

Guest::Guest(SimPc& sim, const ProgramStart& start) : sim_(sim), start_(start), dos_(sim.machine) {
    const Memory& mem = sim.machine.mem;
    tail_ = command_tail(mem, start.psp_seg);
    const Result<std::vector<std::string>> strings = environment_strings(mem, start.env_seg);
    // If the environment cannot be read, env_ stays empty and lookups return an empty string.
    if (strings) env_ = strings.value;
    own_path_ = environment_program_path(mem, start.env_seg);
}

Pc& Guest::pc() { return sim_; }
Machine& Guest::machine() { return sim_.machine; }
Bios Guest::bios() { return Bios(sim_.machine); }

std::string Guest::env_value(const std::string& name) const {
    // With the equals sign included, PATH does not match PATHEXT=.
    const std::string prefix = name + "=";
    for (const std::string& s : env_)
        if (s.compare(0, prefix.size(), prefix) == 0) return s.substr(prefix.size());
    return {};
}

void Guest::compute(uint32_t ticks) { sim_.tick(ticks); }

FarPtr Guest::add_code(const std::string& name, NativeCode code) {
    return sim_.machine.add_code(start_.psp_seg, name, std::move(code));
}

Status Guest::exec(const std::string& path, const std::string& tail, uint16_t env_seg) {
    return sim_.run(path, tail, env_seg);
}

}  // namespace kemo
