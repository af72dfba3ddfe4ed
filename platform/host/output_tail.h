// What a job wrote to its terminal, as plain lines: escape sequences
// (CSI, OSC, DCS and the other string controls, two-byte escapes) and the
// other control characters are stripped, a CR not followed by LF starts
// the line again (as a progress display overwrites it), a backspace takes
// back the character before it. The last LINES lines are kept, each cut to
// LINE_BYTES bytes; a line is handed to the line hook as it is completed.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kemo {

class OutputTail {
public:
    static constexpr size_t LINES = 20;
    static constexpr size_t LINE_BYTES = 200;

    explicit OutputTail(std::function<void(const std::string&)> on_line = {}) : on_line_(std::move(on_line)) {}

    void add(std::string_view bytes);
    // The kept lines, the unfinished last one included.
    std::vector<std::string> lines() const;
    // Ends the unfinished line (handing it to the line hook).
    void finish();
    // Lines completed so far, those no longer kept included.
    size_t total() const { return total_; }

private:
    enum class State { Text, Escape, Csi, String, StringEscape, CarriageReturn };
    void put(char c);
    void end_line();

    std::function<void(const std::string&)> on_line_;
    State state_ = State::Text;
    std::string current_;
    bool cut_ = false;  // current_ reached LINE_BYTES
    std::deque<std::string> kept_;
    size_t total_ = 0;
};

}  // namespace kemo
