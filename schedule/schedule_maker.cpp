#include "schedule/schedule_maker.h"

#include <array>
#include <string>

#include "base/rename_file.h"
#include "base/calendar.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "schedule/build_report.h"
#include "schedule/record_file.h"
#include "schedule/source_writer.h"
#include "schedule/source_reader.h"

namespace kemo {

namespace {

// Passes the compiler's events on and notes whether it stopped early: the
// compile then still ends with the commit's result, but the working file
// lacks records and must not replace KEMO.RTS.
class StopWatch final : public CompileObserver {
public:
    explicit StopWatch(CompileObserver* next) : next_(next) {}
    bool stopped_early() const { return stopped_; }

    void compiled(uint32_t line_offset, uint8_t job) override {
        if (next_) next_->compiled(line_offset, job);
    }
    void accepted(uint32_t line_offset, uint8_t job, const TimeEdit& time, uint32_t command_at) override {
        if (next_) next_->accepted(line_offset, job, time, command_at);
    }
    void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                 uint8_t pos) override {
        if (next_) next_->skipped(line_offset, why, number, at, ch, pos);
    }
    void stopped(uint32_t line_offset, Status why) override {
        stopped_ = true;
        if (next_) next_->stopped(line_offset, why);
    }

private:
    CompileObserver* next_;
    bool stopped_ = false;
};

// Passes a compile's and a load's events to two observers.
class CompileTee final : public CompileObserver {
public:
    CompileTee(CompileObserver* a, CompileObserver* b) : a_(a), b_(b) {}
    void compiled(uint32_t line_offset, uint8_t job) override {
        for (CompileObserver* o : {a_, b_})
            if (o) o->compiled(line_offset, job);
    }
    void accepted(uint32_t line_offset, uint8_t job, const TimeEdit& time, uint32_t command_at) override {
        for (CompileObserver* o : {a_, b_})
            if (o) o->accepted(line_offset, job, time, command_at);
    }
    void skipped(uint32_t line_offset, LineSkip why, uint16_t number, uint32_t at, uint8_t ch,
                 uint8_t pos) override {
        for (CompileObserver* o : {a_, b_})
            if (o) o->skipped(line_offset, why, number, at, ch, pos);
    }
    void stopped(uint32_t line_offset, Status why) override {
        for (CompileObserver* o : {a_, b_})
            if (o) o->stopped(line_offset, why);
    }

private:
    CompileObserver *a_, *b_;
};

class LoadTee final : public LoadObserver {
public:
    LoadTee(LoadObserver* a, LoadObserver* b) : a_(a), b_(b) {}
    void loaded(uint32_t index, const RecordCheck& rec, uint32_t delay) override {
        for (LoadObserver* o : {a_, b_})
            if (o) o->loaded(index, rec, delay);
    }
    void skipped(uint32_t index, const RecordCheck& rec) override {
        for (LoadObserver* o : {a_, b_})
            if (o) o->skipped(index, rec);
    }
    void partial(uint32_t index, uint32_t bytes) override {
        for (LoadObserver* o : {a_, b_})
            if (o) o->partial(index, bytes);
    }

private:
    LoadObserver *a_, *b_;
};

// The whole text of the open source, for the line numbers of the build's
// report; the file is left at its start. Empty when it cannot be read.
std::string source_text(uint16_t handle) {
    Dos dos = active_dos();
    std::string text;
    const Result<uint32_t> size = dos.bytes_left(handle);
    if (size) {
        uint8_t block[512];
        // An end request stops the reading, as it stops the compile.
        for (uint32_t left = size.value; left > 0 && !end_requested();) {
            const Result<uint16_t> got = dos.read(handle, block, uint16_t(left < sizeof block ? left : sizeof block));
            if (!got || got.value == 0) break;
            text.append(reinterpret_cast<const char*>(block), got.value);
            left -= got.value < left ? got.value : left;
        }
    }
    dos.seek(handle, SEEK_FROM_START, 0);
    return text;
}

// Whether the working file holds whole records only, each with its time
// part's '>' and its closing CR in place. The blank records laid down ahead
// of a job's record are written unchecked, and a short one shifts what
// follows it; a short command part leaves a partial record at the end.
bool records_whole() {
    Dos dos = active_dos();
    if (!dos.seek(FILE_HANDLE, SEEK_FROM_START, 0)) return false;
    const Result<uint32_t> size = dos.bytes_left(FILE_HANDLE);
    if (!size) return false;
    std::array<uint8_t, RECORD_SIZE> rec{};
    for (uint32_t left = size.value; left > 0; left -= RECORD_SIZE) {
        if (left < RECORD_SIZE) return false;
        const Result<uint16_t> got = dos.read(FILE_HANDLE, rec.data(), RECORD_SIZE);
        if (!got) return false;
        if (got.value != RECORD_SIZE || rec[TIME_PART - 1] != '>' || rec[RECORD_SIZE - 1] != '\r') return false;
    }
    return true;
}

// A whole compile: it ran to the end of the source and every record of the
// working file is whole.
bool compiled_whole(const ScheduleObservers& observers) {
    StopWatch watch(observers.compile);
    if (!SCHED_COMPILER(&watch) || watch.stopped_early()) return false;
    // A source cut short by an end request was not read to its end.
    if (end_requested()) return false;
    return records_whole();
}

// Whether KEMO.BAK holds a source the user wrote (not the editor).
bool user_backup() {
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.open(BAK_FILE, OPEN_READ);
    if (!file) return false;
    char head[sizeof EDITOR_HEADING] = {};
    const Result<uint16_t> got = dos.read(file.value, head, uint16_t(sizeof EDITOR_HEADING - 1));
    dos.close(file.value);
    return got && !written_by_editor(std::string(head, got.value));
}

// Steps 3 to 6: true when the table now comes from a fresh compile that has
// been moved into place. `loaded` tells whether the table was loaded from
// KEMO.TMP on the way.
bool compile_and_load(const ScheduleObservers& observers, BuildReport& report, bool& loaded, bool& tried) {
    Dos dos = active_dos();
    const Result<uint16_t> source = dos.open(INP_FILE, OPEN_READ);
    if (!source) return false;
    tried = true;  // from here on a false is a compile that failed
    INP_HANDLE = source.value;
    report.set_source(INP_FILE, source_text(source.value));
    const Result<uint16_t> work = dos.create(TMP_FILE, 0);
    if (!work) {
        dos.close(source.value);
        return false;
    }
    FILE_HANDLE = work.value;
    if (!compiled_whole(observers)) {
        dos.close(source.value);
        dos.close(work.value);
        return false;
    }
    SCHED_UPDATE(observers.load);
    loaded = true;
    dos.close(source.value);
    if (!dos.close(work.value)) return false;
    if (!RENAME_FILE(TMP_FILE, SCH_FILE)) return false;
    // The user's own source that compiled without a skipped job line is
    // kept as KEMO.SRC, which neither a bad source nor the editor's copy
    // ever replaces (KEMO.BAK is only the source last compiled).
    const bool from_editor = written_by_editor(report.source());
    if (report.job_lines_skipped() == 0 && !report.source().empty() && !from_editor)
        WRITE_TEXT_FILE(SRC_FILE, report.source());
    // The editor's source never replaces a source of the user's own in
    // KEMO.BAK: it goes (KEMO.RTS holds the same schedule).
    if (from_editor && user_backup()) dos.unlink(INP_FILE);
    else RENAME_FILE(INP_FILE, BAK_FILE);
    return true;
}

}  // namespace

