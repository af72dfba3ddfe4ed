#include "core/executive.h"

#include "base/hooks.h"
#include "base/state.h"
#include "base/storage.h"
#include "console/break_option.h"
#include "console/main_menu.h"
#include "console/screen_save.h"
#include "core/clock_follow.h"
#include "core/foreground.h"
#include "core/tick.h"
#include "schedule/editor.h"
#include "supervisor/code_segment.h"
#include "supervisor/data_area.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"

namespace kemo {

void connect_hooks() {
    HOOKS.BREAK_OPTION = BREAK_OPTION;
    HOOKS.register_tick_code = register_tick_code;
    HOOKS.MAIN3 = MAIN3;
}

void reset_executive() {
    connect_hooks();

    reset_state();
    reset_storage();
    reset_interrupts();
    reset_tick();
    reset_interceptor();
    reset_screen_save();
    reset_break_option();
    reset_main_menu();
    reset_editor();
    reset_clock_follow();
    DATA_SEG = 0;
    CODE_SEG = 0;
}

}  // namespace kemo
