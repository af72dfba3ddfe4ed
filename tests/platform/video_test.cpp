/*
 * Drives the simulated video BIOS through Bios calls and checks the outcome in video memory, the
 * cursors and the BIOS data area. The teletype writes at the active page's cursor, so the cursor
 * and page set beforehand decide where text lands. Each teletype case starts on a new SimPc with a
 * marked column, which tells a scroll from a plain cursor move. The other tests check what mode,
 * page and equipment settings change, and how unsupported system services answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bios/video.h"
#include "platform/layout.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

// Each row r carries the marker 'a' + r in column 40, so a scroll shows.
void mark_rows(SimPc& sim) {
    // Writes only the character byte of each cell. No teletype case below prints in column 40, so
    // a changed marker can come only from a scroll.
    for (uint8_t r = 0; r < 25; ++r) sim.machine.mem.write8(sim.video().cell(0, r, 40), uint8_t('a' + r));
}

TEST(Teletype, WritesMovesWrapsAndScrolls) {
    struct Put {
        uint8_t row, col;
        char ch;
    };
    struct Case {
        const char* name;
        CursorPos start;
        std::string text;
        CursorPos end;
        bool scrolled;
        std::vector<Put> expect;
    };
    const Case cases[] = {
        {"plain", {0, 0}, "AB", {0, 2}, false, {{0, 0, 'A'}, {0, 1, 'B'}}},
        {"wrap at the last column", {3, 78}, "XYZ", {4, 1}, false, {{3, 78, 'X'}, {3, 79, 'Y'}, {4, 0, 'Z'}}},
        {"CR", {5, 10}, "\r", {5, 0}, false, {}},
        {"LF keeps the column", {10, 7}, "\n", {11, 7}, false, {}},
        {"BS moves back without erasing", {6, 5}, "Q\b\b", {6, 4}, false, {{6, 5, 'Q'}}},
        {"BS at column 0 stays", {6, 0}, "\b", {6, 0}, false, {}},
        {"BEL leaves no mark", {7, 3}, "\a", {7, 3}, false, {{7, 3, ' '}}},
        {"LF on row 24 scrolls", {24, 9}, "\n", {24, 9}, true, {}},
        {"CR LF on row 24", {24, 9}, "\r\nW", {24, 1}, true, {{24, 0, 'W'}}},
        {"wrap on row 24 scrolls", {24, 79}, "Q", {24, 0}, true, {{23, 79, 'Q'}, {24, 79, ' '}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPc sim;
        Bios bios = sim.bios_api();
        mark_rows(sim);
        bios.set_cursor(0, c.start);
        for (char ch : c.text) bios.teletype(uint8_t(ch));
        EXPECT_EQ(sim.cursor(0), c.end);
        // After a scroll row r shows the marker of the row below it: row 0 has 'b' and row 23 has
        // 'y'. Row 24 is checked apart because it turns blank.
        for (uint8_t r = 0; r < 24; ++r) EXPECT_EQ(sim.cell(r, 40).ch, 'a' + r + (c.scrolled ? 1 : 0)) << "row " << int(r);
        EXPECT_EQ(sim.cell(24, 40).ch, c.scrolled ? ' ' : 'y');
        for (const Put& p : c.expect) EXPECT_EQ(sim.cell(p.row, p.col).ch, p.ch) << int(p.row) << "," << int(p.col);
    }
}

TEST(Teletype, BellIsCountedAndScrolledLineTakesTheCursorCellsAttribute) {
    SimPc sim;
    Bios bios = sim.bios_api();
    bios.teletype(0x07);
    bios.teletype(0x07);
    EXPECT_EQ(sim.bells(), 2u);

    // The attribute is the byte after the character. Only column 0 gets 0x1F here, so finding it
    // in columns 40 and 79 shows that the whole new line took it from that cell.
    sim.machine.mem.write8(sim.video().cell(0, 24, 0) + 1, 0x1F);
    bios.set_cursor(0, {24, 79});
    bios.teletype('x');  // wraps to (24,0), whose attribute the new line takes
    for (uint8_t col : {0, 40, 79}) EXPECT_EQ(sim.cell(24, col), (VideoCell{' ', 0x1F}));
    EXPECT_EQ(sim.cell(23, 79).ch, 'x');
}

TEST(VideoMode, SetModeClearsHomesAndSelectsPageZero) {
    SimPc sim;
    Bios bios = sim.bios_api();
    bios.set_page(2);
    bios.set_cursor(2, {4, 4});
    // Offset 0x2000 is the start of page 2, and 10 more is column 5 of its first row. The mode set
    // must blank this page too, though page 0 is shown afterwards.
    sim.machine.mem.write16(FarPtr(layout::COLOUR_SEG, 0x2000 + 10), 0x4E41);

    bios.set_mode(3);
    EXPECT_EQ(sim.machine.mem.read16(FarPtr(layout::COLOUR_SEG, 0x2000 + 10)), 0x0720);
    EXPECT_EQ(sim.cursor(2), (CursorPos{0, 0}));
    const VideoMode vm = bios.get_mode();
    EXPECT_EQ(vm.mode, 3);
    EXPECT_EQ(vm.page, 0);
    EXPECT_EQ(vm.columns, 80);

    bios.set_mode(7);
    EXPECT_EQ(sim.video().segment(), layout::MONO_SEG);
    EXPECT_EQ(sim.machine.mem.read8(layout::VIDEO_MODE), 7);
    bios.set_mode(1);
    EXPECT_EQ(bios.get_mode().columns, 40);
    EXPECT_EQ(sim.machine.mem.read16(layout::VIDEO_COLUMNS), 40);
}

TEST(VideoMode, PagesHaveTheirOwnCursorAndTheTeletypeWritesTheActiveOne) {
    SimPc sim;
    Bios bios = sim.bios_api();
    bios.set_cursor(1, {5, 6});
    bios.set_cursor(2, {7, 8});
    EXPECT_EQ(bios.get_cursor(1), (CursorPos{5, 6}));
    EXPECT_EQ(bios.get_cursor(2), (CursorPos{7, 8}));

    bios.set_page(2);
    EXPECT_EQ(bios.get_mode().page, 2);
    EXPECT_EQ(sim.machine.mem.read16(layout::VIDEO_PAGE_START), 2 * layout::PAGE_BYTES);
    bios.teletype('P');
    EXPECT_EQ(sim.cell(7, 8, 2).ch, 'P');
    EXPECT_EQ(sim.cell(7, 8, 0).ch, ' ');
    EXPECT_EQ(bios.get_cursor(2), (CursorPos{7, 9}));
    EXPECT_EQ(bios.get_cursor(0), (CursorPos{0, 0}));

    bios.set_page(9);  // no such page
    EXPECT_EQ(bios.get_mode().page, 2);
}

TEST(VideoBios, StartModeEquipmentAndEgaFollowTheConfiguration) {
    struct Case {
        uint16_t equipment;
        bool ega;
        uint8_t mode;
        uint16_t segment;
    };
    // Equipment bits 4 and 5 give the initial display: 0x20 is 80-column colour, hence mode 3, and
    // 0x30 is monochrome, hence mode 7.
    for (const Case& c : {Case{0x0020, true, 3, layout::COLOUR_SEG}, Case{0x0030, false, 7, layout::MONO_SEG}}) {
        PcConfig config;
        config.equipment = c.equipment;
        config.ega_present = c.ega;
        SimPc sim(config);
        Bios bios = sim.bios_api();
        EXPECT_EQ(bios.equipment(), c.equipment);
        EXPECT_EQ(bios.get_mode().mode, c.mode);
        EXPECT_EQ(sim.video().segment(), c.segment);
        EXPECT_EQ(bios.ega_present(), c.ega);
        // An EGA BIOS overwrites the 0x10 passed in BL, so BL still at 0x10 means that no EGA
        // answered.
        if (c.ega) EXPECT_NE(bios.ega_info_bx() & 0xFF, 0x10);
        else EXPECT_EQ(bios.ega_info_bx(), 0x0010);
    }
}

TEST(SystemServices, AnswerAsAnAtWithoutCassette) {
    SimPc sim;
    // These are a cassette, an extended memory and a configuration request; carry with 0x86 in AH
    // means that the function is not supported.
    for (uint16_t ax : {0x0200, 0x8800, 0xC000}) {
        Regs r;
        r.ax = ax;
        r.cx = 0;
        sim.bios_api().system_services(r);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(r.ah(), 0x86);
    }
}

}  // namespace
}  // namespace kemo
