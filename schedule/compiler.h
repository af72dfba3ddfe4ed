// The schedule compiler: turns the schedule source (INP_HANDLE, file mode)
// into schedule records in the newly created working file (FILE_HANDLE).
#pragma once

#include <cstdint>

#include "platform/types.h"
#include "schedule/source_reader.h"

namespace kemo {

// Why the compiler passed over a piece of source.
enum class LineSkip : uint8_t {
    NotJobLine,      // its first characters read as job number 0 (comment, heading, blank)
    JobOutOfRange,   // the job number reads above 255
    TimeRejected,    // the time part met a character it does not take
    SourceEnded,     // the source ended inside the time part
};

// Watches a compile, for diagnostics; the executive passes none. Offsets
// count source bytes from the start of the file.
class CompileObserver {
public:
    virtual ~CompileObserver() = default;
    // A job line whose record has been written.
    virtual void compiled(uint32_t line_offset, uint8_t job) { (void)line_offset, (void)job; }
    // The same line in detail: how its time part ended, and the offset of
    // its command's first character (the one after the ">").
    virtual void accepted(uint32_t line_offset, uint8_t job, const TimeEdit& time, uint32_t command_at) {
        (void)line_offset, (void)job, (void)time, (void)command_at;
    }
    // A line passed over. number: the job number read; at: the offset of
    // the character that made the time part fail; ch: that character;
    // pos: the template position it was meant for.
    virtual void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                         uint8_t pos) {
        (void)line_offset, (void)why, (void)number, (void)at, (void)ch, (void)pos;
    }
    // The compile stopped early: a record could not be reached or written.
    virtual void stopped(uint32_t line_offset, Status why) { (void)line_offset, (void)why; }
};

// Compiles the whole source, up to the size it has when the compile starts.
// The result is that of the final commit of the working file (or the
// failure to find the source's size or of its first read). An empty source
// leaves the working file empty.
Status SCHED_COMPILER(CompileObserver* observer = nullptr);

}  // namespace kemo
