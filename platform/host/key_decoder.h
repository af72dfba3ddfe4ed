// The user's terminal input as PC keys.
//
// Bytes from the terminal become BIOS key words (ASCII in the low byte, scan
// code in the high byte): characters as the US keyboard makes them, Enter
// 1C0Dh, Backspace (DEL or ^H) 0E08h, Tab 0F09h, Esc 011Bh, and the cursor
// and function keys, whose escape sequences (the CSI and SS3 forms of xterm,
// tmux, screen, rxvt and the Linux console) become ASCII 0 with the key's
// scan code; a modifier the sequence reports picks the PC's Ctrl, Alt or
// Shift code of the key where the PC has one. A UTF-8 character that code
// page 437 has becomes that code with scan code 0, as Alt and the keypad make
// it on the PC; others are dropped.
//
// The keypad's application forms (ESC O p .. ESC O y, ESC O M and the
// operators) are the keypad's keys. Mouse reports (SGR and the X10 form
// ESC [ M b x y) and paste brackets are no keys: they are dropped.
//
// An escape sequence split over several reads waits for its rest; when no
// more bytes come in time (the caller keeps the clock, see ESC_TIMEOUT_MS and
// timeout()), what was held is given out as typed keys: a lone ESC is Esc.
//
// The break hotkey stands for Shift-Ctrl-Break, which a terminal cannot send.
// It is Ctrl-] (byte 1Dh) unless the setting KEMO_BREAK_KEY names another
// control key, written "^X", "C-X" or "Ctrl-X" for X one of @, A-Z, [, \, ],
// ^ or _ (letters in either case). The keys a terminal needs for Backspace,
// Tab, Enter and Esc (^H, ^I, ^J, ^M, ^[) cannot be chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kemo {

constexpr uint8_t DEFAULT_BREAK_KEY = 0x1D;  // Ctrl-]
constexpr int ESC_TIMEOUT_MS = 100;

// The control byte a KEMO_BREAK_KEY value names, or nothing when the value
// is not a control key that may be chosen.
std::optional<uint8_t> parse_break_key(std::string_view text);
// "Ctrl-]" for 1Dh.
std::string break_key_name(uint8_t control_byte);

enum class KeyEventKind : uint8_t { Key, ShiftCtrlBreak };

struct KeyEvent {
    KeyEventKind kind = KeyEventKind::Key;
    uint16_t word = 0;  // the BIOS key word of a Key

    static KeyEvent key(uint16_t w) { return KeyEvent{KeyEventKind::Key, w}; }
    static KeyEvent shift_ctrl_break() { return KeyEvent{KeyEventKind::ShiftCtrlBreak, 0}; }
    bool operator==(const KeyEvent&) const = default;
};

// The key word of a single byte that is not part of a sequence.
uint16_t key_word_for_byte(uint8_t byte);

class KeyDecoder {
public:
    explicit KeyDecoder(uint8_t break_byte = DEFAULT_BREAK_KEY) : break_byte_(break_byte) {}

    // Decodes bytes, appending the events they complete.
    void feed(const uint8_t* bytes, size_t len, std::vector<KeyEvent>& out);
    void feed(std::string_view bytes, std::vector<KeyEvent>& out) {
        feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out);
    }
    // Whether an incomplete sequence is held, waiting for more bytes.
    bool pending() const { return state_ != State::Ground; }
    // No more bytes came in time: gives out what is held as typed keys.
    void timeout(std::vector<KeyEvent>& out);
    // Forgets what is held.
    void reset();

    uint8_t break_byte() const { return break_byte_; }

private:
    enum class State : uint8_t { Ground, Esc, Csi, LinuxFn, Ss3, Utf8, X10Mouse };

    void ground(uint8_t b, std::vector<KeyEvent>& out);
    void finish_csi(uint8_t final_byte, std::vector<KeyEvent>& out);
    void finish_ss3(uint8_t final_byte, std::vector<KeyEvent>& out);

    const uint8_t break_byte_;
    State state_ = State::Ground;
    std::string held_;       // bytes of the sequence so far, ESC included
    uint32_t code_point_ = 0;
    int utf8_left_ = 0;
    int mouse_left_ = 0;  // bytes of an X10 mouse report still to drop
};

}  // namespace kemo
