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
// repeat is passed on only when what came just before it was a plain ASCII
// character (a control, a sequence or another repeat in between leaves
// nothing to repeat, as on a terminal); any other is turned into a request
// libvterm ignores (ESC [ n y).
//
// libvterm 0.1 takes a secondary device attributes report (ESC [ > 0 ; 100 ;
// 0 c, its own answer) for the request and answers it again: a child whose
// terminal echoes control characters as they are would keep the executive
// answering its own answers for as long as it runs. Only the request (no
// parameter, or 0) is passed on; a report becomes ESC [ > ... y.
//
// What libvterm 0.1 lacks and a terminal has, the guard adds after the
// sequence that asks for it, in sequences libvterm knows:
// - dim (SGR 2, off with 22) and concealed (SGR 8, off with 28) travel as
//   fonts, which nothing else uses: 1 dim, 2 concealed, 3 both (a program's
//   own font choice, SGR 10-19, is taken over by them);
// - restoring the cursor (ESC 8) restores the character sets (G0, G1 and
//   which of them is in use) that ESC 7 saved with it;
// - mode 47 switches the alternate screen like 1047;
// - a switch to the alternate screen while it is shown already does
//   nothing (libvterm would save the cursor again), becoming ESC [ ? n y;
// - the column mode switch (ESC [ ? 3 h or l) keeps 80 columns but, as it
//   does on a terminal, resets the margins, clears the screen and homes
//   the cursor.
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
    // dropped. What must follow it goes to after_.
    bool pass(uint8_t& c);
    size_t skip_text(const char* bytes, size_t len);
    void escape_final(uint8_t c);
    uint8_t sequence_final(uint8_t c);
    void sgr();
    void dec_mode(bool set, uint8_t& final_byte);

    // What the terminal has beside libvterm's own state.
    struct Extras {
        bool dim = false, conceal = false;
        char g0 = 'B', g1 = 'B';
        bool shifted = false;  // SO: G1 is in use
    };
    Extras now_{}, saved_{};
    bool alternate_ = false;
    uint8_t intermediate_ = 0;  // of an escape sequence (ESC ( 0)
    std::string body_;          // the parameters of the sequence so far
    std::string after_;
    State state_ = State::Text;
    int separators_ = 0;
    bool secondary_ = false;    // the sequence has the '>' marker
    bool nonzero_ = false;      // and a parameter other than 0
    bool drawn_ = false;        // what came last was a plain ASCII character
    uint8_t utf8_pending_ = 0;  // continuation bytes still due in the text
    std::string copy_;
};

}  // namespace kemo
