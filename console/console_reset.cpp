/*
 * Returns the console's variables to their load values once the layers below have been reset.
 */
#include "console/console_reset.h"

#include "console/break_option.h"
#include "console/main_menu.h"
#include "console/screen_save.h"
#include "schedule/schedule_reset.h"

namespace kemo {

void reset_console() {
    reset_schedule();
    reset_screen_save();
    reset_break_option();
    reset_main_menu();
}

}  // namespace kemo
