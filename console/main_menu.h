// The main menu, opened from the idle screen, from the break prompt and on
// every pass of the foreground loop while no usable schedule exists.
#pragma once

namespace kemo {

// Shows the menu and returns when the user leaves it.
void MAIN_MENU();

}  // namespace kemo
