// The screen helpers of base/screen_util.h on the sim.
#include "base/screen_util.h"

#include <gtest/gtest.h>

#include <string>

#include "base/base_reset.h"
#include "base/storage.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// Runs PUT_STRIPE on a simulated PC and reads the cells back, checking that the top row changes
// its attributes but keeps its text.
class ScreenUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_base();
        sim.create_root_program({"COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", "");
        CSV_TAB[0].VID_SEG = 0xB800;
        CSV_TAB[0].VID_MODE = 3;
        CSV_TAB[0].VID_PAGE = 0;
    }

    SimPc sim;
};

TEST_F(ScreenUtilTest, PutStripeChangesOnlyTopRowAttributes) {
    sim.api().print("abc$");
    // Row 1 is sampled before the call, character and attribute together, to show a stripe that
    // runs past the 80 cells.
    const VideoCell below = sim.cell(1, 0);
    PUT_STRIPE(0xF8);
    for (uint8_t col = 0; col < 80; ++col) EXPECT_EQ(sim.cell(0, col).attr, 0xF8);
    EXPECT_EQ(sim.row_text(0).substr(0, 3), "abc");
    EXPECT_EQ(sim.cell(1, 0), below);
}

}  // namespace
}  // namespace kemo
