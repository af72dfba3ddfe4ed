#include "schedule/source_writer.h"

#include <cstring>

#include "platform/dos_api.h"
#include "schedule/record_file.h"

namespace kemo {

Status WRITE_TEXT_FILE(const char* path, const std::string& text) {
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.create(path, 0);
    if (!file) return file.status;
    for (size_t at = 0; at < text.size();) {
        const size_t block = text.size() - at < 512 ? text.size() - at : 512;
        const Result<uint16_t> put = dos.write(file.value, text.data() + at, uint16_t(block));
        if (!put || put.value != block) {
            dos.close(file.value);
            return put ? Status::failure(DOS_DISK_FULL) : put.status;
        }
        at += block;
    }
    return dos.close(file.value);
}

Status WRITE_SOURCE(const char* records, const char* source) {
    Dos dos = active_dos();
    const Result<uint16_t> from = dos.open(records, OPEN_READ);
    if (!from) return from.status;
    std::string text = std::string(EDITOR_HEADING) + "\n";
    uint8_t rec[RECORD_SIZE];
    for (;;) {
        const Result<uint16_t> got = dos.read(from.value, rec, RECORD_SIZE);
        if (!got) {
            dos.close(from.value);
            return got.status;
        }
        if (got.value < RECORD_SIZE) break;
        // A blank record (no job number) is no line.
        if (rec[0] == ' ' && rec[1] == ' ' && rec[2] == ' ') continue;
        size_t end = TIME_PART;
        while (end < RECORD_SIZE - 1 && rec[end] != '\r' && rec[end] != '\n') ++end;
        while (end > TIME_PART && rec[end - 1] == ' ') --end;
        text.append(reinterpret_cast<const char*>(rec), end);
        text += '\n';
    }
    dos.close(from.value);
    return WRITE_TEXT_FILE(source, text);
}

bool written_by_editor(const std::string& text) {
    const size_t n = std::strlen(EDITOR_HEADING);
    return text.compare(0, n, EDITOR_HEADING) == 0;
}

}  // namespace kemo
