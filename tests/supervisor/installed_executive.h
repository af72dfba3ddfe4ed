// A simulated PC with the executive installed as at the end of start-up:
// its program prefix, data area and code segment in its memory block, and
// LOAD_INTERRUPTS done. The handlers that were on 1Bh, 1Ch and 15h before
// the executive count their calls, and a handler in front of DOS keeps
// every request that reaches DOS, so that tests see what the executive
// passes on. Guests are run as the executive's outermost children. The
// tick body, the break prompt and the terminate step belong to the layers
// above supervisor/: stand-ins here, the real ones in the fixtures of those
// layers (tests/console/installed_console.h, tests/core/installed_core.h).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/state.h"
#include "base/storage.h"
#include "platform/layout.h"
#include "platform/sim/sim_pc.h"
#include "supervisor/code_segment.h"
#include "supervisor/exec_image.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"
#include "supervisor/launcher.h"
#include "supervisor/supervisor_reset.h"
#include "tests/supervisor/upward_stand_ins.h"

namespace kemo::test {

// Segment of the tests' own handlers: no program's, and not the executive's.
constexpr uint16_t SPY_SEG = 0x0E00;

// A handler that a program hooks into a vector: it notes each call and
// passes on to the handler it found before.
struct Hook {
    std::string name;
    FarPtr at;    // the handler's own address
    FarPtr next;  // where it passes on
    int calls = 0;
    std::vector<uint8_t> functions;  // AH of each call
};

class InstalledExecutive : public ::testing::Test {
protected:
    explicit InstalledExecutive(PcConfig config = {}) : sim(std::move(config)) {}

    void SetUp() override {
        reset_layers();
        exec_psp = sim.create_root_program({"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\"}, "C:\\KEMO.EXE", "");
        PSPSEG = exec_psp;
        exec_image::place_image(exec_psp);
        CSV_TAB[0].VID_SEG = layout::COLOUR_SEG;
        CSV_TAB[0].VID_MODE = 3;

        m.set_vector(0x1C, m.add_code(SPY_SEG, "tick before", [this](Regs&) { ++previous_tick_calls; }));
        m.set_vector(0x1B, m.add_code(SPY_SEG, "break before", [this](Regs&) { ++previous_break_calls; }));
        const FarPtr bios_15 = m.vector(0x15);
        m.set_vector(0x15, m.add_code(SPY_SEG, "system services before", [this, bios_15](Regs& r) {
            previous_cassette_requests.push_back(r);
            m.far_jump(bios_15, r);
        }));
        const FarPtr dos = m.vector(0x21);
        m.set_vector(0x21, m.add_code(SPY_SEG, "DOS requests", [this, dos](Regs& r) {
            dos_requests.push_back(r);
            m.far_jump(dos, r);
        }));
        before_install();
        for (int n = 0; n < 256; ++n) vectors_at_start[n] = m.vector(uint8_t(n));
        ASSERT_TRUE(LOAD_INTERRUPTS());
    }

    // Runs before the vectors are taken at start.
    virtual void before_install() {}

    // Puts the state of the layers the test links back to its values at
    // load and fills the table of upward calls: here supervisor/ and below,
    // with stand-ins for the calls into the layers above
    // (upward_stand_ins.h). A fixture of a higher layer resets that layer
    // and puts in the real calls it has.
    virtual void reset_layers() {
        reset_supervisor();
        install_upward_stand_ins();
    }

    // Registers a guest under path and runs it as the executive's child.
    Status launch(const std::string& path, GuestProgram program) {
        sim.install_guest(path, std::move(program));
        return LAUNCH_CHILD(path.c_str(), PARAM_BLOCK);
    }

    // The requests for one DOS function that reached DOS, in order.
    std::vector<Regs> dos_requests_for(uint8_t function) const {
        std::vector<Regs> out;
        for (const Regs& r : dos_requests)
            if (r.ah() == function) out.push_back(r);
        return out;
    }

    // The return code of the program that ended last (DOS 4Dh, AL).
    uint8_t last_return_code() { return uint8_t(sim.api().return_code()); }

    // Hooks a counting handler directly into the vector table, as a program
    // that does not use DOS function 25h would.
    Hook& hook_directly(Guest& g, uint8_t vector, const std::string& name) {
        Hook& h = hooks.emplace_back();
        h.name = name;
        h.next = g.machine().vector(vector);
        h.at = g.add_code(name, handler_of(h));
        g.machine().set_vector(vector, h.at);
        return h;
    }

    // The same handler, for DOS function 25h after 35h.
    Hook& hook_through_dos(Guest& g, uint8_t vector, const std::string& name) {
        Hook& h = hooks.emplace_back();
        h.name = name;
        h.next = g.dos().get_vector(vector);
        h.at = g.add_code(name, handler_of(h));
        g.dos().set_vector(vector, h.at);
        return h;
    }

    // Every hooked handler's call, in order: its name and AH.
    std::vector<std::string> call_order;
    std::vector<uint8_t> call_functions;

    // The hooked handlers that saw requests for one DOS function, in order.
    std::vector<std::string> order_of(uint8_t function) const {
        std::vector<std::string> out;
        for (size_t i = 0; i < call_order.size(); ++i)
            if (call_functions[i] == function) out.push_back(call_order[i]);
        return out;
    }

    SimPc sim;
    Machine& m = sim.machine;
    uint16_t exec_psp = 0;
    FarPtr vectors_at_start[256];
    int previous_tick_calls = 0;
    int previous_break_calls = 0;
    std::vector<Regs> previous_cassette_requests;
    // Every request that reached DOS, as it reached it.
    std::vector<Regs> dos_requests;
    std::deque<Hook> hooks;

private:
    NativeCode handler_of(Hook& h) {
        return [this, &h](Regs& r) {
            ++h.calls;
            h.functions.push_back(r.ah());
            call_order.push_back(h.name);
            call_functions.push_back(r.ah());
            m.far_jump(h.next, r);
        };
    }
};

}  // namespace kemo::test
