/*
 * Turns the terminal's bytes into key events, one byte at a time. feed() checks each byte against
 * the break key, then handles it by state_: ground() gives out plain characters or opens an escape
 * sequence or UTF-8 character, and the bytes of a sequence gather in held_. At its final byte,
 * finish_csi() or finish_ss3() reads the parameters from held_ and looks the key up in the tables.
 * The state outlives a call of feed(), so a caller that sees pending() has to call timeout() once
 * no more bytes come, or a lone Esc stays held.
 */
#include "platform/host/key_decoder.h"

#include <cctype>

#include "platform/bios/keyboard.h"
#include "platform/cp437.h"

namespace kemo {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr size_t MAX_SEQUENCE = 16;

// The values index SCANS, so both must keep the same order. F1 stands last because F2 to F12 are
// reached by adding to it: F12 is F1 + 11, the last row.
enum Named : uint8_t { UP, DOWN, LEFT, RIGHT, HOME, END, PGUP, PGDN, INS, DEL, F1 };

// Scan codes of a key alone and with Shift, Ctrl or Alt (enhanced keyboard).
struct Scans {
    uint8_t plain, shift, ctrl, alt;
};
constexpr Scans SCANS[] = {
    {0x48, 0x48, 0x8D, 0x98}, {0x50, 0x50, 0x91, 0xA0}, {0x4B, 0x4B, 0x73, 0x9B},
    {0x4D, 0x4D, 0x74, 0x9D}, {0x47, 0x47, 0x77, 0x97}, {0x4F, 0x4F, 0x75, 0x9F},
    {0x49, 0x49, 0x84, 0x99}, {0x51, 0x51, 0x76, 0xA1}, {0x52, 0x52, 0x92, 0xA2},
    {0x53, 0x53, 0x93, 0xA3},
    {0x3B, 0x54, 0x5E, 0x68}, {0x3C, 0x55, 0x5F, 0x69}, {0x3D, 0x56, 0x60, 0x6A},
    {0x3E, 0x57, 0x61, 0x6B}, {0x3F, 0x58, 0x62, 0x6C}, {0x40, 0x59, 0x63, 0x6D},
    {0x41, 0x5A, 0x64, 0x6E}, {0x42, 0x5B, 0x65, 0x6F}, {0x43, 0x5C, 0x66, 0x70},
    {0x44, 0x5D, 0x67, 0x71}, {0x85, 0x87, 0x89, 0x8B}, {0x86, 0x88, 0x8A, 0x8C},
};

// xterm's modifier parameter is 1 + (Shift 1, Alt 2, Ctrl 4).
KeyEvent named_key(uint8_t key, int modifier) {
    const Scans& s = SCANS[key];
    // Takes the 1 off again to get the bits; 0 and 1 both mean no modifier. With several bits set,
    // Ctrl wins over Alt and Alt over Shift. Up with modifier 5 gives m = 4, so the Ctrl code 8Dh
    // and the word 8D00h.
    const int m = modifier > 1 ? modifier - 1 : 0;
    const uint8_t scan = (m & 4) ? s.ctrl : (m & 2) ? s.alt : (m & 1) ? s.shift : s.plain;
    return KeyEvent::key(uint16_t(scan << 8));
}

// The key of a cursor-key or SS3 final byte: A-D, H, F and P-S (F1-F4).
std::optional<uint8_t> key_of_letter(uint8_t final_byte) {
    switch (final_byte) {
        case 'A': return UP;
        case 'B': return DOWN;
        case 'C': return RIGHT;
        case 'D': return LEFT;
        case 'H': return HOME;
        case 'F': return END;
        case 'P': case 'Q': case 'R': case 'S': return uint8_t(F1 + (final_byte - 'P'));
        default: return std::nullopt;
    }
}

// The key word of a keypad key in its application form "ESC O x": the
// digits, '.', and the operators, as the PC's keypad gives them.
std::optional<uint16_t> keypad_key(uint8_t final_byte) {
    static constexpr uint8_t DIGIT_SCANS[10] = {0x52, 0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};
    if (final_byte >= 'p' && final_byte <= 'y')
        return uint16_t(DIGIT_SCANS[final_byte - 'p'] << 8 | ('0' + (final_byte - 'p')));
    switch (final_byte) {
        case 'n': return 0x532E;  // .
        case 'k': return 0x4E2B;  // +
        case 'm': return 0x4A2D;  // -
        case 'j': return 0x372A;  // *
        case 'o': return 0xE02F;  // /
        case 'l': return 0x332C;  // , (the vt220's keypad comma)
        default: return std::nullopt;
    }
}

// The key of "CSI n ~" (vt220, tmux, screen, rxvt and the Linux console).
std::optional<uint8_t> key_of_tilde(int n) {
    switch (n) {
        case 1: case 7: return HOME;
        case 2: return INS;
        case 3: return DEL;
        case 4: case 8: return END;
        case 5: return PGUP;
        case 6: return PGDN;
        case 11: case 12: case 13: case 14: case 15: return uint8_t(F1 + (n - 11));
        // The numbering skips 16 and 22, hence three runs: 15 is F5, 17 is F6, 21 is F10 and 23 is
        // F11.
        case 17: case 18: case 19: case 20: case 21: return uint8_t(F1 + 5 + (n - 17));
        case 23: case 24: return uint8_t(F1 + 10 + (n - 23));
        default: return std::nullopt;
    }
}

// The numeric parameters of a sequence body ("1;5"); empty ones are 0,
// sub-parameters after ':' are ignored. Nothing for a private form ("<0;3M").
std::optional<std::vector<int>> parameters(std::string_view body) {
    // Starts with one 0, so the result always has an element, which the callers' [0] and back()
    // rely on. An empty body gives {0}, "1;5" gives {1, 5} and ";5" gives {0, 5}.
    std::vector<int> params{0};
    bool in_sub = false;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            if (!in_sub) params.back() = params.back() * 10 + (c - '0');
        } else if (c == ';') {
            params.push_back(0);
            in_sub = false;
        } else if (c == ':') {
            in_sub = true;
        } else {
            return std::nullopt;
        }
    }
    return params;
}

}  // namespace

