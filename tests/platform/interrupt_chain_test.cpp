/*
 * Checks that DOS requests travel along the chain of handlers on interrupt 21h, using handlers
 * that record what they see and then jump to the address the vector held before them. Requests
 * come from the Dos facade, in the test body and in guest programs, and meet the newest handler
 * first and DOS last. The later tests watch DS to see which slice of the facade's scratch memory a
 * request uses.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/kernel.h"
#include "platform/layout.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

class DosChain : public ::testing::Test {
protected:
    // A resident program's handler for 21h: notes its name, passes on.
    NativeCode passer(char name, FarPtr next) {
        // Jumps with the caller's registers untouched, so the next handler sees the request as it
        // was made. The closure holds this, so the fixture must outlive it.
        return [this, name, next](Regs& r) {
            seen.push_back(name);
            sim.machine.far_jump(next, r);
        };
    }

    SimPc sim;
    Dos dos = sim.api();
    std::string seen;
};

TEST_F(DosChain, RequestsPassADirectlyWrittenHandlerAndOneSetThroughDosThenDos) {
    const uint16_t root = sim.create_root_program({}, "C:\\KEMO.EXE", "");
    sim.install_guest("C:\\DIRECT.COM", [&](Guest& g) {
        // Read before the new handler goes in, or the hook would jump to itself.
        const FarPtr old = g.machine().vector(0x21);
        g.machine().set_vector(0x21, g.add_code("direct hook", passer('A', old)));
        g.dos().keep_resident(0, 0x10);
    });
    sim.install_guest("C:\\POLITE.COM", [&](Guest& g) {
        const FarPtr old = g.dos().get_vector(0x21);
        g.dos().set_vector(0x21, g.add_code("polite hook", passer('B', old)));
        g.dos().keep_resident(0, 0x10);
    });
    ASSERT_TRUE(sim.run("C:\\DIRECT.COM"));
    ASSERT_TRUE(sim.run("C:\\POLITE.COM"));

    // Loading POLITE.COM already passed DIRECT.COM's hook, so those letters are dropped first.
    seen.clear();
    EXPECT_EQ(dos.get_psp(), root);  // DOS answered, after both
    EXPECT_EQ(seen, "BA");

    uint16_t child = 0, child_saw = 0;
    sim.install_guest("C:\\USER.EXE", [&](Guest& g) {
        child = g.psp();
        child_saw = g.dos().get_psp();
        g.dos().terminate(3);
    });
    seen.clear();
    ASSERT_TRUE(sim.run("C:\\USER.EXE"));
    EXPECT_EQ(seen, "BABABA");  // 4Bh, the child's 62h and its 4Ch
    EXPECT_EQ(child_saw, child);
    // Asked after the check of seen, since this request passes both hooks too. The mask drops AH,
    // which tells how the program ended.
    EXPECT_EQ(dos.return_code() & 0xFF, 3);
}

TEST_F(DosChain, TheFacadeKeepsAnOuterRequestsDataWhileAHandlerMakesItsOwn) {
    sim.write_file("C:\\NESTED.TXT", "x");
    std::vector<uint16_t> open_ds, print_ds;
    const FarPtr dos_entry = sim.machine.vector(0x21);
    sim.machine.set_vector(0x21, sim.machine.add_code(0x5000, "printing hook", [&](Regs& r) {
        if (r.ah() == 0x3D) {
            open_ds.push_back(r.ds);
            // Re-enters this hook with AH 09h, which makes no further request. Text written over
            // the outer slice would destroy the file name that open still needs.
            Dos(sim.machine).print("nested$");
        } else if (r.ah() == 0x09) {
            print_ds.push_back(r.ds);
        }
        sim.machine.far_jump(dos_entry, r);
    }));

    const Result<uint16_t> h = dos.open("C:\\NESTED.TXT", OPEN_READ);
    ASSERT_TRUE(h) << h.status.code;
    EXPECT_EQ(sim.row_text(0).substr(0, 6), "nested");
    ASSERT_TRUE(dos.close(h.value));
    ASSERT_TRUE(dos.open("C:\\NESTED.TXT", OPEN_READ));

    ASSERT_EQ(open_ds.size(), 2u);
    ASSERT_EQ(print_ds.size(), 2u);
    EXPECT_EQ(open_ds[0], layout::SCRATCH_SEG);
    EXPECT_GT(print_ds[0], open_ds[0]);    // a deeper slice
    EXPECT_EQ(open_ds[1], layout::SCRATCH_SEG);  // given back on return
}

TEST_F(DosChain, ARequestReplacedByATerminateUnwindsTheProgramAndFreesItsScratch) {
    sim.create_root_program({}, "C:\\KEMO.EXE", "");
    sim.write_file("C:\\F.TXT", "x");
    uint16_t victim = 0;
    const FarPtr dos_entry = sim.machine.vector(0x21);
    sim.machine.set_vector(0x21, sim.machine.add_code(0x5000, "abort hook", [&](Regs& r) {
        // Asks the kernel directly, as a request here would re-enter the hook. 4CF0h turns the
        // open into a terminate with code F0h.
        if (r.ah() == 0x3D && sim.dos().process.current_psp() == victim) r.ax = 0x4CF0;
        sim.machine.far_jump(dos_entry, r);
    }));
    bool went_on = false;
    sim.install_guest("C:\\JOB.EXE", [&](Guest& g) {
        victim = g.psp();
        g.dos().open("C:\\F.TXT", OPEN_READ);
        went_on = true;
    });
    ASSERT_TRUE(sim.run("C:\\JOB.EXE"));
    EXPECT_FALSE(went_on);
    EXPECT_EQ(dos.return_code(), 0x00F0);
    EXPECT_EQ(sim.dos().files.open_count(), 0);

    std::vector<uint16_t> ds;
    sim.machine.set_vector(0x21, sim.machine.add_code(0x5000, "watch", [&](Regs& r) {
        ds.push_back(r.ds);
        sim.machine.far_jump(dos_entry, r);
    }));
    ASSERT_TRUE(dos.open("C:\\F.TXT", OPEN_READ));
    ASSERT_EQ(ds.size(), 1u);
    // The aborted open never returned to its caller, yet its slice is free again.
    EXPECT_EQ(ds[0], layout::SCRATCH_SEG);
}

}  // namespace
}  // namespace kemo
