// Stand-ins for the calls that go up from supervisor/ (base/hooks.h), for
// the tests of supervisor/ and the layers above it that link no core/: the
// tick body passes every tick on and does nothing else, the break prompt
// only counts that it was opened and leaves TB_FLAG as it finds it, and the
// terminate step fails the test, since no test below core/ may reach it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "base/hooks.h"
#include "base/state.h"
#include "platform/machine.h"
#include "supervisor/chains.h"
#include "supervisor/code_segment.h"
#include "supervisor/interrupts.h"

namespace kemo::test {

// How often the break prompt's stand-in was opened since the last
// install_upward_stand_ins().
inline int break_prompts_opened = 0;

inline uint8_t break_prompt_stand_in() {
    ++break_prompts_opened;
    return uint8_t(STATE.TB_FLAG.load() & TB_ABORT);
}

// Registers TIMER_INT and a TIMER_I1 that goes straight on to CHAIN_TIME,
// as core's register_tick_code registers the real tick body.
inline void register_passing_tick() {
    TIMER_I1 = add_executive_code("TIMER_I1 stand-in", [](Regs& regs) { active_machine()->far_jump(CHAIN_TIME, regs); });
    TIMER_INT = TICK_ENTRIES.install("TIMER_INT", &TIMER_BUFFER, TIMER_I1);
}

inline void terminate_step_stand_in() { ADD_FAILURE() << "the terminate step MAIN3 was called below core/"; }

// Fills every entry of HOOKS with its stand-in.
inline void install_upward_stand_ins() {
    break_prompts_opened = 0;
    HOOKS.BREAK_OPTION = break_prompt_stand_in;
    HOOKS.register_tick_code = register_passing_tick;
    HOOKS.MAIN3 = terminate_step_stand_in;
}

}  // namespace kemo::test
