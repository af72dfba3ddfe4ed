// The schedule loader: first delays at a fixed now, the acceptance rules,
// and the ends of a record file.
#include <vector>

#include "base/calendar.h"
#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"

namespace kemo::test {
namespace {

// Saturday 20 January 1990, 09:00:00.
const uint32_t NOW = WHOLE_SECS(WHOLE_DAYS(1990, 1, 20), 9, 0, 0);

// A time part from its three fields as they stand in the record.
std::string tp(int job, const std::string& start, const std::string& duration = "_____,__:__:__",
               const std::string& period = "_____,__:__:__") {
    // The number is left-justified in four columns: job 4 becomes "4   " and job 256 becomes "256
    // ".
    std::string number = std::to_string(job);
    number.resize(4, ' ');
    // The pieces add up to the 60 bytes of a time part: 4 for the job, 19 for the start, a space,
    // 14 for the duration, a space, 14 for the period, 6 blanks and the mark. A field of another
    // length would shift those after it.
    return number + start + " " + duration + " " + period + "      >";
}

std::string rec(const std::string& time_part) { return make_record(time_part, "C:\\+JOB.EXE"); }

// Collects what the loader reports, in order, for comparison after the load. The index of a
// skipped record is dropped; that of a partial one is kept next to its byte count.
class Faults : public LoadObserver {
public:
    void skipped(uint32_t, const RecordCheck& r) override { faults.push_back(r.fault); }
    void partial(uint32_t index, uint32_t bytes) override { partials.push_back({index, bytes}); }
    std::vector<RecordFault> faults;
    std::vector<std::pair<uint32_t, uint32_t>> partials;
};

// The jobs of the delay list with their due instants, from the head.
std::vector<std::pair<int, uint32_t>> delay_list() {
    std::vector<std::pair<int, uint32_t>> out;
    // DELAY counts from the job before it, and for the head from DOSTIME, so a running sum gives
    // the due instants: delays of 1800, 1800 and 0 become now + 1800, + 3600 and + 3600. Link 0
    // ends the list, so 0 cannot be a job in it.
    uint32_t due = STATE.DOSTIME;
    for (uint8_t j = STATE.DLYHEAD; j != 0; j = STATE.JOB[j].DLINK) {
        due += STATE.JOB[j].DELAY;
        out.push_back({j, due});
    }
    return out;
}

using LoaderTest = ScheduleTest;

// The delay is compared only where scheduled is true; otherwise the delay list must stay empty.
struct DelayCase {
    const char* name;
    std::string start, period;
    bool scheduled;
    uint32_t delay;
};

TEST_F(LoaderTest, FirstDelaysAtAFixedNow) {
    const DelayCase cases[] = {
        {"daily job started five days ago", "01/15/1990,08:00:00", "00001,00:00:00", true, 82800},
        {"hourly job from 2 January", "01/02/1990,08:05:00", "00000,01:00:00", true, 300},
        {"a passed start without a period", "01/02/1990,08:05:00", "_____,__:__:__", false, 0},
        {"one short period before now: due now", "01/20/1990,08:00:00", "00000,01:00:00", true, 0},
        {"one long period before now", "01/19/1990,05:13:20", "00001,03:46:40", true, 0},
        {"start equal to now", "01/20/1990,09:00:00", "_____,__:__:__", true, 0},
        {"start tomorrow", "01/21/1990,09:00:00", "_____,__:__:__", true, 86400},
        {"blank date, 23:00 daily, before it", "__/__/____,23:00:00", "00001,00:00:00", true, 50400},
        {"blank date, 08:00 daily, after it", "__/__/____,08:00:00", "00001,00:00:00", true, 82800},
        {"blank date, daily, exactly now: a long period gives 0", "__/__/____,09:00:00", "00001,00:00:00",
         true, 0},
        {"blank date, hourly, exactly now: a short period gives 0 too", "__/__/____,09:00:00",
         "00000,01:00:00", true, 0},
        {"period 65,535, one hour late", "01/20/1990,08:00:00", "00000,18:12:15", true, 61935},
        {"period 72,000, one hour late", "01/20/1990,08:00:00", "00000,20:00:00", true, 68400},
        {"period 65,535, exact multiple", "01/19/1990,14:47:45", "00000,18:12:15", true, 0},
        {"period 65,536, exact multiple", "01/19/1990,14:47:44", "00000,18:12:16", true, 0},
        {"weekly from the epoch", "01/01/1980,00:00:00", "00007,00:00:00", true,
         604800 - (NOW % 604800)},
        {"blank date and time, daily", "__/__/____,__:__:__", "00001,00:00:00", true, 54000},
    };
    for (const DelayCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        ASSERT_TRUE(load(rec(tp(4, c.start, "00000,00:10:00", c.period)), NOW));
        if (!c.scheduled) {
            EXPECT_EQ(STATE.DLYHEAD, 0);
            EXPECT_EQ(STATE.JOB[4].DURATION, 600u);  // written before the start was compared
            continue;
        }
        ASSERT_EQ(STATE.DLYHEAD, 4);
        EXPECT_EQ(STATE.JOB[4].DELAY, c.delay);
        EXPECT_EQ(STATE.JOB[4].DURATION, 600u);
        EXPECT_EQ(STATE.JOB[4].FLAGS.load(), 0);
    }
}

struct RuleCase {
    const char* name;
    std::string time_part;
    RecordFault fault;
};

TEST_F(LoaderTest, AcceptanceRules) {
    const std::string T = "_____,__:__:__";
    const RuleCase cases[] = {
        {"year written 90__", tp(1, "01/02/90__,08:00:00"), RecordFault::None},
        {"year written 0090", tp(1, "01/02/0090,08:00:00"), RecordFault::None},
        {"year 05 is 1905", tp(1, "01/02/05__,08:00:00"), RecordFault::YearLow},
        {"year 1979", tp(1, "12/31/1979,23:59:59"), RecordFault::YearLow},
        {"year 2115", tp(1, "12/31/2115,23:59:59"), RecordFault::None},
        {"year 2116", tp(1, "01/01/2116,00:00:00"), RecordFault::YearHigh},
        {"month 13", tp(1, "13/01/1991,00:00:00"), RecordFault::Month},
        {"day 32", tp(1, "01/32/1991,00:00:00"), RecordFault::Day},
        {"day 31 of a 30-day month", tp(1, "04/31/1991,00:00:00"), RecordFault::None},
        {"month 0 with a day", tp(1, "00/05/____,00:00:00"), RecordFault::MonthZero},
        {"month 0 with a year", tp(1, "__/__/1991,00:00:00"), RecordFault::MonthZero},
        {"hour 24", tp(1, "01/01/1991,24:00:00"), RecordFault::Hour},
        {"minute 60", tp(1, "01/01/1991,00:60:00"), RecordFault::Minute},
        {"second 60", tp(1, "01/01/1991,00:00:60"), RecordFault::Second},
        {"99:99:99 in DURATION and PERIOD", tp(1, "01/01/1991,00:00:00", "00000,99:99:99", "00000,99:99:99"),
         RecordFault::None},
        {"a blank record", test::BLANK_TIME_PART, RecordFault::NotInUse},
        {"job 256", tp(256, "01/01/1991,00:00:00"), RecordFault::JobNumber},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CHECK_RECORD(reinterpret_cast<const uint8_t*>(c.time_part.data())).fault, c.fault);
    }
}

TEST_F(LoaderTest, FieldValues) {
    const std::string t = tp(9, "01/02/90__,08:05:00", "99999,99:99:99", "00001,00:00:01");
    const RecordCheck r = CHECK_RECORD(reinterpret_cast<const uint8_t*>(t.data()));
    ASSERT_EQ(r.fault, RecordFault::None);
    EXPECT_EQ(r.fields.job, 9);
    EXPECT_EQ(r.start, WHOLE_SECS(WHOLE_DAYS(1990, 1, 2), 8, 5, 0));
    EXPECT_EQ(r.fields.duration_days, 99999u);
    // The 99,999 days stay in the field but are cut to 49,706 for the sum. 99:99:99 adds 362439
    // seconds, giving 4,294,960,839, which still fits 32 bits; one more day would wrap.
    EXPECT_EQ(r.duration, 49706u * 86400 + 362439);
    EXPECT_EQ(r.period, 86401u);
    EXPECT_EQ(WHOLE_SECS(0, 99, 99, 99), 362439u);
}

TEST_F(LoaderTest, JobsEnterTheDelayListInDueOrder) {
    const std::string file = rec(tp(1, "01/20/1990,10:00:00")) + rec(tp(2, "01/20/1990,09:30:00")) +
                             blank_record() + rec(tp(4, "01/20/1990,10:00:00")) + rec(tp(5, "13/01/1990,00:00:00"));
    ASSERT_TRUE(load(file, NOW));
    // Jobs 1 and 4 are due at the same instant and keep their file order. The blank record and the
    // one with month 13 add nothing and do not stop the load.
    const std::vector<std::pair<int, uint32_t>> expected = {{2, NOW + 1800}, {1, NOW + 3600}, {4, NOW + 3600}};
    EXPECT_EQ(delay_list(), expected);
}

TEST_F(LoaderTest, TheJobNumberComesFromTheField) {
    // The record stands first in the file yet loads as job 7, so its position plays no part.
    ASSERT_TRUE(load(rec(tp(7, "01/20/1990,10:00:00")), NOW));
    EXPECT_EQ(STATE.DLYHEAD, 7);
}

TEST_F(LoaderTest, ASecondRecordOfTheSameJobIsNotLoaded) {
    Faults f;
    ASSERT_TRUE(load(rec(tp(3, "01/20/1990,10:00:00")) + rec(tp(3, "01/20/1990,11:00:00")), NOW, &f));
    // The first record wins: the job keeps its 10:00 start, and the later one is reported as a
    // fault while the load still succeeds.
    const std::vector<std::pair<int, uint32_t>> expected = {{3, NOW + 3600}};
    EXPECT_EQ(delay_list(), expected);
    EXPECT_EQ(f.faults, std::vector<RecordFault>{RecordFault::Duplicate});
}

TEST_F(LoaderTest, TheLoadEndsAtARecordTheFileDoesNotHoldWhole) {
    const std::string one = rec(tp(1, "01/20/1990,10:00:00"));
    const std::string two = rec(tp(2, "01/20/1990,10:00:00"));
    struct Case {
        const char* name;
        std::string file;
        // Bytes present of the second record, not of the whole file. Even 139 of 140 do not make a
        // record.
        uint32_t partial_bytes;
    } cases[] = {
        {"a partial time part", one + two.substr(0, 30), 30},
        {"a partial command part", one + two.substr(0, 100), 100},
        {"only the CR missing", one + two.substr(0, 139), 139},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_state();
        Faults f;
        // A cut-off record ends the load without failing it, and the jobs before it stay in the
        // list.
        ASSERT_TRUE(load(c.file, NOW, &f));
        EXPECT_EQ(STATE.DLYHEAD, 1);
        EXPECT_EQ(STATE.JOB[1].DLINK, 0);
        ASSERT_EQ(f.partials.size(), 1u);
        EXPECT_EQ(f.partials[0], (std::pair<uint32_t, uint32_t>{1, c.partial_bytes}));
    }
}

TEST_F(LoaderTest, AReadErrorIsAFailure) {
    sim.faults().on_read = [](uint16_t, uint16_t) { return uint16_t(DOS_READ_FAULT); };
    const Status st = load(rec(tp(1, "01/20/1990,10:00:00")), NOW);
    sim.faults().on_read = nullptr;
    EXPECT_FALSE(st);
    // The DOS error code reaches the caller unchanged, unlike a short file, which counts as a
    // normal end.
    EXPECT_EQ(st.code, DOS_READ_FAULT);
    EXPECT_EQ(STATE.DLYHEAD, 0);
}

TEST_F(LoaderTest, AnEmptyFileLoadsNothing) {
    ASSERT_TRUE(load("", NOW));
    EXPECT_EQ(STATE.DLYHEAD, 0);
}

}  // namespace
}  // namespace kemo::test
