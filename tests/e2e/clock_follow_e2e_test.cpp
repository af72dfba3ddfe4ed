// kemo under a time zone whose daylight saving time begins or ends a few
// seconds after kemo has started. The zone's rule is made for this run, so
// the local time jumps while the machine's clock runs on untouched. A job
// due just after the change by the new local time starts at that local
// time, and a periodic job keeps its period across the change.
#include "tmux_harness.h"

#include <time.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kemo::e2e;

constexpr int LEAD_SECONDS = 10;   // from kemo's start to the change
constexpr int AFTER_CHANGE = 5;    // from the change to the job
constexpr int PERIOD = 4;          // of the periodic job; divides an hour
constexpr int RELEASE_BOUND = 2;   // a job starts at most this late
constexpr int LOAD_SLACK = 3;      // more on a busy machine: ticks and shells come late

struct UtcFields {
    int yday;  // 0 to 365, 29 February counted
    int second_of_day;
    char hms[48];
    char dos[80];  // "MM/DD/YYYY,hh:mm:ss" of these fields
};

UtcFields utc_fields(time_t t) {
    tm u{};
    ::gmtime_r(&t, &u);
    UtcFields f{};
    f.yday = u.tm_yday;
    f.second_of_day = u.tm_hour * 3600 + u.tm_min * 60 + u.tm_sec;
    std::snprintf(f.hms, sizeof f.hms, "%02d:%02d:%02d", u.tm_hour, u.tm_min, u.tm_sec);
    std::snprintf(f.dos, sizeof f.dos, "%02d/%02d/%04d,%02d:%02d:%02d", u.tm_mon + 1, u.tm_mday, u.tm_year + 1900,
                  u.tm_hour, u.tm_min, u.tm_sec);
    return f;
}

// A rule's time of day; hours may pass 24 (glibc takes up to 167), so that
// a change late on 31 December stays in the year it happens in.
std::string rule_time(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// The UTC offset of a zone at an instant, as date(1) reports it ("+0100").
std::string offset_at(const std::string& tz, time_t t) {
    std::string out = output_of("TZ=" + quote(tz) + " date -d @" + std::to_string(static_cast<long long>(t)) + " +%z");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string line(int n, const std::string& start, const std::string& period, const std::string& command) {
    char time_part[160];
    std::snprintf(time_part, sizeof time_part, "%-3d %s 00000,00:01:00 %s      >", n, start.c_str(), period.c_str());
    return time_part + command + "\r\n";
}

std::vector<long> numbers(const std::string& text) {
    std::vector<long> out;
    std::istringstream in(text);
    long n;
    while (in >> n) out.push_back(n);
    return out;
}

class ClockChangeInTmux : public KemoInTmux {
protected:
    // Standard time is UTC ("STD0"), daylight saving time an hour ahead
    // ("DST-1"). A change forward happens at the start rule's time, given
    // in standard time; a change back at the end rule's, given in daylight
    // saving time. The other rule lies half a year away.
    void run_change(bool forward) {
        const time_t change = ::time(nullptr) + LEAD_SECONDS;
        const time_t due = change + AFTER_CHANGE;
        std::string tz;
        if (forward) {
            const UtcFields at = utc_fields(change);
            tz = "STD0DST-1," + std::to_string(at.yday) + "/" + at.hms + "," + std::to_string((at.yday + 180) % 365) +
                 "/00:00:00";
        } else {
            // The end rule's time is daylight saving time, an hour ahead of
            // UTC: given on the UTC day of the change (so a change in the last
            // hour of 31 December is no rule for day 0 of a year to come).
            const UtcFields at = utc_fields(change);
            tz = "STD0DST-1," + std::to_string((at.yday + 185) % 365) + "/00:00:00," + std::to_string(at.yday) + "/" +
                 rule_time(at.second_of_day + 3600);
        }
        // The zone must really change at that instant, whatever the date.
        const std::string before = offset_at(tz, change - 1), after = offset_at(tz, change + 1);
        ASSERT_EQ(before, forward ? "+0000" : "+0100") << tz;
        ASSERT_EQ(after, forward ? "+0100" : "+0000") << tz;
        // The job's start by the local time after the change.
        const std::string local_due = utc_fields(due + (forward ? 3600 : 0)).dos;
        write_schedule(line(1, local_due, "00000,00:00:00", "H:\\+/bin/sh -c \"date +%s >> once\"") +
                       line(2, "__/__/____,00:00:00", "00000,00:00:0" + std::to_string(PERIOD),
                            "H:\\+/bin/sh -c \"date +%s >> every\""));
        start_kemo("", "TZ=" + quote(tz));
        ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
        ASSERT_LT(::time(nullptr), change - 1) << "kemo built its schedule too late to see the change";

        ASSERT_TRUE(wait_for([&] { return !numbers(read_text(home_ / "once")).empty(); }, 30s)) << screen();
        ASSERT_TRUE(wait_for([&] {
            const std::vector<long> every = numbers(read_text(home_ / "every"));
            return !every.empty() && every.back() >= long(due) + 2 * PERIOD;
        }));
        // A "!" typed while the periodic job runs is dropped: typed again
        // until kemo has ended.
        ASSERT_TRUE(wait_for([&] {
            if (row_starts(0, STRIPE)) keys("!");
            return wait_for([&] { return exited(); }, 500ms);
        })) << screen();
        EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");

        const std::vector<long> once = numbers(read_text(home_ / "once"));
        ASSERT_EQ(once.size(), 1u);
        EXPECT_GE(once[0], long(due));
        EXPECT_LE(once[0], long(due) + RELEASE_BOUND + LOAD_SLACK);

        const std::vector<long> every = numbers(read_text(home_ / "every"));
        ASSERT_GE(every.size(), 4u);
        EXPECT_LT(every.front(), long(change)) << "the periodic job ran before the change";
        for (size_t i = 1; i < every.size(); ++i) {
            EXPECT_GE(every[i] - every[i - 1], 1) << read_text(home_ / "every");
            EXPECT_LE(every[i] - every[i - 1], PERIOD + RELEASE_BOUND + LOAD_SLACK) << read_text(home_ / "every");
        }
    }
};

TEST_F(ClockChangeInTmux, DaylightSavingTimeBeginsJobDueByTheNewLocalTimeStartsThen) { run_change(true); }

// The job's local time passed before the change (an hour earlier, it was
// not loaded); the repeated hour brings it back.
TEST_F(ClockChangeInTmux, DaylightSavingTimeEndsJobOfTheRepeatedHourStartsThen) { run_change(false); }

}  // namespace
