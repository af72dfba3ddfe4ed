// The DOS service interceptor on the simulated PC: the gate, the dispatch
// table, the terminate path, resident programs and the date and time guard.
// The tick body and the break prompt are stand-ins here
// (tests/supervisor/upward_stand_ins.h); what needs the real tick (the run
// time's abort, the re-take of vector 21h) is
// tests/core/interceptor_with_tick_test.cpp.
#include "supervisor/chains.h"
#include "supervisor/interceptor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/state.h"
#include "platform/dos/kernel.h"
#include "supervisor/date_guard.h"
#include "tests/supervisor/installed_executive.h"
#include "tests/supervisor/interceptor_fixture.h"
#include "tests/support/layout_literals.h"

namespace kemo {
namespace {

using test::InstalledExecutive;
using test::InterceptorTest;

// Runs guest programs under the installed executive and checks what its DOS interceptor lets
// through, changes or refuses. A guest's request meets the executive first, and what is passed on
// is noted by the handler in front of DOS, so a test can compare the guest's view with the request
// DOS received. Program ends also update shared state that later launches depend on: the table of
// resident programs PSP_TSR, the chain pointers such as CHAIN_BREAK and the foreground video state
// in CSV_TAB. Checks placed inside a guest's body see that state while the program runs, those
// after launch() see it once the end has been handled.
constexpr uint8_t RESIDENT = uint8_t(EndKind::Resident);

// --- the gate ---------------------------------------------------------------

TEST_F(InterceptorTest, BreakRequestOpensThePromptAtTheNextRequestWhichThenGoesAhead) {
    ASSERT_TRUE(launch("C:\\EDITOR.EXE", [&](Guest& g) {
        sim.set_shift(SHIFT_LEFT);
        sim.ctrl_break();
        sim.set_shift(0);
        // Between the break and the next DOS request neither the child nor the executive has the
        // console bit.
        EXPECT_FALSE(tb_test(TB_CHILD));
        EXPECT_FALSE(tb_test(TB_EXEC));
        // This request is the one that opens the prompt; it must still create the file once the
        // prompt has closed.
        EXPECT_TRUE(g.dos().create("C:\\KEPT.TXT"));
        EXPECT_EQ(test::break_prompts_opened, 1);
        EXPECT_TRUE(tb_test(TB_CHILD)) << "the prompt's end gives the console back";
        EXPECT_FALSE(tb_test(TB_EXEC));
    }));
    EXPECT_TRUE(sim.read_file("C:\\KEPT.TXT"));
    EXPECT_EQ(return_word(), 0);
}

TEST_F(InterceptorTest, ExecutivesOwnRequestsPassWhateverTheAbortBit) {
    // No child is running, so these requests are the executive's own. They must neither be stopped
    // by a pending abort nor use it up: the bit is still set afterwards for the program it is
    // meant for.
    tb_set(TB_ABORT);
    const Result<uint16_t> file = sim.api().create("C:\\OWN.TXT");
    ASSERT_TRUE(file);
    sim.api().close(file.value);
    EXPECT_TRUE(tb_test(TB_ABORT));
    EXPECT_TRUE(tb_test(TB_EXEC));
}

// --- terminating requests -----------------------------------------------------

struct EndCase {
    const char* name;
    std::function<void(Guest&)> end;
    // The word DOS function 4Dh gives: the kind of end in the high byte, the return code in the
    // low byte. A plain end with code 7 gives 7, a resident one with code 9 gives RESIDENT << 8 |
    // 9.
    uint16_t return_word;
};

class ProgramEnd : public InterceptorTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ProgramEnd, EndsWithItsReturnCode) {
    bool after = false;
    ASSERT_TRUE(launch("C:\\ENDER.EXE", [&](Guest& g) {
        GetParam().end(g);
        // Not reached, since a terminating request does not come back to the program; the flag
        // staying false proves it.
        after = true;
    }));
    EXPECT_FALSE(after);
    EXPECT_EQ(return_word(), GetParam().return_word);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ProgramEnd,
    ::testing::Values(EndCase{"Function00",
                              [](Guest& g) {
                                  Regs r;
                                  r.ax = 0x0000;
                                  g.dos().call(r);
                              },
                              0},
                      EndCase{"Interrupt20",
                              [](Guest& g) {
                                  Regs r;
                                  r.ax = 0x4C07;  // ignored: interrupt 20h always ends with 0
                                  g.machine().raise(0x20, r);
                              },
                              0},
                      EndCase{"Function4C", [](Guest& g) { g.dos().terminate(7); }, 7},
                      EndCase{"Function31", [](Guest& g) { g.dos().keep_resident(9, 0x20); }, RESIDENT << 8 | 9}),
    [](const auto& info) { return std::string(info.param.name); });

// Interrupt 27h takes a size in bytes, function 31h one in paragraphs of 16 bytes. Rounding up
// matters for the odd byte: 16 bytes fit in 1 paragraph, 17 need 2.
struct TsrSize {
    uint16_t bytes;
    uint16_t paragraphs;
};

class Interrupt27 : public InterceptorTest, public ::testing::WithParamInterface<TsrSize> {};

TEST_P(Interrupt27, KeepsTheSizeRoundedUpToParagraphs) {
    uint16_t psp = 0;
    ASSERT_TRUE(launch("C:\\TSR.COM", [&](Guest& g) {
        psp = g.psp();
        Regs r;
        r.dx = GetParam().bytes;
        g.machine().raise(0x27, r);
    }));
    EXPECT_EQ(return_word(), RESIDENT << 8);
    // DOS gets the interrupt as a single function 31h request, with the size already converted in
    // DX and a return code of 0 in AL.
    const std::vector<Regs> kept = dos_requests_for(0x31);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].al(), 0) << "return code";
    EXPECT_EQ(kept[0].dx, GetParam().paragraphs);
    ASSERT_TRUE(block(psp));
    EXPECT_EQ(block(psp)->owner, psp);
    ASSERT_EQ(tsr_count(), 1);
    // Programs are recorded from entry 1 on, as entry 0 is taken by the table's length.
    EXPECT_EQ(PSP_TSR[1], psp);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Interrupt27,
                         ::testing::Values(TsrSize{1, 1}, TsrSize{16, 1}, TsrSize{17, 2}, TsrSize{0x100, 0x10}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.bytes); });

