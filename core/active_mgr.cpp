#include "core/active_mgr.h"

#include <cstring>
#include <utility>

#include "console/screen_save.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "schedule/record_file.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {

namespace {

// The idle screen a job's screen replaced, until its program has loaded.
ScreenImage g_idle_screen;

// The command reader's own failures carry no DOS code.
constexpr uint16_t NO_CODE = 0;

JOBTAB& job(uint8_t n) { return STATE.JOB[n]; }

// Steps 1 and 2 of a take: the job becomes RUNNING with its run time.
void start_running(uint8_t n) {
    STATE.RUNNING.store(n);
    InterruptsOff off;
    STATE.RUNNING_TIMER = job(n).DURATION;
}

// Detaches the head of a queue: its link becomes the new head.
void detach_head(uint8_t& head, uint8_t& tail) {
    const uint8_t next = std::exchange(job(head).ELINK, uint8_t(0));
    head = next;
    if (next == 0) tail = 0;
}

// The cycle queue belongs to the foreground alone.
void take_cycle_head() {
    start_running(STATE.CYCHEAD);
    detach_head(STATE.CYCHEAD, STATE.CYCTAIL);
}

// The delay manager appends to the job queue at interrupt level, so reading
// the head and detaching it is one step with interrupts disabled: a job
// appended behind a lone head is never lost.
void take_job_head() {
    InterruptsOff off;
    start_running(STATE.JOBHEAD);
    detach_head(STATE.JOBHEAD, STATE.JOBTAIL);
}

bool job_queue_empty() {
    InterruptsOff off;
    return STATE.JOBHEAD == 0;
}

void finish_job() {
    const uint8_t n = STATE.RUNNING.exchange(0);
    job(n).FLAGS.fetch_and(uint8_t(~JF_QUEUED));
    KEEP_LAST_SCREEN();
}

// A job that could not be started, for the record.
void note_not_started(uint8_t n, uint16_t code) {
    Machine* m = active_machine();
    if (m == nullptr) return;
    Machine::Note note;
    note.kind = Machine::Note::Kind::JobNotStarted;
    note.job = n;
    note.value = code;
    m->note(note);
}

// Takes the head of a queue and tries to start it. True when it ran.
template <class Take>
bool attempt(Take take) {
    take();
    const Status dispatched = DISPATCH();
    if (dispatched) {
        finish_job();
        return true;
    }
    note_not_started(STATE.RUNNING.load(), dispatched.code);
    ADD_CYCLE();
    return false;
}

// Makes CMDTAIL "count, space, arguments, CR" from the bytes after the
// space at position k of PNAME; false when they hold no CR.
bool move_arguments(int k) {
    const int moved = PNAME_SIZE - k;  // up to and including the 0 after the field
    std::memcpy(CMDTAIL + 2, PNAME + k + 1, size_t(moved));
    const void* cr = std::memchr(CMDTAIL + 2, CR, size_t(moved));
    if (cr == nullptr) return false;
    CMDTAIL[0] = uint8_t(static_cast<const uint8_t*>(cr) - (CMDTAIL + 2) + 1);
    CMDTAIL[1] = ' ';
    return true;
}

// The position of the quote that closes a quoted program path at the start
// of PNAME, followed by a space or the CR; 0 when the command does not
// begin so.
int closing_quote() {
    if (PNAME[0] != '"') return 0;
    for (int i = 1; i + 1 < PNAME_SIZE && PNAME[i] != CR; ++i)
        if (PNAME[i] == '"') return PNAME[i + 1] == ' ' || PNAME[i + 1] == CR ? i : 0;
    return 0;
}

void empty_tail() {
    CMDTAIL[0] = 0;
    CMDTAIL[1] = CR;
}

}  // namespace

void ACTIVE_MGR() {
    if (STATE.RUNNING.load() != 0) return;
    if (STATE.CYCHEAD != 0) {
        if (attempt(take_cycle_head)) return;
        // A job that keeps failing never blocks the job queue.
    }
    if (!job_queue_empty()) attempt(take_job_head);
}

