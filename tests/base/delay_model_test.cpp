// Model check of the delay list: random insertions, delay-manager runs, clock
// changes and foreground takes, held against a reference that keeps absolute
// due instants instead of delta-coded distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/calendar.h"
#include "base/delay_list.h"
#include "base/state.h"
#include "delay_driver.h"

namespace kemo {
namespace {

// Absolute seconds: `now` is the present, `charge` the charge instant.
class Reference {
public:
    struct Entry {
        uint8_t job;
        int64_t due;
    };

    int64_t now = 0;
    int64_t charge = 0;
    std::vector<Entry> list;  // by due instant, equal instants in insertion order
    std::deque<uint8_t> queue;
    uint8_t running = 0;
    bool queued[256] = {};
    uint32_t period[256] = {};

    bool listed(uint8_t job) const {
        return std::any_of(list.begin(), list.end(), [&](const Entry& e) { return e.job == job; });
    }

    void insert(uint8_t job, int64_t due) {
        auto at = std::find_if(list.begin(), list.end(), [&](const Entry& e) { return e.due > due; });
        list.insert(at, Entry{job, due});
    }

    // The schedule loader's REMAIN = 0: the charge instant becomes the
    // present and the listed distances stay as they are.
    void restart_charge() {
        for (auto& e : list) e.due += now - charge;
        charge = now;
    }

    void run(int64_t elapsed) {
        now += elapsed;
        if (now < charge) return;  // clock set back: the list waits
        while (!list.empty() && list.front().due < now) {
            const Entry head = list.front();
            list.erase(list.begin());
            if (!queued[head.job]) {
                queue.push_back(head.job);
                queued[head.job] = true;
            }
            if (period[head.job] != 0) insert(head.job, head.due + period[head.job]);
        }
        charge = now;
    }
};

// Compares the real lists with the reference; empty when they agree.
std::string mismatch(const Reference& ref, int jobs) {
    using std::to_string;
    std::string out;
    if (int64_t(STATE.REMAIN) != ref.now - ref.charge)
        out += "REMAIN " + to_string(STATE.REMAIN) + " expected " + to_string(ref.now - ref.charge) + "; ";

    // Walk the real delay list against the reference's absolute instants.
    size_t i = 0;
    int64_t due = ref.charge;
    bool same = true;
    for (uint8_t j = STATE.DLYHEAD; same && j != 0; j = STATE.JOB[j].DLINK, ++i) {
        due += STATE.JOB[j].DELAY;
        same = i < ref.list.size() && j == ref.list[i].job && due == ref.list[i].due;
    }
    if (!same || i != ref.list.size()) {
        out += "delay list";
        for (auto [j, d] : test::delay_list()) out += " " + to_string(j) + "(" + to_string(d) + ")";
        out += " expected";
        int64_t at = ref.charge;
        for (const auto& e : ref.list) {
            out += " " + to_string(e.job) + "(" + to_string(e.due - at) + ")";
            at = e.due;
        }
        out += "; ";
    }

    int starts[256] = {};
    size_t n = 0;
    uint8_t last = 0;
    for (uint8_t j = STATE.JOBHEAD; j != 0 && n <= ref.queue.size(); j = STATE.JOB[j].ELINK, ++n) {
        if (n == ref.queue.size() || j != ref.queue[n]) {
            out += "job queue differs at " + to_string(n) + "; ";
            break;
        }
        ++starts[j];
        last = j;
    }
    if (n < ref.queue.size()) out += "job queue too short; ";
    if (STATE.JOBTAIL != last) out += "JOBTAIL " + to_string(STATE.JOBTAIL) + "; ";
    if (last != 0 && STATE.JOB[last].ELINK != 0) out += "tail ELINK not 0; ";

    bool in_list[256] = {};
    for (const auto& e : ref.list) in_list[e.job] = true;
    ++starts[ref.running];
    for (int j = 1; j <= jobs; ++j) {
        const bool flag = (STATE.JOB[j].FLAGS.load() & JF_QUEUED) != 0;
        if (flag != ref.queued[j]) out += "JF_QUEUED of " + to_string(j) + " is " + to_string(flag) + "; ";
        if (!in_list[j] && STATE.JOB[j].DLINK != 0) out += "DLINK of unlisted " + to_string(j) + "; ";
        if (starts[j] > 1) out += "job " + to_string(j) + " queued twice; ";
    }
    return out;
}

// One seeded sequence; returns the first disagreement.
std::string run_sequence(uint32_t seed, int steps, bool full_table) {
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    test::fresh_state();
    Reference ref;
    const int jobs = full_table ? 255 : pick(2, 30);
    const int max_period = pick(3, 60);

    auto insert = [&](uint8_t job, int64_t delay) {
        const uint32_t period = pick(0, 2) == 0 ? 0 : uint32_t(pick(1, max_period));
        STATE.JOB[job].PERIOD = period;
        ref.period[job] = period;
        test::insert_delay(job, uint32_t(delay));
        ref.insert(job, ref.charge + delay);
    };
    // A loaded schedule of every record.
    if (full_table)
        for (int job = 1; job <= 255; ++job) insert(uint8_t(job), pick(0, 60));

    for (int step = 0; step < steps; ++step) {
        const int action = pick(0, 99);
        if (action < 30) {
            // A foreground insertion under the lock, as by the schedule loader.
            const uint8_t job = uint8_t(pick(1, jobs));
            if (ref.listed(job)) continue;
            if (pick(0, 3) == 0) {
                STATE.REMAIN = 0;
                ref.restart_charge();
            }
            int64_t delay = pick(0, 60);
            if (!ref.list.empty() && pick(0, 2) == 0) {
                // Aim at the due instant of a listed job.
                const auto& other = ref.list[size_t(pick(0, int(ref.list.size()) - 1))];
                delay = other.due - ref.charge;
            }
            insert(job, delay);
        } else if (action < 75) {
            const uint32_t elapsed = pick(0, 19) == 0 ? uint32_t(pick(4, 40)) : uint32_t(pick(0, 3));
            test::run_delay_mgr(elapsed);
            ref.run(elapsed);
            if (tb_test(TB_DLYBUSY)) return "lock still held after the run";
        } else if (action < 88) {
            // The active list manager takes the head.
            if (ref.running != 0 || ref.queue.empty()) continue;
            const uint8_t taken = test::take_job();
            if (taken != ref.queue.front()) return "took job " + std::to_string(taken);
            ref.queue.pop_front();
            ref.running = taken;
        } else if (action < 97) {
            if (ref.running == 0) continue;
            test::finish_job(ref.running);
            ref.queued[ref.running] = false;
            ref.running = 0;
        } else {
            // The clock is set, forward or back.
            const int delta = pick(-25, 25);
            SET_TIME_BASE(uint32_t(int64_t(STATE.DOSTIME) + delta));
            ref.now += delta;
        }
        const std::string diff = mismatch(ref, jobs);
        if (!diff.empty()) return "step " + std::to_string(step) + ": " + diff;
    }
    return "";
}

TEST(DelayModel, AgreesWithAbsoluteDueInstants) {
    for (uint32_t seed = 1; seed <= 100; ++seed) {
        // Every tenth sequence uses every record of the table, in fewer steps.
        const bool full_table = seed % 10 == 0;
        const std::string diff = run_sequence(seed, full_table ? 300 : 3000, full_table);
        ASSERT_TRUE(diff.empty()) << "seed " << seed << " " << diff;
    }
}

}  // namespace
}  // namespace kemo
