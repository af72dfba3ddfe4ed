/*
 * Rewrites terminal input for a child in one pass: bytes are copied up to the next ESC, and the
 * sequence there is translated, dropped or passed on. Only the paste flag outlives a call, so one
 * object must get a stream's chunks in order. Mouse reports are decoded into an event, which the
 * caller's function encodes again.
 */
#include "platform/host/child_input.h"

#include "platform/bios/video.h"

namespace kemo {

namespace {

constexpr char ESC = 0x1B;
constexpr std::string_view PASTE_START = "\x1b[200~";
constexpr std::string_view PASTE_END = "\x1b[201~";

bool is_mode_key(char final_byte) {
    return (final_byte >= 'A' && final_byte <= 'D') || final_byte == 'H' || final_byte == 'F';
}

}  // namespace

size_t parse_sgr_mouse(std::string_view text, MouseEvent& event) {
    int values[3] = {0, 0, 0};
    int n = 0;
    bool digits = false;
    for (size_t i = 0; i < text.size() && i < 24; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            // Further digits are ignored from 100000 up, so a value never exceeds 999999 and the
            // int cannot overflow.
            if (values[n] < 100000) values[n] = values[n] * 10 + (c - '0');
            digits = true;
        } else if (c == ';' && n < 2 && digits) {
            ++n;
            digits = false;
        } else if ((c == 'M' || c == 'm') && n == 2 && digits) {
            const int b = values[0];
            event = MouseEvent{};
            // Reports count cells from 1, events from 0: "0;10;5M" gives column 9, row 4, button 1
            // pressed, and returns 7.
            event.col = values[1] - 1;
            event.row = values[2] - 1;
            event.modifiers = ((b & 4) ? 1 : 0) | ((b & 8) ? 2 : 0) | ((b & 16) ? 4 : 0);
            event.motion = (b & 32) != 0;
            event.pressed = c == 'M';
            // Wheel codes 64 and 65 give 4 and 5; otherwise low bits 0 to 2 give buttons 1 to 3,
            // and 3 means none.
            event.button = (b & 64) ? 4 + (b & 1) : (b & 3) == 3 ? 0 : (b & 3) + 1;
            return i + 1;
        } else {
            return 0;
        }
    }
    return 0;
}

void ChildInput::rewrite(std::string_view bytes, const InputModes& modes, const MouseEncoder& report_mouse,
                         std::string& out) {
    size_t i = 0;
    while (i < bytes.size()) {
        if (in_paste_) {
            const size_t end = bytes.find(PASTE_END, i);
            const size_t stop = end == std::string_view::npos ? bytes.size() : end;
            out.append(bytes.substr(i, stop - i));
            i = stop;
            // The flag stays set, so the next chunk continues as paste text.
            if (end == std::string_view::npos) break;
            in_paste_ = false;
            if (modes.paste) out.append(PASTE_END);
            i += PASTE_END.size();
            continue;
        }
        const size_t esc = bytes.find(ESC, i);
        if (esc == std::string_view::npos) {
            out.append(bytes.substr(i));
            break;
        }
        out.append(bytes.substr(i, esc - i));
        i = esc;
        const std::string_view rest = bytes.substr(i);
        // A modified arrow such as ESC [ 1 ; 5 A has a digit third, so it fails this test and
        // passes unchanged.
        if (rest.size() >= 3 && (rest[1] == '[' || rest[1] == 'O') && is_mode_key(rest[2])) {
            out += ESC;
            out += modes.cursor_keys ? 'O' : '[';
            out += rest[2];
            i += 3;
        } else if (rest.substr(0, PASTE_START.size()) == PASTE_START) {
            in_paste_ = true;
            if (modes.paste) out.append(PASTE_START);
            i += PASTE_START.size();
        } else if (rest.substr(0, PASTE_END.size()) == PASTE_END) {
            if (modes.paste) out.append(PASTE_END);  // a paste whose start came earlier
            i += PASTE_END.size();
        } else if (MouseEvent e; rest.substr(0, 3) == "\x1b[<" && parse_sgr_mouse(rest.substr(3), e) > 0) {
            // Skipped before the checks below, so a dropped report leaves no stray bytes for the
            // child.
            i += 3 + parse_sgr_mouse(rest.substr(3), e);
            const bool on_screen = e.row >= 0 && e.row < screen::ROWS && e.col >= 0 && e.col < screen::COLUMNS;
            const bool wheel_release = e.button >= 4 && !e.pressed;
            if (modes.mouse != InputModes::Mouse::None && on_screen && !wheel_release && report_mouse)
                out.append(report_mouse(e));
        } else {
            // Passing the ESC alone guarantees progress; the next turn copies what follows.
            out += ESC;
            ++i;
        }
    }
}

}  // namespace kemo