// --- resident programs ----------------------------------------------------

TEST_F(InterceptorTest, KeepResidentRecordsTheProgramsInOrder) {
    const uint16_t a = resident_guest("C:\\A.COM");
    const uint16_t b = resident_guest("C:\\B.COM", 0x11);
    ASSERT_EQ(tsr_count(), 2);
    // Entry 0 counts in bytes: two entries of two bytes each make 4, while tsr_count() gives 2.
    EXPECT_EQ(PSP_TSR[0], 4);
    EXPECT_EQ(PSP_TSR[1], a);
    EXPECT_EQ(PSP_TSR[2], b);
    EXPECT_EQ(block(b)->paragraphs, 0x11);
}

TEST_F(InterceptorTest, ReleasingARecordedBlockTakesItOut) {
    const uint16_t a = resident_guest("C:\\A.COM");
    const uint16_t b = resident_guest("C:\\B.COM");
    const uint16_t c = resident_guest("C:\\C.COM");
    // Releasing the middle one of three shows that the table closes up: the entry of c moves from
    // 3 to 2, and the order is kept.
    ASSERT_TRUE(launch("C:\\UNLOAD.EXE", [&](Guest& g) { EXPECT_TRUE(g.dos().release(b)); }));
    ASSERT_EQ(tsr_count(), 2);
    EXPECT_EQ(PSP_TSR[1], a);
    EXPECT_EQ(PSP_TSR[2], c);
    // A freed block may have merged with a free neighbour and no longer exist under its own
    // segment, so both outcomes count as released.
    EXPECT_TRUE(!block(b) || block(b)->owner == 0);
}