bool schedule_usable() { return !tb_test(TB_MENU); }

void clear_job_lists() {
    InterruptsOff off;
    STATE.DLYHEAD = STATE.JOBHEAD = STATE.JOBTAIL = STATE.CYCHEAD = STATE.CYCTAIL = 0;
    for (int n = 1; n < JOB_COUNT; ++n) {
        STATE.JOB[n].ELINK = 0;
        STATE.JOB[n].DLINK = 0;
        STATE.JOB[n].FLAGS.store(0);
    }
}

namespace {

// The jobs the build scheduled: those in the delay list and the queues.
int64_t jobs_scheduled() {
    InterruptsOff off;
    int64_t n = 0;
    for (uint8_t j = STATE.DLYHEAD; j != 0 && n < JOB_COUNT; j = STATE.JOB[j].DLINK) ++n;
    for (uint8_t j = STATE.JOBHEAD; j != 0 && n < 2 * JOB_COUNT; j = STATE.JOB[j].ELINK) ++n;
    for (uint8_t j = STATE.CYCHEAD; j != 0 && n < 3 * JOB_COUNT; j = STATE.JOB[j].ELINK) ++n;
    return n;
}

void note_build(bool built, const char* from, const BuildReport& report) {
    Machine* m = active_machine();
    if (m == nullptr) return;
    Machine::Note n;
    n.kind = built ? Machine::Note::Kind::ScheduleLoaded : Machine::Note::Kind::ScheduleNotLoaded;
    n.value = built ? jobs_scheduled() : 0;
    n.text = from;
    n.lines = report.messages();
    m->note(n);
}

// Steps 1 to 8; the schedule file the table came from, or nullptr.
const char* build(const ScheduleObservers& given, BuildReport& report) {
    CompileTee compile(given.compile, &report);
    LoadTee load(given.load, &report);
    const ScheduleObservers observers{&compile, &load};
    NEW_CLK();
    {
        // The delays computed below count from now.
        InterruptsOff off;
        STATE.REMAIN = 0;
    }

    bool loaded = false, tried = false;
    if (compile_and_load(observers, report, loaded, tried)) return "KEMO.RTS (compiled from KEMO.IUS)";
    if (loaded) clear_job_lists();
    report.begin_load(SCH_FILE);

    Dos dos = active_dos();
    const Result<uint16_t> compiled = dos.open(SCH_FILE, OPEN_READ);
    if (compiled) {
        FILE_HANDLE = compiled.value;
        SCHED_UPDATE(observers.load);
        // A source that was there but could not be compiled (a full disk, a
        // failed rename) is a failed build, whatever runs on.
        if (dos.close(compiled.value)) return tried ? COMPILE_FAILED_FROM : "KEMO.RTS";
    }
    dos.print(INP_FILE_ERR);
    tb_set(TB_MENU);
    return nullptr;
}

}  // namespace

void SCHEDULE_MAKER(const ScheduleObservers& observers) {
    BuildReport report;
    const char* from = build(observers, report);
    // A usable schedule again: the foreground loop idles instead of opening
    // the menu on every pass.
    if (from != nullptr) tb_clear(TB_MENU);
    note_build(from != nullptr, from ? from : "", report);
}

Status CHECK_SOURCE(BuildReport& report) {
    Dos dos = active_dos();
    const Result<uint16_t> source = dos.open(INP_FILE, OPEN_READ);
    if (!source) return source.status;
    INP_HANDLE = source.value;
    report.set_source(INP_FILE, source_text(source.value));
    const Result<uint16_t> work = dos.create(TMP_FILE, 0);
    if (!work) {
        dos.close(source.value);
        return work.status;
    }
    FILE_HANDLE = work.value;
    const Status compiled = SCHED_COMPILER(&report);
    dos.close(source.value);
    dos.close(work.value);
    dos.unlink(TMP_FILE);
    return compiled;
}

}  // namespace kemo