void ADD_CYCLE() {
    const uint8_t n = STATE.RUNNING.exchange(0);
    if (STATE.CYCTAIL != 0) job(STATE.CYCTAIL).ELINK = n;
    else STATE.CYCHEAD = n;
    STATE.CYCTAIL = n;
}

Status GET_PNAME() {
    if (!SELECT_PATH(HOME_DIR)) {
        tb_set(TB_MENU);
        return Status::failure(NO_CODE);
    }
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.open(SCH_FILE, OPEN_READ);
    if (!file) {
        tb_set(TB_MENU);
        return Status::failure(NO_CODE);
    }
    const uint16_t h = file.value;

    const uint32_t command_at = uint32_t(STATE.RUNNING.load() - 1) * RECORD_SIZE + TIME_PART;
    const Result<uint32_t> moved = dos.seek(h, SEEK_FROM_START, int32_t(command_at));
    // A compiled schedule that ends inside the record gives a part of a
    // command, or none: that is a failed attempt like an unreadable record,
    // not a command to run.
    const Result<uint16_t> got = (moved && moved.value == command_at)
                                     ? dos.read(h, PNAME, PNAME_SIZE)
                                     : Result<uint16_t>::failure(NO_CODE);
    if (!got || got.value < PNAME_SIZE) {
        dos.close(h);
        return Status::failure(NO_CODE);
    }
    PNAME[PNAME_SIZE] = 0;

    // A program path in double quotes may hold spaces: the quotes go, and
    // the arguments follow the closing quote.
    if (const int q = closing_quote(); q > 0) {
        if (PNAME[q + 1] == CR) {
            empty_tail();
        } else if (!move_arguments(q + 1)) {
            dos.close(h);
            return Status::failure(NO_CODE);
        }
        std::memmove(PNAME, PNAME + 1, size_t(q - 1));
        PNAME[q - 1] = 0;
        dos.close(h);
        return Status::success();
    }

    int k = 0;
    while (k < PNAME_SIZE && PNAME[k] != ' ' && PNAME[k] != CR) ++k;
    if (k == PNAME_SIZE) {
        empty_tail();  // the program name is the whole field
    } else if (PNAME[k] == CR) {
        PNAME[k] = 0;
        empty_tail();
    } else {
        PNAME[k] = 0;
        if (!move_arguments(k)) {
            dos.close(h);
            return Status::failure(NO_CODE);
        }
    }
    dos.close(h);
    return Status::success();
}

Status DISPATCH() {
    const Status read = GET_PNAME();
    if (!read) return read;

    // The search runs past the 0 that ended the program name.
    auto* plus = static_cast<uint8_t*>(std::memchr(PNAME, '+', PNAME_SIZE - 1));
    if (plus == nullptr) return Status::failure(DISPATCH_NO_PLUS);
    *plus = 0;
    const char* directory = reinterpret_cast<const char*>(PNAME);
    const char* program = reinterpret_cast<const char*>(plus + 1);
    if (!SELECT_PATH(directory)) return Status::failure(DISPATCH_BAD_PATH);

    Bios bios = active_bios();
    const CSV& fg = CSV_TAB[0];
    bool screen_ready = false;
    bool over_stripe = false;
    if (bios.get_mode().mode == fg.VID_MODE) {
        cli();
        over_stripe = tb_test(TB_DRAWN);
        sti();
        if (over_stripe) take_screen_image(g_idle_screen);
        // Over the idle stripe the job gets the screen the last program left.
        screen_ready = !over_stripe || VIDEO_LOAD(VIDEO_FILE);
    }
    if (!screen_ready) {
        bios.set_mode(fg.VID_MODE);
        bios.set_cursor(fg.VID_PAGE, CursorPos{1, 0});
    }
    const Status launched = LAUNCH_CHILD(program, PARAM_BLOCK);
    if (!launched && over_stripe) {
        // The program was never loaded: the idle screen and its stripe come
        // back as they were, so the next idle pass has nothing to redraw and
        // does not empty the keyboard buffer. A job that keeps failing would
        // otherwise swallow every key typed at the idle screen.
        put_screen_image(g_idle_screen);
        tb_set(TB_DRAWN);
    }
    return launched;
}

void PREEMPT_MGR() {}

}  // namespace kemo
