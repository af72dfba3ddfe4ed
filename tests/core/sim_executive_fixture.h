// A test fixture that runs the whole executive on the sim and plays the
// user: every halt of the idle loop waits for one tick, then the test's
// script runs.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>

#include "base/state.h"
#include "platform/sim/sim_executive.h"
#include "platform/sim/sim_pc.h"
#include "core/start_up.h"
#include "core/executive.h"
#include "tests/schedule/schedule_records.h"

namespace kemo::test {

class SimExecutiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_executive();
        sim.set_halt_limit(20000);
        sim.set_halt_hook([this] {
            sim.tick(1);
            if (script) script();
        });
        std::filesystem::create_directories(sim.temp_dir() + "/C/TOOLS");
    }

    // Writes the compiled schedule into the home directory (unless told
    // not to) and runs the executive until it ends.
    ExecutiveEnd run(bool with_schedule = true) {
        if (with_schedule) sim.write_file(home_file("KEMO.RTS"), schedule);
        return run_executive(sim, launch, START_UP);
    }

    std::string home_file(const std::string& name) const {
        return launch.home + (launch.home.back() == '\\' ? "" : "\\") + name;
    }

    // Types the keys once the condition holds and the stripe is up (keys
    // typed before it is drawn are discarded). Checked after every halt.
    void type_when(const std::string& keys, std::function<bool()> condition) {
        script = [this, keys, condition] {
            if (!typed && condition() && tb_test(TB_DRAWN)) {
                typed = true;
                sim.type(keys);
            }
        };
    }
    void terminate_when(std::function<bool()> condition) { type_when("!", std::move(condition)); }

    std::array<FarPtr, 256> vectors() {
        std::array<FarPtr, 256> v;
        for (int n = 0; n < 256; ++n) v[size_t(n)] = sim.machine.vector(uint8_t(n));
        return v;
    }

    bool screen_shows(const std::string& text) {
        for (uint8_t row = 0; row < 25; ++row)
            if (sim.row_text(row).find(text) != std::string::npos) return true;
        return false;
    }

    // Characters of a row of a 4000-byte screen image.
    static std::string image_row(const std::string& image, int row, int cols = 80) {
        std::string text;
        for (int col = 0; col < cols; ++col) text += image[size_t(row * 160 + col * 2)];
        return text;
    }

    SimPc sim;
    ExecutiveLaunch launch;
    std::string schedule;
    std::function<void()> script;
    bool typed = false;
};

}  // namespace kemo::test
