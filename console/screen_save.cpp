#include "console/screen_save.h"

#include <cstring>

#include "base/state.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "supervisor/launcher.h"

namespace kemo {

namespace {

// The activity indicator may be on the screen while the tick countdown is
// between TICK_DRAW and TICK_REMOVE; it is there when its cell still holds
// the character the tick drew.
bool indicator_shows(const uint8_t* cells) {
    return STATE.TICK >= TICK_REMOVE && STATE.TICK <= TICK_DRAW && cells[INDICATOR_CHAR_OFF] == LAST_SYM;
}

// Takes the delay-list lock if it is free; false when someone holds it.
bool try_take_delay_lock() {
    cli();
    const uint8_t before = tb_set(TB_DLYBUSY);
    sti();
    return (before & TB_DLYBUSY) == 0;
}
}  // namespace

uint16_t VID_CURSOR = 0;

Status VIDEO_SAVE() {
    Dos dos = active_dos();
    Result<uint16_t> file = dos.open(VIDEO_FILE, OPEN_WRITE | OPEN_NO_INHERIT);
    if (!file) file = dos.create_new(VIDEO_FILE, 0);
    if (!file) return file.status;

    // The lock changes only at interrupts, so wait for the next one
    // between tests.
    while (!try_take_delay_lock()) active_machine()->halt();
    // The screen as it is without the indicator: the cell under it goes
    // into the file in its place, so the save never waits for it to go.
    uint8_t image[SCREEN_BYTES];
    {
        InterruptsOff off;
        active_machine()->mem.copy_out(image, FarPtr(CSV_TAB[0].VID_SEG, 0), SCREEN_BYTES);
        if (indicator_shows(image)) {
            image[INDICATOR_CHAR_OFF] = uint8_t(TOP_RIGHT & 0xFF);
            image[INDICATOR_ATTR_OFF] = uint8_t(TOP_RIGHT >> 8);
        }
    }
    dos.write(file.value, image, SCREEN_BYTES);
    tb_clear(TB_DLYBUSY);
    return dos.close(file.value);
}

Status VIDEO_LOAD(const char* path) {
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.open(path, OPEN_READ | OPEN_NO_INHERIT);
    if (!file) return file.status;
    dos.read_to(file.value, FarPtr(CSV_TAB[0].VID_SEG, 0), SCREEN_BYTES);
    dos.close(file.value);
    return Status::success();
}

void KEEP_LAST_SCREEN() {
    Bios bios = active_bios();
    if (is_text_mode(bios.get_mode().mode)) {
        active_dos().print("\r\n$");
        VID_CURSOR = bios.get_cursor(CSV_TAB[0].VID_PAGE).word();
        VIDEO_SAVE();
    } else {
        active_dos().unlink(VIDEO_FILE);
    }
}

void take_screen_image(ScreenImage& image) {
    const CSV& fg = CSV_TAB[0];
    image.cursor = active_bios().get_cursor(fg.VID_PAGE).word();
    InterruptsOff off;
    active_machine()->mem.copy_out(image.cells, FarPtr(fg.VID_SEG, 0), SCREEN_BYTES);
}

void put_screen_image(const ScreenImage& image) {
    const CSV& fg = CSV_TAB[0];
    {
        // In one piece for whoever draws the screen from video memory.
        InterruptsOff off;
        active_machine()->mem.copy_in(FarPtr(fg.VID_SEG, 0), image.cells, SCREEN_BYTES);
    }
    active_bios().set_cursor(fg.VID_PAGE, CursorPos::from_word(image.cursor));
}

void reset_screen_save() {
    VID_CURSOR = 0;
}

}  // namespace kemo
