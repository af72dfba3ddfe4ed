/*
 * Checks the life of a DOS program: how its prefix and environment are laid out, what a child
 * receives from its parent, how loading fails and what each way of ending leaves behind. Guest
 * programs are functions installed under a path; running one executes its function, which copies
 * what it saw into variables of the test for checking afterwards. Most tests create a root program
 * first, to act as the parent that must be current again once the child has ended.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dos/kernel.h"
#include "platform/dos/process.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

class Programs : public ::testing::Test {
protected:
    // Reads the kernel's own figure without a DOS request, so taking it before and after a run
    // shows whether memory was lost.
    uint16_t largest() { return sim.dos().memory.largest_free(); }
    uint8_t byte(uint16_t seg, uint16_t off) { return sim.machine.mem.read8(FarPtr(seg, off)); }
    uint16_t word(uint16_t seg, uint16_t off) { return sim.machine.mem.read16(FarPtr(seg, off)); }
    std::string bytes(uint16_t seg, uint16_t off, size_t n) {
        std::string s(n, '\0');
        sim.machine.mem.copy_out(s.data(), FarPtr(seg, off), n);
        return s;
    }

    SimPc sim;
    Dos dos = sim.api();
};

TEST_F(Programs, RootPrefixAndEnvironmentAreLaidOutAsDosDoes) {
    const uint16_t psp = sim.create_root_program({"PATH=C:\\BIN", "COMSPEC=C:\\COMMAND.COM"}, "C:\\KEMO.EXE", " bo");
    ASSERT_NE(psp, 0);
    EXPECT_EQ(dos.get_psp(), psp);
    // Stored low byte first, this is CD 20, the instruction INT 20h, so a program that jumps to
    // offset 0 of its prefix ends.
    EXPECT_EQ(word(psp, 0x00), 0x20CD);
    EXPECT_EQ(word(psp, 0x02), psp + sim.config.program_paragraphs);
    EXPECT_EQ(word(psp, 0x16), psp);  // a program the host started is its own parent
    // The count byte covers the three characters of the tail but not the carriage return after
    // them.
    EXPECT_EQ(bytes(psp, 0x80, 5), std::string("\x03 bo\r", 5));

    const uint16_t env = word(psp, 0x2C);
    // Each variable ends in a zero byte and one more zero closes the list; the word 1 and the
    // program's full path follow. The length is passed because the zeros would otherwise cut the
    // string short.
    const std::string expected("PATH=C:\\BIN\0COMSPEC=C:\\COMMAND.COM\0\0\x01\0C:\\KEMO.EXE\0", 51);
    EXPECT_EQ(bytes(env, 0, expected.size()), expected);
    // Environment and program are separate blocks with the same owner, so both can be found by
    // owner when the program ends.
    EXPECT_EQ(sim.dos().memory.block(env).value.owner, psp);
    EXPECT_EQ(sim.dos().memory.block(psp).value.owner, psp);
    EXPECT_EQ(sim.dos().memory.block(psp).value.paragraphs, sim.config.program_paragraphs);
}

TEST_F(Programs, AChildSeesItsTailEnvironmentFullPathParentAndDirectory) {
    const uint16_t root = sim.create_root_program({"COMSPEC=C:\\COMMAND.COM", "X=1"}, "C:\\KEMO.EXE", "");
    // Made on the host's side: the folder C in the temporary directory serves as the guest's drive
    // C:.
    std::filesystem::create_directory(sim.temp_dir() + "/C/WORK");
    struct Seen {
        std::string tail, own_path, dir;
        std::vector<std::string> env;
        uint16_t psp = 0, parent = 0, env_in_psp = 0, env_seg = 0;
        std::string tail_bytes;
    } seen;
    sim.install_guest("C:\\WORK\\CHILD.EXE", [&](Guest& g) {
        seen.tail = g.tail();
        seen.own_path = g.own_path();
        seen.env = g.env();
        seen.dir = g.dos().get_directory(0).value;
        seen.psp = g.dos().get_psp();
        seen.parent = word(g.psp(), 0x16);
        seen.env_in_psp = word(g.psp(), 0x2C);
        seen.env_seg = g.env_seg();
        seen.tail_bytes = bytes(g.psp(), 0x80, 11);
    });
    ASSERT_TRUE(dos.set_directory("C:\\WORK"));
    // A relative name in lower case, so the full path in capitals that the child sees must come
    // from DOS and the current directory.
    ASSERT_TRUE(sim.run("child.exe", " one \"two\""));

    EXPECT_EQ(seen.tail, " one \"two\"");
    // The tail has ten characters, quotes and leading space included, so the count is 0Ah. With
    // the count byte that makes 11 bytes, which puts the carriage return at 0x80 + 11.
    EXPECT_EQ(seen.tail_bytes, "\x0A one \"two\"");
    EXPECT_EQ(byte(seen.psp, 0x80 + 11), 0x0D);
    EXPECT_EQ(seen.own_path, "C:\\WORK\\CHILD.EXE");
    EXPECT_EQ(seen.env, (std::vector<std::string>{"COMSPEC=C:\\COMMAND.COM", "X=1"}));
    EXPECT_EQ(seen.dir, "WORK");
    EXPECT_EQ(seen.parent, root);
    EXPECT_EQ(seen.env_in_psp, seen.env_seg);
    EXPECT_NE(seen.psp, root);
    EXPECT_EQ(dos.get_psp(), root);  // the parent is current again
}

TEST_F(Programs, AGivenEnvironmentBlockIsCopiedForTheChild) {
    sim.create_root_program({"PARENT=1"}, "C:\\KEMO.EXE", "");
    const uint16_t block = dos.allocate(2).value;
    sim.machine.mem.copy_in(FarPtr(block, 0), "A=1\0B=2\0\0", 9);
    std::vector<std::string> env;
    sim.install_guest("C:\\E.EXE", [&](Guest& g) { env = g.env(); });
    ASSERT_TRUE(sim.run("C:\\E.EXE", "", block));
    // PARENT=1 is absent: a given block replaces the parent's environment and is not added to it.
    EXPECT_EQ(env, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST_F(Programs, LoadFailuresReportTheErrorAndSpendNoMemory) {
    const uint16_t root = sim.create_root_program({}, "C:\\KEMO.EXE", "");
    sim.write_file("C:\\DATA.TXT", "not a program");
    bool ran = false;
    sim.install_guest("C:\\REAL.EXE", [&](Guest&) { ran = true; });
    // Taken after the root program and the guest are in place, so that only the failed loads could
    // change it.
    const uint16_t free_before = largest();

    EXPECT_EQ(sim.run("C:\\MISSING.EXE"), Status::failure(DOS_FILE_NOT_FOUND));
    EXPECT_EQ(sim.run("C:\\NODIR\\REAL.EXE"), Status::failure(DOS_PATH_NOT_FOUND));
    EXPECT_EQ(sim.run("C:\\REAL"), Status::failure(DOS_FILE_NOT_FOUND));  // no default extension
    EXPECT_EQ(sim.run("C:\\DATA.TXT"), Status::failure(DOS_BAD_FORMAT));
    EXPECT_EQ(largest(), free_before);

    // Memory short: a file that is no program still says so, a program gets 8.
    ASSERT_TRUE(dos.allocate(uint16_t(free_before - 0x100)));
    // Of the free block, 0x100 paragraphs were left over, and the new control block takes one,
    // leaving 0xFF.
    const uint16_t free_short = largest();
    EXPECT_EQ(sim.run("C:\\DATA.TXT"), Status::failure(DOS_BAD_FORMAT));
    EXPECT_EQ(sim.run("C:\\REAL.EXE"), Status::failure(DOS_INSUFFICIENT_MEMORY));
    // A load that fails for lack of memory must also give back whatever it had taken by then.
    EXPECT_EQ(largest(), free_short);
    EXPECT_FALSE(ran);
    EXPECT_EQ(dos.get_psp(), root);
}

// How a program ends: what 4Dh reports and what stays in memory.
TEST_F(Programs, EveryWayOfEndingReturnsToTheParentWithItsCode) {
    // Raises the interrupt with chosen registers, for endings that are tested below the level of
    // the facade.
    auto raise_with = [](Guest& g, uint8_t vector, uint16_t ax, uint16_t dx) {
        Regs r;
        r.ax = ax;
        r.dx = dx;
        g.machine().raise(vector, r);
    };
    struct Case {
        const char* name;
        std::function<void(Guest&)> end;
        uint16_t code;      // 4Dh: AH how, AL code
        uint16_t kept;      // paragraphs left in the PSP block; 0 = all released
        bool goes_on = false;  // the guest's function runs on after the end step
    };
    // 31h counts paragraphs and keeps at least 6, so a request for 1 leaves 6. 27h counts bytes in
    // DX and rounds up: 256 gives 16 paragraphs, while 257 and 272 both give 17. Interrupt 20h
    // ignores AX, so the 55h in AL does not become the code.
    const Case cases[] = {
        {"returns", [](Guest&) {}, 0x0000, 0, true},
        {"4Ch", [](Guest& g) { g.dos().terminate(0x2A); }, 0x002A, 0},
        {"00h", [&](Guest& g) { raise_with(g, 0x21, 0x0000, 0); }, 0x0000, 0},
        {"int 20h", [&](Guest& g) { raise_with(g, 0x20, 0x4C55, 0); }, 0x0000, 0},
        {"31h", [](Guest& g) { g.dos().keep_resident(5, 0x20); }, 0x0305, 0x20},
        {"31h below the minimum", [](Guest& g) { g.dos().keep_resident(0, 1); }, 0x0300, 6},
        {"int 27h, 256 bytes", [&](Guest& g) { raise_with(g, 0x27, 0, 256); }, 0x0300, 16},
        {"int 27h, 257 bytes", [&](Guest& g) { raise_with(g, 0x27, 0, 257); }, 0x0300, 17},
        {"int 27h, 272 bytes", [&](Guest& g) { raise_with(g, 0x27, 0, 272); }, 0x0300, 17},
    };
    const uint16_t root = sim.create_root_program({"A=B"}, "C:\\KEMO.EXE", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t psp = 0, env = 0;
        bool went_on = false;
        sim.install_guest("C:\\END.EXE", [&](Guest& g) {
            psp = g.psp();
            env = g.env_seg();
            c.end(g);
            // Reached only if the end step returns; a terminating request unwinds the guest's
            // function before this line.
            went_on = true;
        });
        const uint16_t free_before = largest();
        ASSERT_TRUE(sim.run("C:\\END.EXE"));
        EXPECT_EQ(went_on, c.goes_on);
        EXPECT_EQ(dos.get_psp(), root);
        EXPECT_EQ(dos.return_code(), c.code);
        EXPECT_EQ(dos.return_code(), 0);  // read once
        if (c.kept == 0) {
            EXPECT_EQ(largest(), free_before);
        } else {
            const MemoryBlocks::Block block = sim.dos().memory.block(psp).value;
            EXPECT_EQ(block.paragraphs, c.kept);
            EXPECT_EQ(block.owner, psp);
            EXPECT_EQ(sim.dos().memory.block(env).value.owner, psp);  // a resident keeps its environment
            ASSERT_TRUE(dos.release(psp));
            // A resident's two blocks are released by hand, so the next case starts with the same
            // free memory.
            ASSERT_TRUE(dos.release(env));
        }
    }
}

TEST_F(Programs, AnEndingProgramsFilesAreClosedAndItsBreakVectorPutBack) {
    sim.create_root_program({}, "C:\\KEMO.EXE", "");
    const FarPtr break_vector = sim.machine.vector(0x23);
    sim.install_guest("C:\\FILES.EXE", [&](Guest& g) {
        // Left open on purpose. A failed ASSERT here leaves only the guest's function, not the
        // test.
        ASSERT_TRUE(g.dos().create("C:\\OUT.TXT"));
        g.dos().set_vector(0x23, g.add_code("own Ctrl-C", [](Regs&) {}));
        g.dos().terminate(0);
    });
    ASSERT_TRUE(sim.run("C:\\FILES.EXE"));
    EXPECT_EQ(sim.dos().files.open_count(), 0);
    EXPECT_EQ(sim.machine.vector(0x23), break_vector);

    // A resident program's files stay open, as in DOS.
    sim.install_guest("C:\\TSR.EXE", [&](Guest& g) {
        ASSERT_TRUE(g.dos().open("C:\\OUT.TXT", OPEN_READ));
        g.dos().keep_resident(0, 0x10);
    });
    ASSERT_TRUE(sim.run("C:\\TSR.EXE"));
    // Counts the resident's file alone, as the first program's was closed when it ended.
    EXPECT_EQ(sim.dos().files.open_count(), 1);
}

TEST_F(Programs, ANestedChildEndsBackInItsParent) {
    const uint16_t root = sim.create_root_program({}, "C:\\KEMO.EXE", "");
    uint16_t outer = 0, inner_parent = 0, outer_after = 0, inner_code = 0;
    sim.install_guest("C:\\INNER.EXE", [&](Guest& g) {
        inner_parent = word(g.psp(), 0x16);
        g.dos().terminate(7);
    });
    sim.install_guest("C:\\OUTER.EXE", [&](Guest& g) {
        outer = g.psp();
        EXPECT_TRUE(g.exec("C:\\INNER.EXE", " x"));
        outer_after = g.dos().get_psp();
        // Read before OUTER.EXE ends, because the code can be fetched only once and the outer
        // program's 9 comes next.
        inner_code = g.dos().return_code();
        g.dos().terminate(9);
    });
    ASSERT_TRUE(sim.run("C:\\OUTER.EXE"));
    EXPECT_EQ(inner_parent, outer);
    EXPECT_EQ(outer_after, outer);
    EXPECT_EQ(inner_code, 7);
    EXPECT_EQ(dos.return_code(), 9);
    EXPECT_EQ(dos.get_psp(), root);
    // The root program does not count towards the depth, so zero means both nested runs were
    // unwound.
    EXPECT_EQ(sim.dos().process.depth(), 0u);
}

}  // namespace
}  // namespace kemo
