#include "console/break_option.h"

#include "console/prompt_keys.h"

#include <cstring>
#include <optional>

#include "console/idle_screen.h"
#include "console/main_menu.h"
#include "console/screen_save.h"
#include "base/screen_util.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/layout.h"
#include "platform/machine.h"
#include "supervisor/data_area.h"
#include "supervisor/interceptor.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {

char BREAK_DIR[BREAK_DIR_SIZE] = "A:\\";

namespace {

// DOS takes the text from PC memory. It is staged in the launcher's path
// slot of the data area, which holds a program path only while a load is
// being issued; the prompt never writes while one of its own is.
void print_direct(const char* dollar_text) {
    if (DATA_SEG == 0) return;
    const FarPtr at = data_ptr(data_area::PATH_OFF);
    active_machine()->mem.copy_in(at, dollar_text, std::strlen(dollar_text));
    Regs r;
    r.ax = 0x0900;
    r.ds = at.seg;
    r.dx = at.off;
    call_int21_vec(r);
}


// The entry of the interrupted program: the top of the context stack. The
// interceptor calls the prompt only while a child runs; were it called at
// depth 0, the foreground state in entry 0 must not be overwritten.
CSV& recorded_entry() {
    static CSV no_context;
    if (CSV_IND == 0) return no_context;
    return CSV_TAB[CSV_IND / sizeof(CSV)];
}

// --- the prompt ------------------------------------------------------------

void show_prompt(const CSV& recorded) {
    Bios bios = active_bios();
    const uint8_t page = CSV_TAB[0].VID_PAGE;
    prompt_keys::flush_keys();
    // The page, the text and its colour reach the terminal as one frame,
    // never a half-written prompt.
    ScreenUpdate whole;
    bios.set_page(page);
    bios.set_cursor(page, CursorPos{0, 0});
    print_direct(BREAK_PROMPT);
    if (is_text_mode(recorded.VID_MODE)) PUT_STRIPE(PROMPT_ATTRIBUTE);
}

uint8_t fold_case(uint8_t c) { return c >= 0x61 ? uint8_t(c - 0x20) : c; }

// The DOS shell: a first start of the command interpreter with " /C" and no
// command, then the interactive one from the home directory. A start that
// fails rings the bell and leaves the screen as it is.
void dos_shell(const CSV& recorded) {
    prompt_keys::set_tail(" /C");
    if (!LAUNCH_CHILD(COMSPEC_PNAME, PARAM_BLOCK)) return prompt_keys::ring_bell();
    if (end_requested()) return;  // no interactive shell on the way to the end
    SELECT_PATH(HOME_DIR);
    CLEAR_TEXT();
    prompt_keys::set_tail("");
    if (!LAUNCH_CHILD(COMSPEC_PNAME, PARAM_BLOCK)) return prompt_keys::ring_bell();
    CLEAR_TEXT();
    if (is_text_mode(recorded.VID_MODE)) VIDEO_LOAD(VIDEO_FILE);
}

enum class Choice { Resume, Abort };

// Shows the prompt until a choice ends it; the menu, the DOS shell and a
// wrong key come back to it.
Choice run_prompt(const CSV& recorded) {
    for (;;) {
        show_prompt(recorded);
        const std::optional<uint8_t> key = prompt_keys::wait_for_key(PROMPT_WAIT, true);
        // The executive is to end: the program is aborted first, so that the
        // foreground loop reaches the terminate step once no child runs.
        if (end_requested()) return Choice::Abort;
        if (!key) return Choice::Resume;
        switch (fold_case(*key)) {
        case 'A': return Choice::Abort;
        case 'R': return Choice::Resume;
        case 'M':
            CLEAR_TEXT();
            MAIN_MENU();
            // "!" in this menu: the program is ended before the executive.
            if (TERMINATE_PENDING.load() || end_requested()) return Choice::Abort;
            break;
        case 'D': dos_shell(recorded); break;
        default: prompt_keys::ring_bell(); break;
        }
    }
}

// --- giving the screen back --------------------------------------------------

enum class Giveback { Reload, Repair, Abort };

// Whether the program's screen can be put back, from its recorded mode and
// video segment and the foreground segment now (which a program's end
// inside the DOS shell may have changed).
Giveback resume_check(const CSV& recorded) {
    const uint8_t m = recorded.VID_MODE;
    const bool mono = recorded.VID_SEG == layout::MONO_SEG;
    if (recorded.VID_SEG == CSV_TAB[0].VID_SEG) {
        if (mono) return is_text_mode(m) ? Giveback::Reload : Giveback::Repair;
        if (m <= 3) return Giveback::Reload;
        if (m <= 6) return Giveback::Repair;
        return active_bios().ega_present() ? Giveback::Repair : Giveback::Abort;
    }
    if (mono) return Giveback::Reload;
    return is_text_mode(m) ? Giveback::Reload : Giveback::Abort;
}

// A screen that was not saved: a mode that has changed is set again (which
// clears it); otherwise only the prompt's line is blanked.
void repair(const CSV& recorded) {
    Bios bios = active_bios();
    if (bios.get_mode().mode != recorded.VID_MODE) {
        bios.set_mode(recorded.VID_MODE);
        return;
    }
    bios.set_page(recorded.VID_PAGE);
    bios.set_cursor(recorded.VID_PAGE, CursorPos{0, 0});
    print_direct(BLANK_LINE);
}

}  // namespace

uint8_t BREAK_OPTION() {
    const uint16_t kept_flags = INT21_FL;
    const uint16_t kept_psp = CUR_PSP;
    Bios bios = active_bios();

    CSV& recorded = recorded_entry();
    const VideoMode video = bios.get_mode();
    recorded.VID_MODE = video.mode;
    recorded.VID_PAGE = video.page;
    recorded.VID_SEG = CSV_TAB[0].VID_SEG;

    CAPTURE_PATH(BREAK_DIR);
    if (is_text_mode(recorded.VID_MODE)) VIDEO_SAVE();
    VID_CURSOR = bios.get_cursor(recorded.VID_PAGE).word();

    bool abort = run_prompt(recorded) == Choice::Abort;
    if (!abort) {
        switch (resume_check(recorded)) {
        case Giveback::Reload: VIDEO_LOAD(VIDEO_FILE); break;
        case Giveback::Repair: repair(recorded); break;
        case Giveback::Abort: abort = true; break;
        }
        if (!abort) bios.set_cursor(recorded.VID_PAGE, CursorPos::from_word(VID_CURSOR));
    }
    if (abort) {
        CLEAR_TEXT();
        tb_set(TB_ABORT);
    }

    SELECT_PATH(BREAK_DIR);
    INT21_FL = kept_flags;
    CUR_PSP = kept_psp;
    return uint8_t(STATE.TB_FLAG.load() & TB_ABORT);
}

void reset_break_option() {
    std::memset(BREAK_DIR, 0, sizeof BREAK_DIR);
    std::memcpy(BREAK_DIR, "A:\\", 3);
}

}  // namespace kemo
