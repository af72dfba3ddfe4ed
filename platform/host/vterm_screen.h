// A child's terminal, drawn straight into the modelled video memory.
//
// The bytes a child writes to its pseudo-terminal go through libvterm's state
// layer (escape sequences, UTF-8, wrapping, scroll regions); its callbacks
// write glyphs, erase and scroll in the active page of text video memory
// (Unicode as code page 437, colours as CGA attributes) and move the BIOS
// cursor of that page. Video memory stays the one record of what the screen
// shows, so the executive's screen save sees exactly what the child left.
//
// The terminal is 80x25. It starts at the BIOS cursor, and whenever the
// executive has moved that cursor in between (a break prompt, a restored
// screen), the next output continues from where the executive left it.
//
// The input modes the child sets (application cursor keys, application
// keypad, bracketed paste, mouse reports) are the terminal's: input_modes()
// tells them, and mouse_report() writes a mouse event the way the child asked
// for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/host/csi_guard.h"
#include "platform/host/video_access.h"
#include "platform/pc.h"

struct VTerm;
struct VTermState;

namespace kemo {

// What a program's SGR settings ask of a cell.
struct SgrStyle {
    uint8_t fg = 7, bg = 0;   // CGA colour numbers (0-15)
    bool fg_default = true;   // the foreground is the terminal's default
    bool bold = false, reverse = false, blink = false;
    bool underline = false, italic = false, dim = false, conceal = false;
};

// The CGA attribute of a style, the PC way, within the 16 foreground and 8
// background colours and the blink bit:
// - on the default foreground, underline shows as cyan and italic as green
//   (underline winning), as the Linux console shows them on a colour
//   screen; dim takes a colour's brightness away, and makes the default
//   colour dark grey;
// - reverse swaps the two colours; bold then makes the shown foreground
//   bright, so it stays visible under reverse too (the background has no
//   bright colours);
// - concealed text takes the background colour; blink is bit 7.
uint8_t cga_attribute(const SgrStyle& style);
// The same for colours and the three flags alone.
uint8_t cga_attribute(uint8_t fg, uint8_t bg, bool bold, bool reverse, bool blink);

// The CGA colour nearest to an RGB colour.
uint8_t nearest_cga_colour(uint8_t r, uint8_t g, uint8_t b);

// The CGA colour of an entry of the xterm 256-colour palette (0-7 the ANSI
// colours, 8-15 their bright forms, then the colour cube and the grey ramp).
uint8_t cga_colour_of_index(uint8_t index);

// How a child wants its input: what it switched on with ESC [ ? 1 h
// (cursor keys), ESC = (keypad), ESC [ ? 2004 h (paste) and ESC [ ? 1000 h,
// 1002 h or 1003 h (mouse).
struct InputModes {
    enum class Mouse : uint8_t { None, Clicks, Drags, Moves };
    bool cursor_keys = false;  // the arrows as ESC O A, not ESC [ A
    bool keypad = false;       // the keypad's application forms
    bool paste = false;        // pastes between ESC [ 200 ~ and ESC [ 201 ~
    Mouse mouse = Mouse::None;
    bool operator==(const InputModes&) const = default;
};

// A mouse event at a cell of the 80x25 screen (0-based). button 1-3, or 4
// and 5 for the wheel; 0 with motion for a move with no button held.
// modifiers: 1 Shift, 2 Alt, 4 Ctrl.
struct MouseEvent {
    int row = 0, col = 0;
    int button = 0;
    bool pressed = true;
    bool motion = false;
    int modifiers = 0;
};

class VtermScreen {
public:
    // Receives what the terminal answers to the child (device attributes,
    // cursor position reports); the caller writes it to the pty.
    using Reply = std::function<void(const char* bytes, size_t len)>;

    VtermScreen(Pc& pc, VideoLock& lock, Reply reply);
    ~VtermScreen();
    VtermScreen(const VtermScreen&) = delete;
    VtermScreen& operator=(const VtermScreen&) = delete;

    // Interprets a chunk of the child's output, holding the lock throughout.
    void feed(const char* bytes, size_t len);

    // The attribute that text written now gets.
    uint8_t pen_attribute() const { return pen_attr_; }

    // The input modes the child has set.
    InputModes input_modes();
    // The bytes that report the event to the child in the form it asked
    // for; empty when it asked for no such reports.
    std::string mouse_report(const MouseEvent& event);
    // The window title the child set (ESC ] 0 ; or ESC ] 2 ;), its control
    // characters left out; empty while it set none.
    const std::string& title() const { return title_; }
    // Back to the modes a terminal starts with: normal cursor keys and
    // keypad, no bracketed paste, no mouse reports (the program that set
    // them was ended).
    void reset_input_modes();

    // Callbacks of the state layer (public for the C trampolines only).
    struct Callbacks;

private:
    void load_page();
    void store_page();
    void follow_bios_cursor();
    void unroll();
    uint8_t* cell(int row, int col) {
        const int r = row + top_ < screen::ROWS ? row + top_ : row + top_ - screen::ROWS;
        return &page_[size_t(r * page_columns_ + col) * 2];
    }
    size_t page_bytes() const { return size_t(screen::ROWS * page_columns_) * 2; }
    void write_cell(int row, int col, uint8_t ch, uint8_t attr);
    void move_rect(int dst_row, int dst_col, int src_row, int src_col, int rows, int cols);
    void erase_rect(int start_row, int end_row, int start_col, int end_col);
    void scroll_rect(int start_row, int end_row, int start_col, int end_col, int down, int right);
    void set_bios_cursor(int row, int col);
    void update_pen();
    void switch_alternate(bool on);

    // What libvterm answers while probing: not the child's.
    std::string probe(const std::function<void()>& ask);

    Pc& pc_;
    VideoLock& lock_;
    Reply reply_;
    std::string* captured_ = nullptr;  // set while probing
    InputModes::Mouse mouse_ = InputModes::Mouse::None;
    std::string title_;
    VTerm* vt_ = nullptr;
    VTermState* state_ = nullptr;
    CsiGuard csi_guard_;  // libvterm 0.1 overflows on long parameter lists
    SgrStyle pen_;
    uint8_t pen_attr_ = screen::DEFAULT_ATTRIBUTE;
    uint8_t erase_attr_ = screen::DEFAULT_ATTRIBUTE;
    // The cursor as this terminal last put it, to notice the executive's moves.
    uint8_t last_page_ = 0;
    CursorPos last_cursor_{};
    // The active page while a chunk is interpreted: read from video memory
    // before, written back after when it changed. A line feed on the last
    // row scrolls the whole screen, once per line: here that only turns the
    // rows (top_ is where the top row is held) and blanks the new one.
    std::array<uint8_t, screen::PAGE_IMAGE_BYTES> page_{};
    FarPtr page_address_{};
    int page_columns_ = 0;  // 0: the mode shows no text, cells stay untouched
    int top_ = 0;
    bool page_changed_ = false;
    // The primary screen, kept while a full-screen program uses the
    // alternate one.
    std::array<uint8_t, screen::PAGE_IMAGE_BYTES> primary_{};
    bool on_alternate_ = false;
};

}  // namespace kemo
