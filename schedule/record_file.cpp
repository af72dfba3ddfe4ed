#include "schedule/record_file.h"

#include <cstring>

#include "base/number_reader.h"
#include "base/storage.h"
#include "platform/dos_api.h"

namespace kemo {

uint16_t FILE_HANDLE = 0;
uint16_t FILE_POINTER = 0;

void reset_record_file() { FILE_HANDLE = FILE_POINTER = 0; }

Result<uint32_t> FIND_EOF() { return active_dos().seek(FILE_HANDLE, SEEK_FROM_END, 0); }

Status PREP_FILE() {
    const Result<uint32_t> eof = FIND_EOF();
    if (!eof) return eof.status;
    const uint32_t size = eof.value;
    Dos dos = active_dos();
    if (size < 65536 && size <= FILE_POINTER) {
        uint32_t blanks = 1;  // size == FILE_POINTER: the position is already at the end
        if (size < FILE_POINTER) {
            const uint32_t whole = size - size % RECORD_SIZE;
            dos.seek(FILE_HANDLE, SEEK_FROM_START, int32_t(whole));
            // For size 300 and FILE_POINTER 560, whole is 280 and three blanks go to 280, 420 and
            // 560, the last being the wanted record.
            blanks = (FILE_POINTER - whole) / RECORD_SIZE + 1;
        }
        for (uint32_t i = 0; i < blanks; ++i) {
            dos.write(FILE_HANDLE, TIME_PARAM, TIME_PART);
            dos.write(FILE_HANDLE, EXEC_PARAM + 2, COMMAND_PART);
        }
    }
    return dos.seek(FILE_HANDLE, SEEK_FROM_START, FILE_POINTER).status;
}

Status WRITE_ITEM(uint16_t count) {
    const Result<uint16_t> w = active_dos().write(FILE_HANDLE, record_buffer(), count);
    if (!w) return w.status;
    if (w.value != count) return Status::failure(DOS_DISK_FULL);
    return Status::success();
}

void keep_job_number(uint8_t job) {
    uint8_t* rec = record_buffer();
    const char* field = reinterpret_cast<const char*>(rec);
    const bool as_source = rec[0] != LF && PARSE_DATA(field, JOB_FIELD_READ, char(CR), ' ').value == job;
    const bool as_record = PARSE_DATA(field, JOB_FIELD_READ, '/', ' ').value == job;
    // Both readings must agree: "1/2" gives 12 as source but 1 as a record, so for job 12 it is
    // rewritten as "12" and two spaces.
    if (as_source && as_record) return;
    std::memset(rec, ' ', JOB_FIELD);
    char digits[3];
    int n = 0;
    for (unsigned v = job; v != 0; v /= 10) digits[n++] = char('0' + v % 10);
    for (int i = 0; i < n; ++i) rec[i] = uint8_t(digits[n - 1 - i]);
}

void FILL_SPACE() {
    uint8_t* rec = record_buffer();
    uint8_t len = CMDTAIL[1];
    // Leaves the last byte for the CR, even when the text fills the line.
    if (len > COMMAND_PART - 1) len = COMMAND_PART - 1;
    std::memset(rec + len, ' ', size_t(COMMAND_PART - 1 - len));
    rec[COMMAND_PART - 1] = CR;
}

}  // namespace kemo
