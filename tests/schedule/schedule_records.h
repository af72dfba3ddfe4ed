// Building compiled schedule records in the tests: the time part, the
// command part, whole records and blank schedules to lay records over, and
// the jobs a compiled schedule holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "schedule/record_file.h"

namespace kemo::test {

// The 60-byte time part of job n: start "MM/DD/YYYY,hh:mm:ss", duration and
// period "ddddd,hh:mm:ss".
inline std::string time_part(int job, const std::string& start, const std::string& duration = "00000,00:10:00",
                             const std::string& period = "00000,00:00:00") {
    char text[TIME_PART + 1];
    std::snprintf(text, sizeof text, "%-3d %s %s %s      >", job, start.c_str(), duration.c_str(), period.c_str());
    return std::string(text, TIME_PART);
}

// The 80-byte command part: the text, spaces, CR in the last byte.
inline std::string command_part(const std::string& command) {
    std::string part = command.substr(0, COMMAND_PART - 1);
    part.resize(COMMAND_PART - 1, ' ');
    return part + '\r';
}

inline std::string record(int job, const std::string& command, const std::string& start = "01/20/1990,09:00:00",
                          const std::string& duration = "00000,00:10:00") {
    return time_part(job, start, duration) + command_part(command);
}

// A compiled schedule of blank records up to job `jobs`, to lay records over.
inline std::string blank_schedule(int jobs) {
    std::string file;
    for (int n = 1; n <= jobs; ++n) file += std::string(TIME_PART, ' ') + command_part("");
    return file;
}

inline void put_record(std::string& file, int job, const std::string& rec) {
    if (file.size() < size_t(job) * RECORD_SIZE) file.resize(size_t(job) * RECORD_SIZE, ' ');
    file.replace(size_t(job - 1) * RECORD_SIZE, RECORD_SIZE, rec);
}

// The job numbers the records of a compiled schedule give a time to.
inline std::set<int> jobs_in(const std::string& records) {
    std::set<int> jobs;
    for (size_t at = 0, n = 1; at + RECORD_SIZE <= records.size(); at += RECORD_SIZE, ++n)
        if (records[at] >= '0' && records[at] <= '9') jobs.insert(int(n));
    return jobs;
}

}  // namespace kemo::test
