#include "schedule/source_reader.h"

#include <cstring>

#include "platform/dos_api.h"
#include "schedule/record_file.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {

uint16_t INP_HANDLE = 0;
uint16_t INP_POINTER = 0;
uint16_t INP_COUNT = 0;

namespace {

constexpr uint8_t START_END = 23;  // the template position after the START time

uint32_t g_bytes_read = 0;  // source bytes read since reset_source_offset()
constexpr uint32_t UNBOUNDED = UINT32_MAX;
uint32_t g_source_left = UNBOUNDED;  // source bytes the reads may still take

bool keyboard_mode() { return INP_HANDLE == 0; }

// A source line ends at a CR (with one LF after it) or at an LF alone, as
// text files written on Linux end their lines.
bool line_end(uint8_t c) { return c == CR || c == LF; }

// Keeps the unread bytes inside the 80-byte buffer whatever a caller left.
void clamp_unread() {
    if (INP_POINTER > INPUT_BUFFER_SIZE) INP_POINTER = INPUT_BUFFER_SIZE;
    if (INP_COUNT > INPUT_BUFFER_SIZE - INP_POINTER) INP_COUNT = uint16_t(INPUT_BUFFER_SIZE - INP_POINTER);
}

Result<uint16_t> read_source(uint8_t* into, uint16_t count) {
    // An end request cuts the source short, as a read error does: a source
    // that never ends (a device, a pipe that keeps writing) cannot hold up
    // the executive's end.
    if (end_requested()) return Result<uint16_t>::failure(DOS_READ_FAULT);
    if (g_source_left < count) count = uint16_t(g_source_left);
    if (count == 0) return Result<uint16_t>::success(0);
    Result<uint16_t> r = active_dos().read(INP_HANDLE, into, count);
    if (r && r.value > count) r.value = count;
    if (r) {
        g_bytes_read += r.value;
        if (g_source_left != UNBOUNDED) g_source_left -= r.value;
    }
    return r;
}

}  // namespace

Status bound_source() {
    const Result<uint32_t> left = active_dos().bytes_left(INP_HANDLE);
    if (!left) return left.status;
    g_source_left = left.value;
    return Status::success();
}

void unbound_source() { g_source_left = UNBOUNDED; }

uint32_t source_offset() { return g_bytes_read - INP_COUNT; }
void reset_source_offset() { g_bytes_read = 0; }

void reset_source_reader() {
    INP_HANDLE = INP_POINTER = INP_COUNT = 0;
    reset_source_offset();
    unbound_source();
}

Result<uint16_t> FILE_READ() { return read_source(PNAME, INPUT_BUFFER_SIZE); }

void REFILL_BUFFER() {
    clamp_unread();
    std::memmove(PNAME, PNAME + INP_POINTER, INP_COUNT);
    const Result<uint16_t> r = read_source(PNAME + INP_COUNT, uint16_t(INPUT_BUFFER_SIZE - INP_COUNT));
    if (r) INP_COUNT = uint16_t(INP_COUNT + r.value);
    INP_POINTER = 0;
}

Result<uint8_t> GET_BYTE() {
    if (keyboard_mode()) return Result<uint8_t>::success(active_dos().read_key());
    if (INP_COUNT == 0) REFILL_BUFFER();
    if (INP_COUNT == 0) return Result<uint8_t>::failure(DOS_READ_FAULT);
    clamp_unread();
    const uint8_t c = PNAME[INP_POINTER];
    ++INP_POINTER;
    --INP_COUNT;
    return Result<uint8_t>::success(c);
}

void NEXT_LINE() {
    clamp_unread();
    uint16_t pos = INP_POINTER;
    uint16_t left = INP_COUNT;

    // A fresh buffer when the one in hand is used up; false at the end.
    auto fresh = [&]() {
        const Result<uint16_t> r = FILE_READ();
        if (!r || r.value == 0) {
            INP_COUNT = 0;
            return false;
        }
        pos = 0;
        left = r.value;
        return true;
    };

    // 1. Find the CR or the lone LF that ends the line.
    for (;;) {
        while (left > 0 && !line_end(PNAME[pos])) {
            ++pos;
            --left;
        }
        if (left > 0) break;
        if (!fresh()) return;
    }
    const bool cr = PNAME[pos] == CR;
    ++pos;
    --left;
    // 2. One LF after a CR belongs to the line end.
    if (cr) {
        if (left == 0 && !fresh()) return;
        if (PNAME[pos] == LF) {
            ++pos;
            --left;
        }
    }
    // 3.-5. The next line starts the buffer, leading spaces passed.
    for (;;) {
        INP_POINTER = pos;
        INP_COUNT = left;
        REFILL_BUFFER();
        if (INP_COUNT == 0 || PNAME[0] != ' ') return;
        pos = 0;
        left = INP_COUNT;
        while (left > 0 && PNAME[pos] == ' ') {
            ++pos;
            --left;
        }
    }
}

