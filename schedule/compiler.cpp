#include "schedule/compiler.h"

#include <algorithm>
#include <cstring>

#include "base/number_reader.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"
#include "supervisor/launcher.h"

namespace kemo {

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

void consume(uint16_t n) {
    INP_POINTER = uint16_t(INP_POINTER + n);
    INP_COUNT = uint16_t(INP_COUNT - n);
}

// Makes sure the record exists (PREP_FILE extends the file with blank
// records up to it, also for a line that is then rejected: blank records are
// valid records) and loads its present time part into the record buffer:
// blank, or what an earlier line with the same number wrote.
Status load_time_part() {
    const Status prepared = PREP_FILE();
    if (!prepared) return prepared;
    const Result<uint16_t> got = active_dos().read(FILE_HANDLE, record_buffer(), TIME_PART);
    if (!got) return got.status;
    // A blank record whose write failed unnoticed: the file is short.
    if (got.value != TIME_PART) return Status::failure(DOS_READ_FAULT);
    return Status::success();
}

// Writes the job number field from the line's first character and the run
// of digits after it (at most the field's four columns; the rest of the
// field becomes spaces) and consumes those characters. A field that would
// not read back as the same job ('1x2', '/5') is written as the job's number.
void write_job_field(uint8_t job) {
    uint8_t* rec = record_buffer();
    uint16_t k = 1;
    while (k < JOB_FIELD && k < INP_COUNT && is_digit(PNAME[INP_POINTER + k])) ++k;
    std::memset(rec, ' ', JOB_FIELD);
    std::memcpy(rec, PNAME + INP_POINTER, k);
    consume(k);
    keep_job_number(job);
}

// The job number from the line's first three characters, up to a CR, a
// space or an LF (which ends a line as a CR does).
uint16_t read_job_number() {
    uint16_t count = std::min<uint16_t>(JOB_FIELD_READ, INP_COUNT);
    if (const void* lf = std::memchr(PNAME, LF, count)) count = uint16_t(static_cast<const uint8_t*>(lf) - PNAME);
    return PARSE_DATA(reinterpret_cast<const char*>(PNAME), count, char(CR), ' ').value;
}

void pass_spaces() {
    for (;;) {
        if (INP_COUNT == 0) REFILL_BUFFER();
        if (INP_COUNT == 0 || PNAME[INP_POINTER] != ' ') return;
        consume(1);
    }
}

// The source is read up to the size it has when the compile starts.
struct SourceBound {
    Status taken = bound_source();
    ~SourceBound() { unbound_source(); }
};

}  // namespace

Status SCHED_COMPILER(CompileObserver* observer) {
    reset_source_offset();
    const SourceBound bound;
    if (!bound.taken) return bound.taken;
    const Result<uint16_t> first = FILE_READ();
    if (!first) return first.status;
    if (first.value == 0) return Status::success();
    INP_COUNT = first.value;
    INP_POINTER = 0;

    // Every line is handled with its first character at the buffer start.
    while (INP_COUNT != 0) {
        const uint32_t line = source_offset();

        const uint16_t number = read_job_number();
        if (number < 1 || number > MAX_JOB) {
            if (observer) {
                observer->skipped(line, number == 0 ? LineSkip::NotJobLine : LineSkip::JobOutOfRange, number,
                                  line, PNAME[0], 0);
            }
            NEXT_LINE();
            continue;
        }
        const uint8_t job = uint8_t(number);

        FILE_POINTER = uint16_t((job - 1) * RECORD_SIZE);
        Status reached = load_time_part();
        if (!reached) {
            if (observer) observer->stopped(line, reached);
            break;
        }

        write_job_field(job);
        pass_spaces();

        const TimeEdit edit = TIME_EDIT();
        if (!edit.accepted) {
            uint32_t at = source_offset();
            if (!edit.end_of_input) {
                --at;
                // Rejected at the line's own end (CR or LF): give it back,
                // so that the skip ends this line and not the next one.
                if (edit.ch == CR || edit.ch == LF) {
                    --INP_POINTER;
                    ++INP_COUNT;
                }
            }
            if (observer) {
                observer->skipped(line, edit.end_of_input ? LineSkip::SourceEnded : LineSkip::TimeRejected, job,
                                  at, edit.ch, edit.pos);
            }
            NEXT_LINE();
            continue;
        }

        reached = PREP_FILE();
        if (reached) reached = WRITE_ITEM(TIME_PART);
        if (!reached) {
            if (observer) observer->stopped(line, reached);
            break;
        }

        const uint32_t command_at = source_offset();
        GET_DATA();
        FILL_SPACE();
        reached = WRITE_ITEM(COMMAND_PART);
        if (!reached) {
            if (observer) observer->stopped(line, reached);
            break;
        }
        if (observer) {
            observer->compiled(line, job);
            observer->accepted(line, job, edit, command_at);
        }

        // The next record of a compiled file follows the CR directly and is
        // read at once; a source's LF or leading spaces are passed.
        REFILL_BUFFER();
        if (INP_COUNT != 0 && (PNAME[0] == ' ' || PNAME[0] == LF)) {
            PNAME[0] = CR;
            NEXT_LINE();
        }
    }
    return active_dos().commit(FILE_HANDLE);
}

}  // namespace kemo
