/*
 * Runs terminal bytes one at a time through a state machine whose state lasts between calls, so an
 * escape sequence split over two calls of add is still stripped. Text gathers in current_ until an
 * LF, when end_line hands it to the hook and then moves it into kept_. Reading the lines changes
 * nothing; an unfinished last line reaches the hook only through finish.
 */
#include "platform/host/output_tail.h"

namespace kemo {

namespace {

// A line cut at its byte limit loses the start of a UTF-8 character that
// did not fit whole.
std::string without_partial_character(std::string s) {
    size_t lead = s.size();
    while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead == 0) return s;
    const unsigned char c = static_cast<unsigned char>(s[lead - 1]);
    // The lead byte tells the length: a string ending in E2 82 needs 3 bytes and has 2, so both
    // are dropped.
    const size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (s.size() - (lead - 1) < needed) s.resize(lead - 1);
    return s;
}

}  // namespace

void OutputTail::add(std::string_view bytes) {
    for (char ch : bytes) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (state_) {
            case State::CarriageReturn:
                state_ = State::Text;
                if (c != '\n') {
                    current_.clear();  // the line is written again from its start
                    cut_ = false;
                }
                // The byte after the CR is still to be handled: an LF ends the line with its text
                // intact, while "ab", CR, "cd" leaves "cd".
                [[fallthrough]];
            case State::Text:
                if (c == 0x1B) state_ = State::Escape;
                else if (c == '\r') state_ = State::CarriageReturn;
                else if (c == '\n') end_line();
                else if (c == '\b') {
                    if (!current_.empty()) current_.pop_back();
                } else if (c == '\t' || c >= 0x20) {
                    if (c != 0x7F) put(ch);
                }
                break;
            case State::Escape:
                if (c == '[') state_ = State::Csi;
                else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') state_ = State::String;
                else if (c >= 0x20 && c <= 0x2F) break;  // intermediate bytes: the final one follows
                else state_ = State::Text;
                break;
            case State::Csi:
                if (c >= 0x40 && c <= 0x7E) state_ = State::Text;  // the final byte
                break;
            case State::String:
                // Ended by BEL (OSC) or ST, ESC backslash.
                if (c == 0x07) state_ = State::Text;
                else if (c == 0x1B) state_ = State::StringEscape;
                break;
            case State::StringEscape:
                state_ = c == '\\' ? State::Text : State::String;
                break;
        }
    }
}

void OutputTail::put(char c) {
    // A line of exactly LINE_BYTES bytes stays unmarked; the next byte is dropped and sets cut_,
    // which later adds the "...".
    if (current_.size() < LINE_BYTES) current_.push_back(c);
    else cut_ = true;
}

void OutputTail::end_line() {
    std::string line = std::move(current_);
    current_.clear();
    if (cut_) line = without_partial_character(std::move(line)) + "...";
    cut_ = false;
    ++total_;
    if (on_line_) on_line_(line);
    kept_.push_back(std::move(line));
    if (kept_.size() > LINES) kept_.pop_front();
}

void OutputTail::finish() {
    if (state_ == State::CarriageReturn) state_ = State::Text;
    if (!current_.empty()) end_line();
}

std::vector<std::string> OutputTail::lines() const {
    std::vector<std::string> out(kept_.begin(), kept_.end());
    if (!current_.empty()) out.push_back(cut_ ? without_partial_character(current_) + "..." : current_);
    // kept_ may already hold LINES lines, so the unfinished one makes at most one too many and the
    // oldest gives way.
    if (out.size() > LINES) out.erase(out.begin());
    return out;
}

}  // namespace kemo
