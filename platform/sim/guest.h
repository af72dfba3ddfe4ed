// What a guest program gets: a C++ function registered under a file name
// runs as that program inside DOS's load-and-execute. Its DOS requests go
// through vector 21h like any program's; it ends by a terminate request
// (4Ch, 31h, 00h, interrupt 20h or 27h) or by returning (4Ch with code 0),
// and is then unwound back to its 4Bh.
//
// A guest must not catch everything (catch (...)) around its DOS requests:
// the end of a program travels as an exception of the sim's own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/dos_api.h"
#include "platform/pc.h"

namespace kemo {

class SimPc;

class Guest {
public:
    Guest(SimPc& sim, const ProgramStart& start);

    SimPc& sim() { return sim_; }
    Pc& pc();
    Machine& machine();
    Dos& dos() { return dos_; }
    Bios bios();

    uint16_t psp() const { return start_.psp_seg; }
    uint16_t env_seg() const { return start_.env_seg; }
    const std::string& dos_path() const { return start_.dos_path; }   // as given to 4Bh
    const std::string& host_path() const { return start_.host_path; }
    // The command tail from the PSP, without count byte and CR.
    const std::string& tail() const { return tail_; }
    // The environment strings and the program's own full path after them.
    const std::vector<std::string>& env() const { return env_; }
    const std::string& own_path() const { return own_path_; }
    // The value of NAME=value, or empty.
    std::string env_value(const std::string& name) const;

    // Runs for n timer ticks without any DOS request.
    void compute(uint32_t ticks);
    // Registers native code in the guest's own segment (a handler it hooks
    // into a vector, for instance).
    FarPtr add_code(const std::string& name, NativeCode code);
    // 4Bh/00h of another program with this tail and environment segment
    // (0 = a copy of this program's environment).
    Status exec(const std::string& path, const std::string& tail = "", uint16_t env_seg = 0);

private:
    SimPc& sim_;
    ProgramStart start_;
    Dos dos_;
    std::string tail_;
    std::vector<std::string> env_;
    std::string own_path_;
};

using GuestProgram = std::function<void(Guest&)>;

}  // namespace kemo
