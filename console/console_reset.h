// The reset of console/ and everything below it: the screen save's, the
// break prompt's and the menu's variables, then schedule/, supervisor/ and
// base/ (schedule/schedule_reset.h).
#pragma once

namespace kemo {

// Runs reset_schedule, then puts VID_CURSOR (reset_screen_save), BREAK_DIR
// (reset_break_option) and TERMINATE_PENDING (reset_main_menu) back to
// their values at load. The table of upward calls is left empty.
void reset_console();

}  // namespace kemo
