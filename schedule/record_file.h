// The schedule files and the 140-byte schedule record: a 60-byte time part
// laid out like TIME_PARAM, then an 80-byte command part (text, spaces, CR
// in its last byte). Record n describes job n and starts at (n - 1) * 140.
// The record-file operations below work on the file in FILE_HANDLE.
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {

// The schedule files, relative to the current (home) directory.
inline constexpr char INP_FILE[9] = "KEMO.IUS";  // schedule source
inline constexpr char SCH_FILE[9] = "KEMO.RTS";  // compiled schedule
inline constexpr char TMP_FILE[9] = "KEMO.TMP";  // working file
inline constexpr char BAK_FILE[9] = "KEMO.BAK";  // the source last compiled
inline constexpr char SRC_FILE[9] = "KEMO.SRC";  // the user's last source compiled without a skipped job line

constexpr uint16_t RECORD_SIZE = 140;
constexpr uint16_t TIME_PART = 60;
constexpr uint16_t COMMAND_PART = 80;
constexpr int MAX_JOB = 255;
constexpr uint16_t JOB_FIELD = 4;       // columns 0-3 of the time part
constexpr uint16_t JOB_FIELD_READ = 3;  // the columns a job number is read from

// Template of the time part; each underscore marks a digit position.
inline constexpr char TIME_PARAM[TIME_PART + 1] =
    "    __/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >";
static_assert(TIME_PARAM[TIME_PART - 1] == '>' && TIME_PARAM[TIME_PART] == 0);

// CR, LF, 79 underscores, CR, LF, "$" (84 bytes; the array adds a NUL).
// From its third byte on it is the command part of a blank record (and the
// rule under a command line).
inline constexpr char EXEC_PARAM[] =
    "\r\n"
    "_______________________________________________________________________________"
    "\r\n$";
static_assert(sizeof EXEC_PARAM == 84 + 1);

// Handle of the file of schedule records in use.
extern uint16_t FILE_HANDLE;
// Byte offset of the current record.
extern uint16_t FILE_POINTER;

// Puts FILE_HANDLE and FILE_POINTER back to their values at load.
void reset_record_file();

// The record buffer: the 80-byte text area of CMDTAIL.
inline uint8_t* record_buffer() { return CMDTAIL + 2; }

// Moves the file position to the end; returns the file size.
Result<uint32_t> FIND_EOF();

// Makes sure the record at FILE_POINTER (a multiple of 140) exists,
// extending the file with blank records (a partial last record is
// overwritten), then positions at FILE_POINTER. Returns the status of that
// positioning, or of FIND_EOF when it failed; the blank writes go unchecked.
Status PREP_FILE();

// Writes count bytes of the record buffer at the current position. A short
// write (a full disk) is a failure with DOS_DISK_FULL.
Status WRITE_ITEM(uint16_t count);

// Makes the job number field (the first four bytes of the record buffer)
// read back as `job` wherever the record is read: compiled again as a source
// line (its first three characters up to a CR or space; a line beginning
// with an LF loses it to the line end before) and loaded (columns 0-2 up to
// a "/" or space). A field that would read otherwise is written as the
// job's number in decimal, the rest of the field spaces; one that reads
// back is kept as it is.
void keep_job_number(uint8_t job);

// Turns the line in CMDTAIL (count in byte 1, text from byte 2) into an
// 80-byte command part: spaces after the text, CR in the last byte.
void FILL_SPACE();

}  // namespace kemo