uint16_t key_word_for_byte(uint8_t b) {
    switch (b) {
        case 0x00: return 0x0300;  // Ctrl-@
        case 0x08:                 // ^H, what some terminals send for Backspace
        case 0x7F: return 0x0E08;  // DEL, what most send
        case 0x0A: return 0x1C0A;  // Ctrl-Enter
        case 0x1C: return 0x2B1C;  // Ctrl-backslash
        case 0x1D: return 0x1B1D;  // Ctrl-]
        case 0x1E: return 0x071E;  // Ctrl-^
        case 0x1F: return 0x0C1F;  // Ctrl-_
        default: return key_word_for(b);
    }
}

// The prefix is compared in a lower-case copy, but the key is cut from text; both have the same
// length, so the offsets agree. A prefix with nothing after it leaves key empty and is refused.
// "ctrl-]" leaves "]", 5Dh, whose low five bits are 1Dh.
std::optional<uint8_t> parse_break_key(std::string_view text) {
    std::string lower;
    for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
    std::string_view key;
    for (std::string_view prefix : {"^", "c-", "ctrl-", "ctrl+"}) {
        if (lower.size() > prefix.size() && std::string_view(lower).substr(0, prefix.size()) == prefix) {
            key = text.substr(prefix.size());
            break;
        }
    }
    if (key == "\\\\") key = "\\";  // a backslash doubled by shell quoting
    if (key.size() != 1) return std::nullopt;
    const char c = char(std::toupper(static_cast<unsigned char>(key[0])));
    if (c < '@' || c > '_') return std::nullopt;
    const uint8_t byte = uint8_t(c & 0x1F);
    // feed() tests for the break key before anything else, so choosing 1Bh, for instance, would
    // take the ESC away from every escape sequence.
    switch (byte) {
        case 0x08: case 0x09: case 0x0A: case 0x0D: case 0x1B: return std::nullopt;
        default: return byte;
    }
}

std::string break_key_name(uint8_t control_byte) {
    return std::string("Ctrl-") + char('@' + (control_byte & 0x1F));
}

void KeyDecoder::reset() {
    state_ = State::Ground;
    held_.clear();
    utf8_left_ = 0;
    mouse_left_ = 0;
}

void KeyDecoder::timeout(std::vector<KeyEvent>& out) {
    // Half a UTF-8 character or mouse report is dropped. In the other states held_ begins with
    // ESC, given out first, so the loop starts at 1: "ESC O" becomes Esc and a capital O.
    if (state_ != State::Ground && state_ != State::Utf8 && state_ != State::X10Mouse) {
        out.push_back(KeyEvent::key(key_word_for_byte(ESC)));
        for (size_t i = 1; i < held_.size(); ++i) out.push_back(KeyEvent::key(key_word_for_byte(uint8_t(held_[i]))));
    }
    reset();
}

