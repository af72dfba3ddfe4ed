// What the bits of TB_FLAG ask of a running program's next DOS request, as
// the interceptor acts on it and the host asks it after every tick.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/base_reset.h"
#include "base/state.h"
#include "supervisor/interceptor.h"

namespace kemo {
namespace {

struct GateCase {
    uint8_t tb_flag;
    RequestGate expected;
};

TEST(RequestGateTest, TheBitsDecide) {
    const GateCase cases[] = {
        {0x00, RequestGate::BreakPrompt},  // Shift-Ctrl-Break cleared TB_CHILD while the child ran
        {0x08, RequestGate::BreakPrompt},  // abort asked as well: the prompt comes first
        {0x40, RequestGate::Pass},         // the child runs
        {0x48, RequestGate::EndProgram},   // the child runs, its end is asked for
        {0xC8, RequestGate::EndProgram},   // with the delay-list lock held
        {0x20, RequestGate::Pass},         // the executive holds the console
        {0x28, RequestGate::Pass},         // the prompt is open, abort chosen: the prompt's own requests pass
        {0x60, RequestGate::Pass},
        {0xA0, RequestGate::Pass},         // as at load
    };
    for (const GateCase& c : cases) {
        EXPECT_EQ(request_gate(c.tb_flag), c.expected) << "TB_FLAG " << int(c.tb_flag);
        STATE.TB_FLAG.store(c.tb_flag);
        EXPECT_EQ(attention_wanted(), c.expected != RequestGate::Pass) << "TB_FLAG " << int(c.tb_flag);
        EXPECT_EQ(executive_holds_console(), (c.tb_flag & 0x20) != 0) << "TB_FLAG " << int(c.tb_flag);
    }
    reset_base();
}

}  // namespace
}  // namespace kemo
