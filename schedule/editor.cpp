#include "schedule/editor.h"

#include <cstring>

#include "base/key_case.h"
#include "base/number_reader.h"
#include "base/screen_util.h"
#include "base/state.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"
#include "supervisor/launcher.h"

namespace kemo {

uint16_t LAST_POINTER = 0;

namespace {

constexpr uint8_t PROMPT_ROOM = 4;    // three characters and Enter
constexpr uint8_t ANSWER_MAX = PROMPT_ROOM - 1;
constexpr uint8_t COMMAND_ROOM = 80;  // 79 characters and Enter
constexpr uint16_t LIST_READ = 80;    // a time part and the first 20 command bytes
constexpr uint16_t SHOWN_COMMAND = COMMAND_PART - 1;  // columns of the command line
constexpr uint16_t LAST_RECORD_AT = (MAX_JOB - 1) * RECORD_SIZE;  // 35,560
constexpr uint16_t EDIT_ABANDONED = 0;  // the failure (A)bort returns
// How a control byte in a record is shown: it would move the cursor or ring.
constexpr uint8_t CONTROL_SHOWN_AS = 0xFA;  // a middle dot

const uint8_t* blank_time_part() { return reinterpret_cast<const uint8_t*>(TIME_PARAM); }
const uint8_t* blank_command_part() { return reinterpret_cast<const uint8_t*>(EXEC_PARAM + 2); }

void put_cursor(uint8_t row, uint8_t col) {
    active_bios().set_cursor(CSV_TAB[0].VID_PAGE, CursorPos{row, col});
}

// Record text goes out one character at a time, so that a "$" in a command
// is shown like any other character.
void put_text(const uint8_t* text, size_t n) {
    Dos dos = active_dos();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t c = text[i];
        dos.put_char(c >= BEL && c <= CR ? CONTROL_SHOWN_AS : c);
    }
}

enum class Choice { Abort, Menu, Next, Previous, Job, Wrong };

struct Answer {
    Choice choice = Choice::Wrong;
    uint16_t job = 0;
    uint8_t text[ANSWER_MAX] = {};  // as typed, for the job number field
    uint8_t length = 0;
};

// The prompt, the answer typed at it, and what the answer asks for.
Answer read_answer() {
    put_cursor(EDITOR_BANNER_ROW, 0);
    active_dos().print(SCHED_HEAD);
    PUT_STRIPE(STRIPE_ATTRIBUTE);
    put_cursor(EDITOR_PROMPT_ROW, EDITOR_ANSWER_COL);
    CMDTAIL[0] = PROMPT_ROOM;
    GET_DATA();

    Answer a;
    if (end_requested()) {
        // The executive is to end: the edit is abandoned as with (A)bort,
        // so the schedule changes only when the user leaves with (M)enu.
        a.choice = Choice::Abort;
        return a;
    }
    uint8_t* typed = record_buffer();
    a.length = CMDTAIL[1] < ANSWER_MAX ? CMDTAIL[1] : ANSWER_MAX;
    if (typed[0] >= LOWER_CASE_FIRST) typed[0] = uint8_t(typed[0] - CASE_DISTANCE);
    std::memcpy(a.text, typed, a.length);
    if (a.length == 1) {
        switch (typed[0]) {
        case 'A': a.choice = Choice::Abort; return a;
        case 'M': a.choice = Choice::Menu; return a;
        case 'N': a.choice = Choice::Next; return a;
        case 'P': a.choice = Choice::Previous; return a;
        default: break;
        }
    }
    if (a.length == 0 || typed[0] < '1' || typed[0] > '9') return a;
    const ParsedNumber n = PARSE_DATA(reinterpret_cast<const char*>(typed), a.length, char(CR), ' ');
    if (n.value > MAX_JOB) return a;
    a.choice = Choice::Job;
    a.job = n.value;
    return a;
}

void next_page() {
    const Result<uint32_t> eof = FIND_EOF();
    if (!eof) return;
    const uint32_t next = uint32_t(FILE_POINTER) + EDITOR_PAGE_BYTES;
    // A page starts at a job number; a file longer than 255 records (which
    // the system never writes) has nothing to page to beyond them.
    if (next < eof.value && next <= LAST_RECORD_AT) FILE_POINTER = LAST_POINTER = uint16_t(next);
}

void previous_page() {
    FILE_POINTER = FILE_POINTER >= EDITOR_PAGE_BYTES ? uint16_t(FILE_POINTER - EDITOR_PAGE_BYTES) : 0;
    LAST_POINTER = FILE_POINTER;
}

// Reads one part of the record at the file position. A file that ends
// inside the record gives the rest of the part as the blank record has it
// (a command cut short ends where the file ends), so an edit completes the
// record.
bool read_part(uint8_t* into, uint16_t count, const uint8_t* blank, bool command) {
    const Result<uint16_t> got = active_dos().read(FILE_HANDLE, into, count);
    if (!got) return false;
    const uint16_t n = got.value < count ? got.value : count;
    std::memcpy(into + n, blank + n, size_t(count - n));
    if (command && n < count) into[n] = CR;
    return true;
}

// Row 2 while a job is edited: the command up to its CR, then underscores,
// 79 columns in all.
void show_command_line() {
    const void* cr = std::memchr(PNAME, CR, SHOWN_COMMAND);
    const uint16_t length = cr ? uint16_t(static_cast<const uint8_t*>(cr) - PNAME) : SHOWN_COMMAND;
    put_text(PNAME, length);
    put_text(blank_command_part(), size_t(SHOWN_COMMAND - length));
}

// The old command, now in the record buffer, is offered to the line input
// as its template: Right or F1 take one character of it, F3 the rest. A
// blank record has no command to offer.
void offer_old_command() {
    uint8_t* rec = record_buffer();
    uint8_t length = 0;
    if (std::memcmp(rec, blank_command_part(), COMMAND_PART) != 0) {
        const void* cr = std::memchr(rec, CR, SHOWN_COMMAND);
        length = cr ? uint8_t(static_cast<const uint8_t*>(cr) - rec) : uint8_t(SHOWN_COMMAND);
        while (length > 0 && rec[length - 1] == ' ') --length;
    }
    rec[length] = CR;
    CMDTAIL[1] = length;
}

// One edit of job n: its time line, then its command. Returns at the
// first failure or rejection; the commit follows in every case.
void edit_job(const Answer& a) {
    FILE_POINTER = uint16_t((a.job - 1) * RECORD_SIZE);
    put_cursor(EDITOR_PROMPT_ROW, 0);
    if (!PREP_FILE()) return;
    LAST_POINTER = FILE_POINTER;

    uint8_t* rec = record_buffer();
    if (!read_part(rec, TIME_PART, blank_time_part(), false)) return;
    if (!read_part(PNAME, COMMAND_PART, blank_command_part(), true)) return;
    // The answer is typed over the job number field, which must still read
    // as this record's job: '1' over '01' would read as 11, and '1/2' (which
    // chose record 12) as job 1.
    std::memcpy(rec, a.text, a.length);
    keep_job_number(uint8_t(a.job));

    put_text(rec, TIME_PART);
    SEND_CRLF();
    show_command_line();
    SEND_CRLF();

    put_cursor(EDITOR_PROMPT_ROW, 0);
    const TimeEdit time = TIME_EDIT();
    SEND_CRLF();
    if (!time.accepted || end_requested()) return;
    PREP_FILE();
    if (!WRITE_ITEM(TIME_PART)) return;

    std::memcpy(rec, PNAME, COMMAND_PART);
    offer_old_command();
    CMDTAIL[0] = COMMAND_ROOM;
    GET_DATA();
    SEND_CRLF();
    if (end_requested()) return;  // the line was given up, not entered
    FILL_SPACE();
    WRITE_ITEM(COMMAND_PART);
}

// Every edit attempt ends by writing the working file to the disk.
void commit() {
    if (active_dos().commit(FILE_HANDLE)) tb_clear(TB_MENU);
}

// The heading and the list, on a cleared screen.
void draw_list() {
    CLEAR_TEXT();
    put_cursor(EDITOR_COMMAND_ROW, 0);
    active_dos().print(TAB_HEAD);
    SHOW_EVENTS();
}

}  // namespace

