#include "core/foreground.h"

#include "console/idle_screen.h"
#include "console/main_menu.h"
#include "console/screen_save.h"
#include "core/active_mgr.h"
#include "core/clock_follow.h"
#include "base/key_case.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {

namespace {

// The places the loop goes to. The loop is one function that moves between
// them, so that going round it never deepens the stack.
enum class Step { Main, Main1, Main3, Main5, Main6, Main7 };

// MAIN: the command interpreter for the user, or on the start-up batch.
Step run_command_interpreter() {
    SELECT_PATH(HOME_DIR);
    LAUNCH_CHILD(COMSPEC_PNAME, PARAM_BLOCK);  // a failed start goes straight on
    KEEP_LAST_SCREEN();                        // MAIN0
    return Step::Main1;
}

// MAIN1: one idle pass up to the choice of what to do.
Step idle_pass() {
    cli();
    bool menu = tb_test(TB_MENU);
    sti();
    if (menu) {
        // Without a usable schedule a reload asked from outside is carried
        // out before the menu opens (headless, nobody answers the menu).
        RELOAD_ON_REQUEST();
        menu = tb_test(TB_MENU);
    }
    if (menu) return Step::Main5;

    active_machine()->halt();

    const IdleOption option = GET_IDLE_OPTION();
    if (!option.key) return Step::Main7;
    uint8_t key = option.ch;
    if (key >= LOWER_CASE_FIRST && tb_test(TB_STRIPE)) key = uint8_t(key - CASE_DISTANCE);
    switch (key) {
    case '!': return Step::Main3;
    case 'M': return Step::Main5;
    case 'D': return Step::Main6;
    default: return Step::Main7;
    }
}

// MAIN5: the menu, then the screen it covered.
Step menu_step() {
    MAIN_MENU();
    VIDEO_LOAD(VIDEO_FILE);
    active_bios().set_cursor(CSV_TAB[0].VID_PAGE, CursorPos::from_word(VID_CURSOR));
    return Step::Main1;
}

// MAIN6: the command interpreter for the user, on a cleared screen.
Step dos_step() {
    CMDTAIL[0] = 0;
    CMDTAIL[1] = CR;
    SETVIDMODE();
    return Step::Main;
}

// Residents whose processes have all ended give their memory back once a
// second of the time base at the idle screen, so that their end is seen
// (and recorded) when it happens, not only at the next launch.
void release_residents_each_second() {
    static uint32_t last = 0;
    uint32_t now;
    {
        InterruptsOff off;
        now = STATE.DOSTIME;
    }
    if (now == last) return;
    last = now;
    release_ended_residents();
}

// MAIN7: the job step, after following a move of the DOS clock and a
// reload asked from outside.
Step job_step() {
    release_residents_each_second();
    FOLLOW_CLOCK();
    RELOAD_ON_REQUEST();
    ACTIVE_MGR();
    return Step::Main1;
}

[[noreturn]] void run_from(Step step) {
    for (;;) {
        // "!" in the menu of the break prompt, or an end requested from
        // outside (a signal, the terminal gone): terminate once back at
        // depth 0. Every wait of the executive ends on an end request, so
        // from any screen the loop gets here.
        if (TERMINATE_PENDING.exchange(false) || end_requested()) step = Step::Main3;
        switch (step) {
        case Step::Main: step = run_command_interpreter(); break;
        case Step::Main1: step = idle_pass(); break;
        case Step::Main3: MAIN3();
        case Step::Main5: step = menu_step(); break;
        case Step::Main6: step = dos_step(); break;
        case Step::Main7: step = job_step(); break;
        }
    }
}

}  // namespace

void MAIN() { run_from(Step::Main); }

void MAIN1() { run_from(Step::Main1); }

void MAIN3() {
    Dos dos = active_dos();
    dos.unlink(VIDEO_FILE);
    SELECT_PATH(HOME_DIR);
    RESTORE_INT();
    dos.terminate(0);
}

}  // namespace kemo