void GET_DATA() {
    if (keyboard_mode()) {
        Dos dos = active_dos();
        if (DATA_SEG == 0) {
            CMDTAIL[1] = 0;
            CMDTAIL[2] = CR;
            return;
        }
        // DOS fills a buffer in PC memory; the data area's tail slot is it.
        Memory& mem = dos.machine().mem;
        const FarPtr buffer = data_ptr(data_area::CMDTAIL_OFF);
        if (CMDTAIL[0] > CMDTAIL_SIZE - 2) CMDTAIL[0] = CMDTAIL_SIZE - 2;
        mem.copy_in(buffer, CMDTAIL, CMDTAIL_SIZE);
        dos.buffered_input(buffer);
        mem.copy_out(CMDTAIL, buffer, CMDTAIL_SIZE);
        SEND_CRLF();
        return;
    }

    if (INP_COUNT < INPUT_BUFFER_SIZE) REFILL_BUFFER();
    uint8_t* rec = record_buffer();
    if (INP_COUNT == 0) {
        CMDTAIL[1] = 0;
        rec[0] = CR;
        return;
    }
    clamp_unread();
    uint16_t copied = 0;
    while (copied < INP_COUNT) {
        const uint8_t c = PNAME[INP_POINTER + copied];
        rec[copied++] = c;
        if (line_end(c)) break;
    }
    const bool ended = line_end(rec[copied - 1]);
    // The source's last line may end without a line end: when the refill
    // left room in the buffer, the source has ended and the whole rest is
    // the line.
    const bool source_ended = !ended && INP_COUNT < INPUT_BUFFER_SIZE;
    INP_POINTER = uint16_t(INP_POINTER + copied);
    INP_COUNT = uint16_t(INP_COUNT - copied);
    // Otherwise the last byte copied counts as the line's end (CR or LF). An
    // LF after a CR is left for the caller, which passes it with the next
    // line.
    CMDTAIL[1] = uint8_t(source_ended ? copied : copied - 1);
}

void LINE_ECHO(TimeWalk& walk) {
    walk.last = record_buffer()[walk.p];
    ++walk.p;
    if (keyboard_mode()) active_dos().put_char(walk.last);
}

TimeEdit TIME_EDIT() {
    const bool keyboard = keyboard_mode();
    uint8_t* rec = record_buffer();
    TimeWalk w;
    auto print = [&](uint8_t c) {
        if (keyboard) active_dos().put_char(c);
    };
    uint32_t start_left_by_space = 0, discarded_from = 0;
    auto result = [&](bool accepted, uint8_t c) {
        TimeEdit e;
        e.accepted = accepted;
        e.ch = c;
        e.pos = w.p;
        e.start_left_by_space = start_left_by_space;
        e.discarded_from = discarded_from;
        return e;
    };

    for (;;) {
        // 1. Walk to the next digit position.
        while (w.p < TIME_PART && TIME_PARAM[w.p] != '_') LINE_ECHO(w);
        if (w.p >= TIME_PART) break;

        // 2.-3. Act on the next character until the walk moves on.
        bool walk_on = false;
        while (!walk_on) {
            const Result<uint8_t> got = GET_BYTE();
            if (!got) {
                TimeEdit e = result(false, 0);
                e.end_of_input = true;
                return e;
            }
            const uint8_t c = got.value;
            if (c == '/' || c == ',' || c == ':' || c == ' ') {
                // The template's own separator before this digit position is
                // simply typed over; any other moves past the next one.
                if (c == uint8_t(TIME_PARAM[w.p - 1])) continue;
                if (c == ' ' && w.p < START_END && !keyboard) start_left_by_space = source_offset();
                while (w.p < TIME_PART) {
                    LINE_ECHO(w);
                    if (w.last == c) break;
                }
                walk_on = true;
            } else if (c == '>') {
                return result(true, c);
            } else if (c == BS) {
                for (;;) {
                    if (w.p == 0) {
                        print(BEL);
                        break;
                    }
                    --w.p;
                    print(BS);
                    if (TIME_PARAM[w.p] == '_') break;
                }
                walk_on = true;
            } else if (c == '_' || (c >= '0' && c <= '9')) {
                rec[w.p] = c;
                print(c);
                ++w.p;
                walk_on = true;
            } else {
                return result(false, c);
            }
        }
        if (w.p >= TIME_PART) break;
    }

    // 5. End of the template.
    if (keyboard) return result(true, 0);
    discarded_from = source_offset();
    for (;;) {
        const Result<uint8_t> got = GET_BYTE();
        if (!got) {
            TimeEdit e = result(false, 0);
            e.end_of_input = true;
            return e;
        }
        if (got.value == '>') return result(true, '>');
    }
}

void SEND_CRLF() { active_dos().print(CRLF); }

}  // namespace kemo