// A resident program the machine reports as ended (on the host: every
// process it left running has ended) gives its memory back before the next
// launch; the others stay recorded with their memory.
TEST_F(InterceptorTest, EndedResidentProgramsAreReleasedBeforeTheNextLaunch) {
    const uint16_t a = resident_guest("C:\\A.COM");
    const uint16_t b = resident_guest("C:\\B.COM");
    const uint16_t c = resident_guest("C:\\C.COM");
    // The word at offset 2Ch of a program prefix is the segment of its environment, a block apart
    // from the program's own. It is read now, while the prefix is still in place, because both
    // blocks have to be freed.
    const uint16_t b_env = m.mem.read16(FarPtr(b, 0x2C));
    ASSERT_TRUE(block(b_env));
    ADD_TSR(b);  // recorded twice: both entries go with the block
    // The hook names b alone, so the launch below has to tell it from a and c. The table goes from
    // four entries, b twice, to two.
    m.set_resident_ended_hook([b](uint16_t psp) { return psp == b; });
    ASSERT_TRUE(launch("C:\\NEXT.COM", [](Guest&) {}));
    m.set_resident_ended_hook(nullptr);
    ASSERT_EQ(tsr_count(), 2);
    EXPECT_EQ(PSP_TSR[1], a);
    EXPECT_EQ(PSP_TSR[2], c);
    EXPECT_TRUE(!block(b) || block(b)->owner == 0);
    EXPECT_TRUE(!block(b_env) || block(b_env)->owner == 0);
    ASSERT_TRUE(block(a));
    EXPECT_EQ(block(a)->owner, a);
}

TEST_F(InterceptorTest, RefusedOrUnrecordedReleaseLeavesTheTableAlone) {
    const uint16_t a = resident_guest("C:\\A.COM");
    ADD_TSR(0x1234);  // recorded, but no memory block
    ASSERT_TRUE(launch("C:\\UNLOAD.EXE", [&](Guest& g) {
        // DOS refuses this release because no block starts there. The entry must stay, so the
        // table may be changed only after DOS has agreed.
        const Status bogus = g.dos().release(0x1234);
        EXPECT_FALSE(bogus);
        EXPECT_EQ(bogus.code, DOS_INVALID_BLOCK);
        // The opposite case: DOS agrees to the release, but the block was never recorded, so there
        // is no entry to remove.
        const Result<uint16_t> own = g.dos().allocate(4);
        ASSERT_TRUE(own);
        EXPECT_TRUE(g.dos().release(own.value));
    }));
    ASSERT_EQ(tsr_count(), 2);
    EXPECT_EQ(PSP_TSR[1], a);
    EXPECT_EQ(PSP_TSR[2], 0x1234);
}

TEST_F(InterceptorTest, The256thResidentProgramStaysUnrecordedAndKeepsItsBreakHandler) {
    for (int i = 0; i < test::RESIDENTS_MAX - 1; ++i) ADD_TSR(uint16_t(0x2000 + i));
    const uint16_t last = resident_guest("C:\\LAST.COM");
    ASSERT_EQ(tsr_count(), test::RESIDENTS_MAX);
    EXPECT_EQ(PSP_TSR[test::RESIDENTS_MAX], last);

    uint16_t extra = 0;
    FarPtr own_break;
    ASSERT_TRUE(launch("C:\\EXTRA.COM", [&](Guest& g) {
        extra = g.psp();
        own_break = g.add_code("extra break", [](Regs&) {});
        g.dos().set_vector(0x1B, own_break);
        g.dos().keep_resident(0, 0x12);
    }));
    EXPECT_EQ(return_word(), RESIDENT << 8);
    EXPECT_EQ(tsr_count(), test::RESIDENTS_MAX);
    EXPECT_EQ(PSP_TSR[test::RESIDENTS_MAX], last);
    EXPECT_EQ(dos_requests_for(0x31).back().dx, 0x12) << "passed to DOS untouched";
    ASSERT_TRUE(block(extra));
    EXPECT_EQ(block(extra)->owner, extra) << "resident all the same";
    EXPECT_EQ(CHAIN_BREAK, own_break) << "nothing of the terminate path is done";

    ADD_TSR(0x3000);
    EXPECT_EQ(tsr_count(), test::RESIDENTS_MAX);
}

// --- the terminate path -----------------------------------------------------

TEST_F(InterceptorTest, TerminationDropsTheProgramsBreakHandler) {
    // While the program runs, its handler heads the break chain. The chain must return to the
    // handler found at start-up when it ends, or the next break would jump into memory the program
    // no longer owns.
    ASSERT_TRUE(launch("C:\\BRK.EXE", [&](Guest& g) {
        hook_through_dos(g, 0x1B, "brk");
        EXPECT_NE(CHAIN_BREAK, INT_VEC[0x1B]);
    }));
    EXPECT_EQ(CHAIN_BREAK, INT_VEC[0x1B]);
}

