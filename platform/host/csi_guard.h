// Keeps control sequences that libvterm 0.1 mishandles away from it.
//
// libvterm 0.1 stores the parameters of a control sequence (ESC [ ...) in a
// fixed array of 16 without checking the count: a child that writes more
// than 15 separators (';' or ':') in one sequence makes it write past that
// array and crash the executive. The guard follows the child's output,
// across chunks, and drops every separator past the 15th of a sequence; the
// parameters after it then run together with the 16th, which no real
// program relies on.
//
// libvterm 0.1 also loops for ever on a repeat request (ESC [ n b) that
// comes before any character has been drawn, or after a C1 control written
// in UTF-8, or after some broken UTF-8: it finds no character to repeat. A
// repeat is passed on only when the last character drawn was plain ASCII;
// any other is turned into a request libvterm ignores (ESC [ n y).
//
// libvterm 0.1 takes a secondary device attributes report (ESC [ > 0 ; 100 ;
// 0 c, its own answer) for the request and answers it again: a child whose
// terminal echoes control characters as they are would keep the executive
// answering its own answers for as long as it runs. Only the request (no
// parameter, or 0) is passed on; a report becomes ESC [ > ... y.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kemo {

class CsiGuard {
public:
    static constexpr int MAX_SEPARATORS = 15;

    // The chunk as libvterm may safely see it: either the bytes given (when
    // nothing had to be dropped) or a filtered copy held by the guard.
    struct Chunk {
        const char* bytes;
        size_t len;
    };
    Chunk filter(const char* bytes, size_t len);

private:
    enum class State : uint8_t { Text, Escape, Sequence, String };
    // Steps over one byte, which it may rewrite; false when it must be
    // dropped.
    bool pass(uint8_t& c);
    size_t skip_text(const char* bytes, size_t len);

    State state_ = State::Text;
    int separators_ = 0;
    bool secondary_ = false;    // the sequence has the '>' marker
    bool nonzero_ = false;      // and a parameter other than 0
    bool drawn_ = false;        // the last character drawn was plain ASCII
    uint8_t utf8_pending_ = 0;  // continuation bytes still due in the text
    std::string copy_;
};

}  // namespace kemo