Status SCHED_EDITOR() {
    const Result<uint32_t> eof = FIND_EOF();
    const uint16_t size = eof ? uint16_t(eof.value) : 0;
    INP_HANDLE = 0;
    FILE_POINTER = (size >= RECORD_SIZE && LAST_POINTER <= size - RECORD_SIZE) ? LAST_POINTER : 0;

    for (;;) {
        draw_list();
        bool redraw = false;
        while (!redraw) {
            const Answer a = read_answer();
            switch (a.choice) {
            case Choice::Abort: return Status::failure(EDIT_ABANDONED);
            case Choice::Menu: return Status::success();
            case Choice::Next: next_page(); redraw = true; break;
            case Choice::Previous: previous_page(); redraw = true; break;
            case Choice::Job:
                edit_job(a);
                commit();
                redraw = true;
                break;
            case Choice::Wrong: active_dos().put_char(BEL); break;
            }
        }
    }
}

void SHOW_EVENTS() {
    Dos dos = active_dos();
    if (!dos.seek(FILE_HANDLE, SEEK_FROM_START, FILE_POINTER)) return;
    for (int row = 0; row < EDITOR_PAGE_RECORDS; ++row) {
        const Result<uint16_t> got = dos.read(FILE_HANDLE, PNAME, LIST_READ);
        // A file that ends inside a time part ends the list there.
        if (!got || got.value < TIME_PART) return;
        const uint16_t n = got.value < LIST_READ ? got.value : LIST_READ;
        const void* cr = std::memchr(PNAME + TIME_PART, CR, size_t(n - TIME_PART));
        put_text(PNAME, cr ? size_t(static_cast<const uint8_t*>(cr) - PNAME) : size_t(n - 1));
        SEND_CRLF();
        if (!dos.seek(FILE_HANDLE, SEEK_FROM_CURRENT, RECORD_SIZE - LIST_READ)) return;
    }
}

void reset_editor() { LAST_POINTER = 0; }

}  // namespace kemo
