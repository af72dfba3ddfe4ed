#include "console/main_menu.h"

namespace kemo {

// The menu's choices are not built yet: it returns at once.
void MAIN_MENU() {}

}  // namespace kemo
