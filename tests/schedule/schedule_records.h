// Building compiled schedule records in the tests: the time part, the
// command part, whole records and blank schedules to lay records over, and
// the jobs a compiled schedule holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "schedule/record_file.h"
#include "tests/support/layout_literals.h"

namespace kemo::test {

// The 60-byte time part of job n: start "MM/DD/YYYY,hh:mm:ss", duration and
// period "ddddd,hh:mm:ss".
inline std::string time_part(int job, const std::string& start, const std::string& duration = "00000,00:10:00",
                             const std::string& period = "00000,00:00:00") {
    char text[test::TIME_PART_BYTES + 1];
    std::snprintf(text, sizeof text, "%-3d %s %s %s      >", job, start.c_str(), duration.c_str(), period.c_str());
    return std::string(text, test::TIME_PART_BYTES);
}

// The 80-byte command part: the text, spaces, CR in the last byte.
inline std::string command_part(const std::string& command) {
    std::string part = command.substr(0, test::COMMAND_PART_BYTES - 1);
    part.resize(test::COMMAND_PART_BYTES - 1, ' ');
    return part + '\r';
}

inline std::string record(int job, const std::string& command, const std::string& start = "01/20/1990,09:00:00",
                          const std::string& duration = "00000,00:10:00") {
    return time_part(job, start, duration) + command_part(command);
}

// A compiled schedule of blank records up to job `jobs`, to lay records over.
inline std::string blank_schedule(int jobs) {
    std::string file;
    for (int n = 1; n <= jobs; ++n) file += std::string(test::TIME_PART_BYTES, ' ') + command_part("");
    return file;
}

inline void put_record(std::string& file, int job, const std::string& rec) {
    if (file.size() < size_t(job) * test::RECORD_BYTES) file.resize(size_t(job) * test::RECORD_BYTES, ' ');
    file.replace(size_t(job - 1) * test::RECORD_BYTES, test::RECORD_BYTES, rec);
}

// The job numbers the records of a compiled schedule give a time to.
inline std::set<int> jobs_in(const std::string& records) {
    std::set<int> jobs;
    for (size_t at = 0, n = 1; at + test::RECORD_BYTES <= records.size(); at += test::RECORD_BYTES, ++n)
        if (records[at] >= '0' && records[at] <= '9') jobs.insert(int(n));
    return jobs;
}

}  // namespace kemo::test