void KeyDecoder::feed(const uint8_t* bytes, size_t len, std::vector<KeyEvent>& out) {
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = bytes[i];
        // Works in every state, even within a sequence. What was held goes out first, so the
        // events keep the order of the bytes.
        if (b == break_byte_) {
            timeout(out);
            out.push_back(KeyEvent::shift_ctrl_break());
            continue;
        }
        switch (state_) {
            case State::Ground:
                ground(b, out);
                break;
            case State::Esc:
                if (b == '[' || b == 'O') {
                    held_ += char(b);
                    state_ = b == '[' ? State::Csi : State::Ss3;
                } else {
                    // Esc typed on its own, then another key.
                    out.push_back(KeyEvent::key(key_word_for_byte(ESC)));
                    // Must come before ground(), which may set a new state: ESC ESC [ A gives Esc,
                    // then Up, since the second ESC opens a sequence of its own.
                    reset();
                    ground(b, out);
                }
                break;
            case State::Csi:
            case State::Ss3:
                // Once held_ has 16 bytes, ESC included, a further parameter byte falls to the
                // last branch, which drops the sequence and reads that byte afresh.
                if (b >= 0x20 && b <= 0x3F && held_.size() < MAX_SEQUENCE) {
                    held_ += char(b);
                } else if (b >= 0x40 && b <= 0x7E) {
                    if (state_ == State::Csi && b == '[' && held_.size() == 2) {
                        state_ = State::LinuxFn;  // "ESC [ [ A" is F1 on the Linux console
                        held_ += char(b);
                        break;
                    }
                    // A size of 2 means nothing stands between ESC [ and the M. An SGR report can
                    // also end in M but has parameters, so it goes on to finish_csi(), where its
                    // '<' makes parameters() return nothing.
                    if (state_ == State::Csi && b == 'M' && held_.size() == 2) {
                        reset();
                        state_ = State::X10Mouse;  // button, column and row follow
                        mouse_left_ = 3;
                        break;
                    }
                    if (state_ == State::Csi) finish_csi(b, out);
                    else finish_ss3(b, out);
                    reset();
                } else {
                    reset();  // not a key sequence: dropped
                    ground(b, out);
                }
                break;
            case State::X10Mouse:
                if (--mouse_left_ == 0) reset();
                break;
            case State::LinuxFn:
                if (b >= 'A' && b <= 'E') out.push_back(named_key(uint8_t(F1 + (b - 'A')), 1));
                reset();
                break;
            case State::Utf8:
                if ((b & 0xC0) != 0x80) {
                    reset();  // broken character: dropped
                    ground(b, out);
                    break;
                }
                // Each continuation byte adds six bits: C3h leaves 3 from ground(), and A9h makes
                // it E9h, an e with acute accent.
                code_point_ = (code_point_ << 6) | (b & 0x3F);
                if (--utf8_left_ == 0) {
                    if (const auto code = cp437::find(code_point_))
                        out.push_back(KeyEvent::key(*code < 0x80 ? key_word_for_byte(*code) : *code));
                    reset();
                }
                break;
        }
    }
}

void KeyDecoder::ground(uint8_t b, std::vector<KeyEvent>& out) {
    if (b == ESC) {
        state_ = State::Esc;
        held_.assign(1, char(ESC));
    } else if (b >= 0xC2 && b <= 0xF4) {
        state_ = State::Utf8;
        utf8_left_ = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
        // Keeps the lead byte's own bits of the character: five, four or three of them when one,
        // two or three bytes follow.
        code_point_ = b & (0x3F >> utf8_left_);
    } else if (b < 0x80) {
        out.push_back(KeyEvent::key(key_word_for_byte(b)));
    }
    // other bytes at or above 80h start no character: dropped
}

void KeyDecoder::finish_csi(uint8_t final_byte, std::vector<KeyEvent>& out) {
    const auto params = parameters(std::string_view(held_).substr(2));
    if (!params) return;
    // "ESC [ 3 ; 5 ~" gives Del with Ctrl, 9300h. Paste brackets carry 200 or 201, which
    // key_of_tilde() does not know; the text between them is decoded as typed.
    const int modifier = params->size() > 1 ? (*params)[1] : 1;
    if (final_byte == 'Z') {
        out.push_back(KeyEvent::key(0x0F00));  // Shift-Tab
    } else if (final_byte == '~') {
        if (const auto key = key_of_tilde((*params)[0])) out.push_back(named_key(*key, modifier));
    } else if (const auto key = key_of_letter(final_byte)) {
        out.push_back(named_key(*key, modifier));
    }
}

void KeyDecoder::finish_ss3(uint8_t final_byte, std::vector<KeyEvent>& out) {
    const auto params = parameters(std::string_view(held_).substr(2));
    if (!params) return;
    if (final_byte == 'M') {
        out.push_back(KeyEvent::key(0x1C0D));  // keypad Enter
    } else if (const auto word = keypad_key(final_byte)) {
        out.push_back(KeyEvent::key(*word));
    } else if (const auto key = key_of_letter(final_byte)) {
        // Without a parameter back() is 0, which named_key() takes as no modifier. "ESC O 1 ; 5 P"
        // and "ESC O 5 P" both give 5, so Ctrl-F1, 5E00h.
        out.push_back(named_key(*key, params->back()));  // "ESC O 5 P": modifier before the letter
    }
}

}  // namespace kemo
