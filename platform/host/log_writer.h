// The writer of the run log KEMO.LOG: kept open between lines, every write
// checked, and what could not be written said on the next line that can
// be.
//
// - The file is opened once and kept open. Before each line the name is
//   looked at again: a log the user moved away or removed, or one put in
//   its place, is begun again or taken up (the name counts, as for any
//   log); past the size limit it is renamed to KEMO.OLD (replacing it) and
//   a new one begins.
// - Only a regular file of that name (or none yet) is written, never
//   through a symbolic link: the open refuses links (O_NOFOLLOW) and the
//   rotation renames the name itself. A KEMO.LOG that is a link, a FIFO or
//   a device keeps every line out, and that is said as lost lines.
// - A line goes out in one write, whole or not at all: a write the file
//   system takes only in part (a full disk) is cut off again, so no half
//   line stays. A line that cannot be written is counted; the next line
//   that can be written is preceded, in the same write, by one that says
//   how many were lost since when and why.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace kemo {

class LogWriter {
public:
    LogWriter(std::string dir, std::string name, std::string old_name, size_t limit);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends one line (with its newline); stamp is the time to name in a
    // report of lines lost before it. False when the line was lost.
    bool write(const std::string& line, const std::string& stamp);

    struct Losses {
        uint64_t lines = 0;       // lost in all, reported or not
        uint64_t unreported = 0;  // lost since the last line written
        std::string since;        // the stamp of the first line lost since the last one written
        std::string why;          // the reason of the last loss
    };
    Losses losses() const;

private:
    bool usable(std::string& why);  // mutex_ held: fd_ is the log of that name, open
    void close_log();

    const std::string dir_, path_, old_path_;
    const size_t limit_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    Losses losses_;
};

}  // namespace kemo