struct VideoCase {
    // Bits 4 and 5 of the BIOS equipment word give the initial display: 30h is monochrome, 20h
    // colour with 80 columns, 10h colour with 40. Both colour settings lead to mode 3.
    uint16_t equipment;
    uint16_t seg;
    uint8_t mode;
};

class TerminationVideo : public ::testing::WithParamInterface<VideoCase>, public InstalledExecutive {
protected:
    TerminationVideo() : InstalledExecutive(config_with(GetParam().equipment)) {}
    // Static because it runs while the base class is still being constructed; the simulated PC
    // takes its equipment word at that point, long before SetUp.
    static PcConfig config_with(uint16_t equipment) {
        PcConfig c;
        c.equipment = equipment;
        return c;
    }
};

TEST_P(TerminationVideo, ResetsTheForegroundVideoStateAtAnyDepth) {
    sim.install_guest("C:\\INNER.EXE", [&](Guest&) {
        // The inner program leaves a wrong segment and mode and page 2. Its end must repair the
        // first two while the outer program is still running, not just when control is back in the
        // executive.
        CSV_TAB[0] = CSV{0, 0, 0x1234, 0x13, 2};
    });
    ASSERT_TRUE(launch("C:\\OUTER.EXE", [&](Guest& g) {
        ASSERT_TRUE(g.exec("C:\\INNER.EXE"));
        EXPECT_EQ(CSV_TAB[0].VID_SEG, GetParam().seg);
        EXPECT_EQ(CSV_TAB[0].VID_MODE, GetParam().mode);
        EXPECT_EQ(CSV_TAB[0].VID_PAGE, 2) << "the page is left alone";
        // Spoiled once more, so that the check after the launch depends on the outer program's own
        // end.
        CSV_TAB[0].VID_SEG = 0x1234;
    }));
    EXPECT_EQ(CSV_TAB[0].VID_SEG, GetParam().seg);
}

INSTANTIATE_TEST_SUITE_P(Equipment, TerminationVideo,
                         ::testing::Values(VideoCase{0x0030, layout::MONO_SEG, 7},
                                           VideoCase{0x0020, layout::COLOUR_SEG, 3},
                                           VideoCase{0x0010, layout::COLOUR_SEG, 3}));

// --- vectors through DOS ------------------------------------------------------

struct ChainVector {
    uint8_t vector;
    FarPtr* chain_pointer;
    FarPtr* handler;
};

class VectorThroughDos : public InterceptorTest, public ::testing::WithParamInterface<ChainVector> {};

// The program sees an ordinary set and read back, but its handler goes into the executive's chain
// pointer and the vector table is not touched. That keeps the executive first in line for the
// interrupt.
TEST_P(VectorThroughDos, SetAndReadBackGiveTheOwnHandlerWhileTheVectorStaysTheExecutives) {
    const ChainVector c = GetParam();
    const FarPtr executive_vector = m.vector(c.vector);
    EXPECT_EQ(executive_vector, *c.handler);
    ASSERT_TRUE(launch("C:\\HOOK.EXE", [&](Guest& g) {
        const FarPtr before = *c.chain_pointer;
        const test::Hook& own = hook_through_dos(g, c.vector, "own");
        EXPECT_EQ(own.next, before) << "35h gave the executive's chain pointer";
        EXPECT_EQ(g.dos().get_vector(c.vector), own.at);
        EXPECT_EQ(*c.chain_pointer, own.at);
        EXPECT_EQ(m.vector(c.vector), executive_vector);

        Regs r;
        r.ax = uint16_t(0x3500 | c.vector);
        // Carry is set beforehand, so finding it set afterwards shows that the caller's flags were
        // handed back and not those left by the handling.
        r.flags = FLAG_INTERRUPT | FLAG_CARRY;
        g.dos().call(r);
        EXPECT_EQ(r.flags, INT21_FL);
        EXPECT_TRUE(r.carry()) << "the caller's flags come back";
        // Going resident keeps the handler's memory allocated while the chain may still lead to
        // it.
        g.dos().keep_resident(0, 0x10);
    }));
    EXPECT_EQ(m.vector(c.vector), executive_vector);
}

INSTANTIATE_TEST_SUITE_P(Chains, VectorThroughDos,
                         ::testing::Values(ChainVector{0x21, &INT21_VEC, &DOS_SERVICE},
                                           ChainVector{0x1B, &CHAIN_BREAK, &CTRL_BREAK},
                                           ChainVector{0x1C, &CHAIN_TIME, &TIMER_INT}),
                         [](const auto& info) { return "Vector" + std::to_string(info.param.vector); });

