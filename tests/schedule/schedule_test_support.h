// Shared set-up of the schedule tests: a fresh simulated PC with the
// executive's state at its load values, and helpers that compile a source
// text or load a record file through the real routines.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "schedule/compiler.h"
#include "schedule/loader.h"
#include "schedule/record_file.h"
#include "schedule/schedule_reset.h"
#include "schedule/source_reader.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"
#include "tests/support/layout_literals.h"

namespace kemo::test {

// One schedule record from a 60-character time part and a command text.
inline std::string make_record(const std::string& time_part, const std::string& command) {
    std::string r = time_part;
    r.resize(test::TIME_PART_BYTES, ' ');
    std::string c = command.substr(0, test::COMMAND_PART_BYTES - 1);
    c.resize(test::COMMAND_PART_BYTES - 1, ' ');
    return r + c + "\r";
}

inline std::string blank_record() { return std::string(test::BLANK_TIME_PART) + test::BLANK_COMMAND_PART; }

inline std::string blanks(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += blank_record();
    return s;
}

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_schedule();
        ASSERT_TRUE(init_data_area());
    }

    // Opens a DOS file of the sim; fails the test when it cannot.
    uint16_t open(const std::string& name, uint8_t mode = OPEN_READ) {
        const Result<uint16_t> h = sim.api().open(name, mode);
        EXPECT_TRUE(h) << name;
        return h.value;
    }

    // Compiles source as the schedule build does: KEMO.IUS into a fresh
    // KEMO.TMP. Returns the bytes of KEMO.TMP.
    std::string compile(const std::string& source, CompileObserver* observer = nullptr,
                        Status* result = nullptr) {
        sim.write_file("KEMO.IUS", source);
        INP_HANDLE = open("KEMO.IUS");
        const Result<uint16_t> tmp = sim.api().create("KEMO.TMP");
        EXPECT_TRUE(tmp);
        FILE_HANDLE = tmp.value;
        const Status st = SCHED_COMPILER(observer);
        if (result) *result = st;
        sim.api().close(INP_HANDLE);
        sim.api().close(FILE_HANDLE);
        return sim.read_file("KEMO.TMP").value_or("<missing>");
    }

    // Loads the job table from record bytes with DOSTIME at now.
    Status load(const std::string& records, uint32_t now, LoadObserver* observer = nullptr) {
        sim.write_file("KEMO.RTS", records);
        STATE.DOSTIME = now;
        STATE.REMAIN = 0;
        FILE_HANDLE = open("KEMO.RTS");
        const Status st = SCHED_UPDATE(observer);
        sim.api().close(FILE_HANDLE);
        return st;
    }

    SimPc sim;
};

}  // namespace kemo::test
