// Installation and removal of the executive's handlers, the keyboard-break
// handler and the residency query, on the simulated PC. What needs the
// real tick body (its re-take of vector 21h, its count) is
// tests/core/shutdown_with_tick_test.cpp.
#include "supervisor/chains.h"
#include "supervisor/interrupts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/state.h"
#include "platform/dos/kernel.h"
#include "supervisor/data_area.h"
#include "supervisor/interceptor.h"
#include "tests/supervisor/interrupts_fixture.h"

namespace kemo {
namespace {

using test::InterruptsTest;

// --- installation -----------------------------------------------------------

TEST_F(InterruptsTest, InstallsTheSevenHandlersAndKeepsTheVectorsOfStartTime) {
    EXPECT_EQ(m.vector(0x15), READ_CASSETTE);
    EXPECT_EQ(m.vector(0x1B), CTRL_BREAK);
    EXPECT_EQ(m.vector(0x1C), TIMER_INT);
    EXPECT_EQ(m.vector(0x20), OLD_TERMINATE);
    EXPECT_EQ(m.vector(0x21), DOS_SERVICE);
    EXPECT_EQ(m.vector(0x23), INTERRUPT_RETURN);
    EXPECT_EQ(m.vector(0x27), OLD_TSR_SERVICE);
    // The whole table is compared, not just the seven vectors taken over, because shutdown is
    // expected to bring all 256 back to these values.
    for (int n = 0; n < 256; ++n) EXPECT_EQ(INT_VEC[n], vectors_at_start[n]) << "vector " << n;
    EXPECT_EQ(INT21_VEC, INT_VEC[0x21]);
    EXPECT_EQ(CHAIN_TIME, INT_VEC[0x1C]);
    // Unlike CHAIN_TIME, the break chain does not start at the saved vector. It begins at the bare
    // return, which fits the break case below where no program has ended yet and the earlier
    // handler is not called.
    EXPECT_EQ(CHAIN_BREAK, INTERRUPT_RETURN);
    EXPECT_EQ(STATE.TB_FLAG.load(), TB_EXEC) << "the delay-list lock is released";
}

TEST_F(InterruptsTest, ResizesSavesAllVectorsDownwardsAndSetsTheDosVectorLast) {
    std::vector<uint16_t> seen;  // AH, AL of the installation's requests
    for (const Regs& r : dos_requests) {
        // AH 4Ah resizes a memory block, 35h reads a vector and 25h sets one. Other DOS requests
        // are dropped, so the order is checked among these three kinds alone.
        if (r.ah() == 0x4A || r.ah() == 0x35 || r.ah() == 0x25) seen.push_back(r.ax);
    }
    std::vector<uint16_t> expected{0x4A00};
    // These run from 35FFh down to 3500h, so all 256 reads come before the first write and no
    // saved vector can already be one of the executive's own.
    for (int n = 255; n >= 0; --n) expected.push_back(uint16_t(0x3500 | n));
    // 21h stands last, so the six other vectors are set while DOS requests still go to the
    // previous handler.
    for (uint8_t n : {0x15, 0x1B, 0x1C, 0x20, 0x23, 0x27, 0x21}) expected.push_back(uint16_t(0x2500 | n));
    EXPECT_EQ(seen, expected);
}

TEST_F(InterruptsTest, KeepsThePrefixDataAndEveryHandlerResident) {
    // The code's offset is rounded up to whole paragraphs: 0123h + 15 = 0132h, and divided by 16
    // that is 13h, so a partly used last paragraph is kept too.
    const uint16_t kept = uint16_t((CODE_SEG - PSPSEG) + (LOAD_INTERRUPTS_START.off + 15) / 16);
    ASSERT_TRUE(block(PSPSEG));
    EXPECT_EQ(block(PSPSEG)->paragraphs, kept);
    // A smaller block than the program was loaded with shows that the resize really gave memory
    // back.
    EXPECT_LT(kept, sim.config.program_paragraphs);
    for (FarPtr handler : {READ_CASSETTE, CTRL_BREAK, INTERRUPT_RETURN, TIMER_INT, TIMER_I1, DOS_SERVICE, DOS_S1,
                           OLD_TERMINATE, OLD_TSR_SERVICE, DOS_ENTRIES.front(), BREAK_ENTRIES.front(),
                           TICK_ENTRIES.front()}) {
        // The offset check on the next line means something only if the handler lies in CODE_SEG,
        // the segment LOAD_INTERRUPTS_START.off is counted in.
        EXPECT_EQ(handler.seg, CODE_SEG);
        EXPECT_LT(handler.off, LOAD_INTERRUPTS_START.off);
    }
}

// --- the residency query ----------------------------------------------------

TEST_F(InterruptsTest, ResidencyQueryIsAnsweredWithTheDataSegment) {
    Regs r;
    make_residency_query(r);
    // Carry and zero are set beforehand so that a handler which clears or recomputes them on its
    // way out is noticed.
    r.flags = FLAG_INTERRUPT | FLAG_CARRY | FLAG_ZERO;
    sim.bios_api().system_services(r);
    EXPECT_EQ(installed_copy_segment(r), DATA_SEG);
    EXPECT_EQ(r.flags, FLAG_INTERRUPT | FLAG_CARRY | FLAG_ZERO) << "flags unchanged";
    EXPECT_TRUE(previous_cassette_requests.empty());
    // The version text starts at offset 10 of the signature "KEMO Ver. 0.90", so the segment in
    // the answer must be the real data area.
    EXPECT_EQ(m.mem.read_string(FarPtr(DATA_SEG, 10), 4), "0.90");
}

TEST_F(InterruptsTest, OtherSystemServiceRequestsPassUntouched) {
    for (uint16_t ax : {uint16_t(0x0200), uint16_t(0x0201), uint16_t(0x0300), uint16_t(0x8800)}) {
        // 100h has a zero low byte: a handler that tested CL instead of the whole of CX would
        // mistake it for the query.
        for (uint16_t cx : {uint16_t(0), uint16_t(1), uint16_t(0x100)}) {
            if ((ax >> 8) == RESIDENCY_FUNCTION && cx == 0) continue;  // the query itself
            previous_cassette_requests.clear();
            Regs r;
            r.ax = ax;
            r.bx = 0x1111;
            r.cx = cx;
            r.dx = 0x2222;
            r.es = 0x3333;
            r.flags = FLAG_INTERRUPT | FLAG_ZERO;
            sim.bios_api().system_services(r);
            ASSERT_EQ(previous_cassette_requests.size(), 1u) << ax << " " << cx;
            const Regs& got = previous_cassette_requests[0];
            EXPECT_EQ(got.ax, ax);
            EXPECT_EQ(got.bx, 0x1111);
            EXPECT_EQ(got.cx, cx);
            EXPECT_EQ(got.dx, 0x2222);
            EXPECT_EQ(got.es, 0x3333);
            EXPECT_EQ(got.flags, FLAG_INTERRUPT | FLAG_ZERO);
            // ES and DX went in nonzero, yet a request nobody answered must not read as an
            // installed copy.
            EXPECT_EQ(installed_copy_segment(r), 0);
        }
    }
}

TEST(ResidencyAnswer, NeedsANonzeroSegmentAndItsCheckValue) {
    Regs r;
    make_residency_query(r);
    EXPECT_EQ(installed_copy_segment(r), 0) << "cleared answer registers";
    r.es = 0x1234;
    r.dx = RESIDENCY_CHECK(0x1234);
    EXPECT_EQ(installed_copy_segment(r), 0x1234);
    // A segment simply repeated in DX is refused, so a handler that happens to leave equal values
    // in ES and DX does not pass for an installed copy.
    r.dx = 0x1234;
    EXPECT_EQ(installed_copy_segment(r), 0);
}

// --- the keyboard break -------------------------------------------------------

struct BreakCase {
    const char* name;
    uint8_t shift;
    uint8_t flags_before;
    // Whether a program is launched and ends before the break. Without Shift, this decides if the
    // break is passed on.
    bool a_program_ended;
    uint8_t flags_after;
    // Expected calls of the earlier break handler after the first break.
    int passed_on;
};

class CtrlBreak : public InterruptsTest, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(CtrlBreak, Case) {
    const BreakCase c = GetParam();
    if (c.a_program_ended) {
        ASSERT_TRUE(launch("C:\\ENDED.EXE", [](Guest&) {}));
    }
    // Set after the launch above, so that nothing the launch does to TB_FLAG can disturb the
    // starting state of the case.
    STATE.TB_FLAG = c.flags_before;
    int attention = 0;
    sim.machine.set_attention_hook([&] { ++attention; });
    sim.set_shift(c.shift);
    sim.ctrl_break();
    EXPECT_EQ(STATE.TB_FLAG.load(), c.flags_after);
    // A cleared TB_CHILD is the sign of a prompt request. With TB_CHILD | TB_ABORT before and
    // TB_ABORT after, one wake-up is expected; with TB_EXEC before there was no TB_CHILD to clear,
    // so none is.
    const bool prompt_requested = (c.flags_before & TB_CHILD) && !(c.flags_after & TB_CHILD);
    EXPECT_EQ(attention, prompt_requested ? 1 : 0) << "the prompt request wakes the backend";
    // Checked before the second break, which may be passed on as well and raise the count.
    EXPECT_EQ(previous_break_calls, c.passed_on);
    sim.ctrl_break();
    EXPECT_EQ(STATE.TB_FLAG.load(), c.flags_after) << "twice is as once";
}

// Either Shift key requests the prompt, but only while TB_CHILD is set; otherwise the break is
// swallowed. Without Shift the flags stay as they are, and the held Ctrl key does not count as
// Shift.
INSTANTIATE_TEST_SUITE_P(
    Cases, CtrlBreak,
    ::testing::Values(BreakCase{"ShiftWhileChildRuns", SHIFT_LEFT, TB_CHILD, false, 0, 0},
                      BreakCase{"RightShiftWhileChildRuns", SHIFT_RIGHT, TB_CHILD | TB_ABORT, true, TB_ABORT, 0},
                      BreakCase{"ShiftWhileExecutiveHoldsConsole", SHIFT_LEFT, TB_EXEC, true, TB_EXEC, 0},
                      BreakCase{"ShiftWhilePromptOpen", SHIFT_RIGHT | SHIFT_LEFT, TB_EXEC, false, TB_EXEC, 0},
                      BreakCase{"NoShiftBeforeAnyProgramEnded", 0, TB_CHILD, false, TB_CHILD, 0},
                      BreakCase{"NoShiftAfterAProgramEnded", SHIFT_CTRL, TB_CHILD, true, TB_CHILD, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- shutdown --------------------------------------------------------------------

TEST_F(InterruptsTest, ShutdownWithoutResidentProgramsRestoresAndThanks) {
    RESTORE_INT();
    expect_all_vectors_as_at_start();
    EXPECT_EQ(screen_lines(), (std::vector<std::string>{"Interrupt vectors restored.", "Thank you for using KEMO."}));
    // screen_lines() drops blank rows, so the exact rows are checked here: the messages stand on
    // rows 1 and 3 with row 2 empty between them.
    EXPECT_EQ(sim.row_text(1).substr(0, 27), "Interrupt vectors restored.") << "framed by LF CR";
    EXPECT_EQ(sim.row_text(3).substr(0, 25), "Thank you for using KEMO.");
}

TEST_F(InterruptsTest, ShutdownReleasesResidentProgramsLastRecordedFirst) {
    const uint16_t a = resident_guest("C:\\A.COM");
    const uint16_t b = resident_guest("C:\\B.COM");
    const uint16_t c = resident_guest("C:\\C.COM");
    // Offset 2Ch of a program's prefix holds its environment segment. It is read now, while the
    // block still belongs to the program.
    const uint16_t env_b = m.mem.read16(FarPtr(b, 0x2C));
    // Drops the requests made by the launches, so that the releases counted below are those of the
    // shutdown.
    dos_requests.clear();
    RESTORE_INT();

    std::vector<uint16_t> released;
    for (const Regs& r : dos_requests_for(0x49)) released.push_back(r.es);
    // Three programs with two blocks each. The even places hold the programs in the order c, b, a,
    // and each environment follows its program, as checked by value for b.
    ASSERT_EQ(released.size(), 6u);
    EXPECT_EQ(released[0], c);
    EXPECT_EQ(released[2], b);
    EXPECT_EQ(released[3], env_b);
    EXPECT_EQ(released[4], a);
    for (uint16_t seg : {a, b, c, env_b}) EXPECT_FALSE(block(seg)) << seg;
    EXPECT_EQ(screen_lines().back(), "Thank you for using KEMO.");
}

TEST_F(InterruptsTest, FailedReleaseStopsTheReleasing) {
    const uint16_t a = resident_guest("C:\\A.COM");
    // Recorded between A and C, this entry makes the second step fail: C is released, 1234h is
    // refused, and A is never reached.
    ADD_TSR(0x1234);  // no memory block
    const uint16_t c = resident_guest("C:\\C.COM");
    RESTORE_INT();
    EXPECT_FALSE(block(c));
    EXPECT_TRUE(block(a)) << "the first recorded program is not touched";
    const std::vector<std::string> lines = screen_lines();
    EXPECT_EQ(lines, (std::vector<std::string>{"Interrupt vectors restored.", "Not all TSRs have been removed."}));
    // The failed release does not hold back the vectors, which are restored in full either way.
    expect_all_vectors_as_at_start();
}

}  // namespace
}  // namespace kemo
