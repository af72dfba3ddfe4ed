#include "console/main_menu.h"

#include "console/prompt_keys.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/key_case.h"
#include "base/rename_file.h"
#include "console/screen_save.h"
#include "base/screen_util.h"
#include "console/set_calendar.h"
#include "base/hooks.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/layout.h"
#include "platform/machine.h"
#include "schedule/copy_file.h"
#include "schedule/editor.h"
#include "schedule/record_file.h"
#include "schedule/schedule_reload.h"
#include "schedule/source_writer.h"
#include "supervisor/interceptor.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {


namespace {

// The box, and over it the menu screen of the help file when there is one.
void show_menu() {
    SELECT_PATH(HOME_DIR);
    active_bios().set_cursor(CSV_TAB[0].VID_PAGE, CursorPos{0, 0});
    active_dos().print(MENU_PROMPT);
    VIDEO_LOAD(TEXT_FILE);
}

// Leaving: a cleared screen, and the idle stripe to be drawn again.
void leave() {
    CLEAR_TEXT();
    tb_clear(TB_DRAWN);
}

void toggle_quiet_mode() {
    Memory& mem = active_machine()->mem;
    InterruptsOff off;
    mem.write8(layout::KBD_FLAGS, uint8_t(mem.read8(layout::KBD_FLAGS) ^ SCROLL_LOCK));
}

// After a launch of the menu's own: "!" chosen in the break prompt's menu
// of that program ends the executive as soon as no child runs any more.
void end_if_terminating() {
    if (CSV_IND != 0) return;
    if (TERMINATE_PENDING.exchange(false) || end_requested()) HOOKS.MAIN3();
}

// "!": at depth 0 the terminate step. With a program waiting in its DOS
// request (the menu of the break prompt) the program is ended first.
void terminate_choice() {
    if (CSV_IND == 0) {
        HOOKS.MAIN3();  // the terminate step does not return
        return;
    }
    TERMINATE_PENDING.store(true);
    tb_set(TB_ABORT);
}

// "D": a first start of the command interpreter with " /C" and no command,
// then the interactive one on a cleared screen.
void dos_shell() {
    prompt_keys::set_tail(" /C");
    if (!LAUNCH_CHILD(COMSPEC_PNAME, PARAM_BLOCK)) return prompt_keys::ring_bell();
    end_if_terminating();
    if (end_requested()) return;  // no interactive shell on the way to the end
    CLEAR_TEXT();
    prompt_keys::set_tail("");
    if (!LAUNCH_CHILD(COMSPEC_PNAME, PARAM_BLOCK)) prompt_keys::ring_bell();
    end_if_terminating();
}

// Whether the file at path is as long as the open file (left at its start).
bool same_size(const char* path, uint16_t handle) {
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.open(path, OPEN_READ);
    if (!file) return false;
    const Result<uint32_t> size = dos.seek(file.value, SEEK_FROM_END, 0);
    const bool closed = bool(dos.close(file.value));
    const Result<uint32_t> copy = dos.seek(handle, SEEK_FROM_END, 0);
    const bool rewound = bool(dos.seek(handle, SEEK_FROM_START, 0));
    return closed && rewound && size && copy && size.value == copy.value;
}

// "E". False when the working copy can be neither opened nor created.
bool edit_choice() {
    Dos dos = active_dos();
    // A source the user put in place is compiled first, so that the editor
    // works on it and leaving with (M)enu cannot rename it out of the way.
    if (source_waiting()) SCHEDULE_RELOAD();
    // Leaving with (M)enu makes the working copy the whole schedule, so a
    // copy cut short (a read error, a full disk) must not be edited: the
    // jobs missing from it would be dropped. No KEMO.RTS at all starts an
    // empty schedule.
    const Status copied = COPY_FILE(SCH_FILE, TMP_FILE);
    if (!copied && copied.code != DOS_FILE_NOT_FOUND) return false;
    Result<uint16_t> work = dos.open(TMP_FILE, OPEN_READ_WRITE);
    if (!work) work = dos.create_new(TMP_FILE, 0);
    if (!work) return false;
    if (copied && !same_size(SCH_FILE, work.value)) {
        dos.close(work.value);
        dos.unlink(TMP_FILE);
        return false;
    }

    FILE_HANDLE = work.value;
    const Status edited = SCHED_EDITOR();
    dos.close(FILE_HANDLE);
    if (!edited) {
        dos.unlink(TMP_FILE);
        return true;
    }
    RENAME_FILE(INP_FILE, BAK_FILE);
    // The edited schedule becomes a source with LF line ends; should that
    // fail, the records themselves (which compile to themselves) are it.
    if (WRITE_SOURCE(TMP_FILE, INP_FILE)) dos.unlink(TMP_FILE);
    else RENAME_FILE(TMP_FILE, INP_FILE);
    SCHEDULE_RELOAD();
    return true;
}

}  // namespace

void MAIN_MENU() {
    for (;;) {
        // Once the executive is to end, the menu closes instead of showing
        // itself again; its caller goes on to the end.
        if (end_requested()) return leave();
        show_menu();
        const std::optional<uint8_t> key = prompt_keys::wait_for_key(MENU_WAIT, false);
        if (!key) return leave();
        const uint8_t choice = *key >= LOWER_CASE_FIRST ? uint8_t(*key - CASE_DISTANCE) : *key;
        switch (choice) {
        case '*': return leave();
        case 'Q':
            toggle_quiet_mode();
            return leave();
        case 'S':
            SET_CALENDAR();
            SCHEDULE_RELOAD();
            break;
        case 'H': SHOW_FILE(TEXT_FILE, SCREEN_BYTES); break;
        case 'V': SHOW_FILE(LOG_FILE, 0, true); break;
        case '!':
            terminate_choice();
            return leave();
        case 'E':
            if (!edit_choice()) return;
            break;
        case 'D': dos_shell(); break;
        default: prompt_keys::ring_bell(); break;
        }
    }
}

void request_terminate() {
    TERMINATE_PENDING.store(true);
    if (tb_test(TB_CHILD)) tb_set(TB_ABORT);
}

void reset_main_menu() { TERMINATE_PENDING.store(false); }

}  // namespace kemo
