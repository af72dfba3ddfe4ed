// The user's keys on their way to a child's pty, rewritten for the input
// modes the child has set (vterm_screen.h's InputModes).
//
// The user's terminal is left in its normal cursor-key mode, so the arrows,
// Home and End come as ESC [ A (CSI); a child in application cursor mode
// gets them as ESC O A (SS3), and one in normal mode gets an SS3 form the
// terminal sent as CSI. Only those six unmodified keys differ between the
// modes; everything else passes as the terminal sent it.
//
// The terminal brackets pastes and reports the mouse only while the child
// holding the console asked for it (terminal_io.h mirrors those modes), and
// always reports the mouse in the SGR form (ESC [ < b ; x ; y M or m): a
// report becomes the form the child asked for through report_mouse, on the
// 80x25 screen; reports and paste brackets the child did not ask for (those
// in flight while the modes change) are dropped. A paste's text passes
// untouched.
//
// A sequence is recognised when it lies whole within one chunk, as a
// terminal writes it; one split between chunks passes as it came.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/host/vterm_screen.h"

namespace kemo {

class ChildInput {
public:
    using MouseEncoder = std::function<std::string(const MouseEvent&)>;

    // Appends to out what the child gets for bytes.
    void rewrite(std::string_view bytes, const InputModes& modes, const MouseEncoder& report_mouse,
                 std::string& out);

private:
    bool in_paste_ = false;  // between the brackets of a paste
};

// The SGR mouse report that starts at text (after "ESC [ <"): the event and
// the length of the report's rest, or 0 when text holds no whole report.
size_t parse_sgr_mouse(std::string_view text, MouseEvent& event);

}  // namespace kemo