TEST_F(InterceptorTest, OtherVectorsAreSetAndReadByDos) {
    ASSERT_TRUE(launch("C:\\HOOK.EXE", [&](Guest& g) {
        const FarPtr own = g.add_code("own 60h", [](Regs&) {});
        g.dos().set_vector(0x60, own);
        EXPECT_EQ(m.vector(0x60), own);
        EXPECT_EQ(g.dos().get_vector(0x60), own);
        // Changed in the table without DOS. Function 35h must give the new address, which shows
        // that no separate copy is kept for vectors outside the executive's chains.
        m.set_vector(0x60, FarPtr(0x4321, 8));
        EXPECT_EQ(g.dos().get_vector(0x60), FarPtr(0x4321, 8));
    }));
}

// --- date and time --------------------------------------------------------------

TEST_F(InterceptorTest, ChildsDateAndTimeChangesAreRefused) {
    const DosDate date = sim.api().get_date();
    const DosTime time = sim.api().get_time();
    ASSERT_TRUE(launch("C:\\SETCLK.EXE", [&](Guest& g) {
        // The month is in the high byte and the day in the low one, so this asks for 3 February.
        // The plain request carries no guard and gets FFh, DOS's answer for an invalid date.
        EXPECT_EQ(g.dos().set_date(2001, 0x0203), 0xFF);
        EXPECT_EQ(g.dos().set_time(0x0A0B, 0x0000), 0xFF);
        // A request whose bytes happen to add up to the guard total is
        // still refused: without the mask it names no valid date.
        for (uint16_t day = 1; day <= 28; ++day) {
            const uint16_t month_day = uint16_t(0x0300 | day);
            if (date_guard::holds(0, 2001, month_day)) {
                EXPECT_EQ(g.dos().set_date(2001, month_day), 0xFF);
            }
        }
    }));
    const DosDate after = sim.api().get_date();
    EXPECT_EQ(after.year, date.year);
    EXPECT_EQ(after.month, date.month);
    EXPECT_EQ(after.day, date.day);
    EXPECT_EQ(sim.api().get_time().hour, time.hour);
}

TEST_F(InterceptorTest, GuardedRequestsSetTheDateAndTime) {
    Dos dos = sim.api();
    // guard() masks the first word and makes a check byte over the request. Sent together they
    // mark it as the executive's own, and the interceptor passes the real date to DOS.
    const date_guard::Guarded date = date_guard::guard(2001, 0x0203);
    EXPECT_EQ(dos.set_date(date.first, date.second, date.check), 0x00);
    const DosDate now = dos.get_date();
    EXPECT_EQ(now.year, 2001);
    EXPECT_EQ(now.month, 2);
    EXPECT_EQ(now.day, 3);

    // Hour 0Ah and minute 0Bh, so 10:11, with 12 seconds in the high byte of the second word.
    const date_guard::Guarded time = date_guard::guard(0x0A0B, 0x0C00);
    EXPECT_EQ(dos.set_time(time.first, time.second, time.check), 0x00);
    EXPECT_EQ(dos.get_time().hour, 10);
    EXPECT_EQ(dos.get_time().minute, 11);

    // Month 13 under a valid guard: the request gets through the interceptor, and the same FFh now
    // comes from DOS itself.
    const date_guard::Guarded invalid = date_guard::guard(2001, 0x0D01);
    EXPECT_EQ(dos.set_date(invalid.first, invalid.second, invalid.check), 0xFF) << "DOS's own verdict";
}

TEST(DateGuard, GuardHoldsOnlyForTheCheckByteItMade) {
    for (uint16_t word : {uint16_t(1980), uint16_t(2099), uint16_t(0x1234)}) {
        const date_guard::Guarded g = date_guard::guard(word, 0x0C1F);
        EXPECT_TRUE(date_guard::holds(g.check, g.first, g.second));
        // The cast wraps 255 to 0, so the altered check byte differs from the right one for every
        // value.
        EXPECT_FALSE(date_guard::holds(uint8_t(g.check + 1), g.first, g.second));
        // Removing the mask must give back the exact word, or a guarded request would set another
        // year or time.
        EXPECT_EQ(date_guard::remove(g.first), word);
    }
}

}  // namespace
}  // namespace kemo
