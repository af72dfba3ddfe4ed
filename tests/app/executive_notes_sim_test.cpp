// What the executive tells its platform for the record, and a reload asked
// from outside, on the sim: each schedule build is noted with the jobs it
// scheduled and the file it came from, a job that cannot start is noted
// with DOS's error, and a reload request makes one build at an idle pass.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"
#include "tests/core/sim_executive_fixture.h"

namespace kemo {
namespace {

using test::put_record;
using test::record;

class ExecutiveNotesTest : public test::SimExecutiveTest {
protected:
    void SetUp() override {
        test::SimExecutiveTest::SetUp();
        sim.machine.set_note_hook([this](const Machine::Note& n) { notes.push_back(n); });
    }
    std::vector<Machine::Note> of(Machine::Note::Kind kind) const {
        std::vector<Machine::Note> out;
        for (const Machine::Note& n : notes)
            if (n.kind == kind) out.push_back(n);
        return out;
    }
    std::vector<Machine::Note> notes;
};

TEST_F(ExecutiveNotesTest, BuildsAreNotedAndAReloadRequestBuildsOnceAtTheIdleScreen) {
    put_record(schedule, 1, record(1, "C:\\TOOLS+MISSING.EXE", "01/20/1990,09:00:02"));
    put_record(schedule, 2, record(2, "C:\\TOOLS+LATER.EXE", "01/21/1990,09:00:00"));
    bool asked = false;
    script = [&] {
        // Once job 1 has failed at least once: a forced reload, then, once it is
        // built, the end.
        if (!asked && !of(Machine::Note::Kind::JobNotStarted).empty() && tb_test(TB_DRAWN)) {
            asked = true;
            sim.machine.request_reload(true);  // builds again from KEMO.RTS
        }
        if (!typed && asked && of(Machine::Note::Kind::ScheduleLoaded).size() == 2 && tb_test(TB_DRAWN)) {
            typed = true;
            sim.type("!");
        }
    };
    const ExecutiveEnd end = run();
    EXPECT_EQ(end.exit_code, 0);
    const std::vector<Machine::Note> built = of(Machine::Note::Kind::ScheduleLoaded);
    ASSERT_EQ(built.size(), 2u);  // the start, and the one reload
    EXPECT_EQ(built[0].value, 2);
    EXPECT_EQ(built[0].text, "KEMO.RTS");
    const std::vector<Machine::Note> failed = of(Machine::Note::Kind::JobNotStarted);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].job, 1);
    EXPECT_EQ(failed[0].value, 2);  // file not found
    EXPECT_TRUE(of(Machine::Note::Kind::ScheduleNotLoaded).empty());
}

}  // namespace
}  // namespace kemo
