// The installed executive of tests/supervisor/installed_executive.h with
// console/ on top: its state reset with reset_console, and the interceptor
// opening the real break prompt. The tick body and the terminate step, which
// are core's, stay stand-ins (tests/supervisor/upward_stand_ins.h).
#pragma once

#include "base/hooks.h"
#include "console/break_option.h"
#include "console/console_reset.h"
#include "tests/supervisor/installed_executive.h"
#include "tests/supervisor/upward_stand_ins.h"

namespace kemo::test {

class InstalledConsole : public InstalledExecutive {
protected:
    using InstalledExecutive::InstalledExecutive;

    void reset_layers() override {
        reset_console();
        install_upward_stand_ins();
        HOOKS.BREAK_OPTION = BREAK_OPTION;
    }
};

}  // namespace kemo::test
