// What a schedule build says about the source lines it passed over and the
// records it did not schedule: the reasons, worded once for kemo's run log
// and kemo-sched's check alike, and the observer through which the
// executive's own builds collect them with their line numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "schedule/compiler.h"
#include "schedule/loader.h"

namespace kemo {

// A byte for a message: CR, LF, TAB, space, ESC by name, other control
// bytes in hex, anything else in quotes.
std::string show_char(uint8_t c);

// Why a line was passed over ("job 4: time part rejected at column 12 on
// character 'x'"); column counts from 1 on the line of the failing byte.
std::string line_skip_text(LineSkip why, uint16_t number, uint32_t column, uint8_t ch);

// Why a record was not scheduled ("month 13 above 12"); start_text names
// START for a start that has passed.
std::string record_fault_text(const RecordCheck& r, const std::string& start_text);

// A second count as "MM/DD/YYYY HH:MM:SS", as kemo-sched writes instants.
std::string instant_text(uint32_t seconds);

// Line and column (from 1) of a byte offset in a source text; CR LF, a CR
// alone and an LF alone each end a line.
struct SourcePlace {
    uint32_t line = 1, col = 1;
};
SourcePlace place_in(const std::string& text, uint32_t offset);

// Collects, during one build, the job lines skipped (comments, headings and
// blank lines are not counted: they are no job line) and the records the
// loader refused, each as one message:
//   KEMO.IUS:3: skipped: job 4: time part rejected at column 12 on ...
//   KEMO.RTS: record 5 (job 5, line 6): not scheduled: month 13 above 12
// The source text for the line numbers is handed over once it has been
// read (set_source); offsets seen before are resolved then.
class BuildReport final : public CompileObserver, public LoadObserver {
public:
    void compiled(uint32_t line_offset, uint8_t job) override;
    void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                 uint8_t pos) override;
    void skipped(uint32_t index, const RecordCheck& rec) override;
    void partial(uint32_t index, uint32_t bytes) override;

    // A new load begins (the first one failed and KEMO.RTS is loaded): its
    // records are reported instead, named after that file.
    void begin_load(const char* file);
    void set_source(const char* file, std::string text) {
        source_file_ = file;
        text_ = std::move(text);
    }

    const std::string& source() const { return text_; }

    // The messages in the order met: skipped lines, then refused records.
    std::vector<std::string> messages() const;
    uint32_t job_lines_skipped() const { return uint32_t(skips_.size()); }
    uint32_t records_refused() const { return uint32_t(refusals_.size()); }

private:
    struct Skip {
        uint32_t line_offset, at;
        LineSkip why;
        uint16_t number;
        uint8_t ch;
    };
    struct Refusal {
        uint32_t index;
        uint16_t job;
        std::string why;
    };
    std::string source_file_ = "KEMO.IUS", load_file_ = "KEMO.IUS", text_;
    std::vector<Skip> skips_;
    std::vector<Refusal> refusals_;
    std::vector<std::pair<uint8_t, uint32_t>> job_lines_;  // job, offset of its last line
};

}  // namespace kemo
