// The simulated PC on which kemo-sched runs the executive's compiler, loader
// and delay list: its clock at a given moment and drive C: on a private
// temporary directory, which is the current directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/kemo_sched_tool.h"
#include "base/state.h"
#include "base/storage.h"
#include "platform/sim/sim_pc.h"

namespace kemo::sched_tool {

class Workbench {
public:
    explicit Workbench(const LocalTime& now) {
        pc_ = std::make_unique<SimPc>();
        CivilTime start;
        start.year = now.year;
        start.month = now.month;
        start.day = now.day;
        start.hour = now.hour;
        start.minute = now.minute;
        start.second = now.second;
        pc_->set_start_time(start);
        reset_state();
        reset_storage();
    }

    std::filesystem::path dir() const { return std::filesystem::path(pc_->temp_dir()) / "C"; }
    bool put(const char* name, const std::string& data) { return write_file(dir() / name, data); }
    std::optional<std::string> get(const char* name) const { return read_file(dir() / name); }

private:
    std::unique_ptr<SimPc> pc_;
};

}  // namespace kemo::sched_tool
