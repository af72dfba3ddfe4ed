/*
 * Brings the stripe in line with the shift state, then looks for a key. TB_STRIPE records that the
 * stripe is wanted, TB_DRAWN that it has been drawn. Repeated polls therefore neither redraw it
 * nor reload the saved screen.
 */
#include "console/idle_screen.h"

#include "console/screen_save.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "supervisor/launcher.h"

namespace kemo {

namespace {
// The top rows are too close to the stripe for the cursor: a cursor found on
// rows 0 to 2 goes to row 2, column 0.
constexpr uint8_t LAST_COVERED_ROW = 2;

void draw_stripe() {
    Dos dos = active_dos();
    Bios bios = active_bios();
    const CSV& fg = CSV_TAB[0];

    dos.flush_keys();
    const VideoMode now = bios.get_mode();
    if (now.mode != fg.VID_MODE || now.page != fg.VID_PAGE) SETVIDMODE();
    CursorPos cursor = bios.get_cursor(fg.VID_PAGE);
    bios.set_cursor(fg.VID_PAGE, CursorPos{0, 0});
    dos.print(IDLE_SCR);
    PUT_STRIPE(STRIPE_ATTRIBUTE);
    if (cursor.row <= LAST_COVERED_ROW) cursor = CursorPos{LAST_COVERED_ROW, 0};
    bios.set_cursor(fg.VID_PAGE, cursor);
}

void restore_saved_screen() {
    SETVIDMODE();
    if (VIDEO_LOAD(VIDEO_FILE)) active_bios().set_cursor(CSV_TAB[0].VID_PAGE, CursorPos::from_word(VID_CURSOR));
}
}  // namespace

IdleOption GET_IDLE_OPTION() {
    Bios bios = active_bios();
    Dos dos = active_dos();

    const uint8_t shift = bios.shift_flags();
    cli();
    // The old bits are taken before either branch changes them, with interrupts off; the screen
    // work waits until after sti.
    const uint8_t seen = STATE.TB_FLAG.load();
    if (shift & SHOW_STRIPE_MASK) {
        tb_set(TB_STRIPE);
        sti();
        // Leaving the menu clears TB_DRAWN alone, so the next poll draws the stripe again.
        if (!(seen & TB_DRAWN)) {
            tb_set(TB_DRAWN);
            draw_stripe();
        }
    } else {
        tb_clear(TB_STRIPE | TB_DRAWN);
        sti();
        if (seen & TB_STRIPE) restore_saved_screen();
    }

    for (;;) {
        if (dos.key_waiting()) return IdleOption{true, dos.read_key()};
        // Scroll Lock alone (0x10 & 0x03 = 0) returns at once; a held Shift keeps polling.
        if (!(bios.shift_flags() & HOLD_STRIPE_MASK) || end_requested()) return IdleOption{};
    }
}

}  // namespace kemo
