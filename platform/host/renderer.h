// Shows the active page of the modelled text screen in the user's terminal.
//
// Built on ncurses (wide characters): code page 437 becomes Unicode, CGA
// attributes become colours (16 foreground colours where the terminal has
// them, else 8 with bold for the bright ones; blink as blink; a terminal
// without colours, or a user who set NO_COLOR, gets reverse and bold), and
// the cursor follows the BIOS cursor of the active page and its shape
// (hidden or not). A frame is drawn only when something differs from the
// last one drawn, and looked at only when a write touched video memory or
// the BIOS's video state since (Memory::video_changes()); the caller paces
// the calls (at most 60 a second).
//
// A terminal smaller than 80x25 shows what fits and, on its last row, the
// notice "KEMO needs an 80x25 terminal"; a larger one shows the screen at the
// top left. The screen goes on the terminal's alternate screen, and close()
// gives the terminal back as it was. For a fatal signal, emergency_restore()
// writes the saved mode-reset strings with write(2) and nothing else.
//
// The process locale must be set (setlocale(LC_ALL, "")) before open(); in a
// locale that is not UTF-8 the PC's line and block characters are drawn as
// ASCII look-alikes. open() leaves the process's signal dispositions as they
// were (ncurses would otherwise catch SIGINT, SIGTERM, SIGTSTP and SIGWINCH);
// a change of terminal size (SIGWINCH, which the renderer catches while it
// is open) is taken at the next render().
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/host/video_access.h"
#include "platform/pc.h"

struct screen;  // ncurses' SCREEN

namespace kemo {

class Renderer {
public:
    Renderer(Pc& pc, VideoLock& lock) : pc_(pc), lock_(lock) {}
    ~Renderer() { close(); }
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Takes the terminal behind out (in is only handed to ncurses and never
    // read). term_type: the terminfo name, nullptr for $TERM. Fails when the
    // terminal type is unknown.
    Status open(std::FILE* out, std::FILE* in, const char* term_type = nullptr);
    bool is_open() const { return screen_ != nullptr; }
    // Gives the terminal back: the normal screen, cursor shown, modes reset.
    void close();

    // Draws the active page if anything shown has changed since the last
    // frame; returns whether it drew. Any thread may draw, one at a time.
    bool render();
    // render() unless another thread is drawing or the terminal takes no
    // output just now (nullopt then): for threads that must not block.
    std::optional<bool> render_unless_busy();
    // Makes the next render() draw everything (after the terminal was
    // disturbed from outside).
    void invalidate();
    // Writes control strings that set modes of the terminal (its keypad,
    // paste and mouse modes), between frames. close() and
    // emergency_restore() take those modes out again.
    void write_modes(std::string_view control);
    // The terminal's size changed to this (render() also asks the terminal).
    void set_terminal_size(int rows, int cols);

    // Async-signal-safe: puts the terminal back into its normal modes with
    // the strings saved at open(). Does nothing when no renderer is open.
    static void emergency_restore() noexcept;

    static constexpr const char* TOO_SMALL_NOTICE = "KEMO needs an 80x25 terminal";

    // Everything a frame shows.
    struct Frame {
        std::array<uint8_t, screen::PAGE_IMAGE_BYTES> cells{};
        CursorPos cursor{};
        bool cursor_visible = true;
        bool text = true;
        uint32_t bells = 0;
        bool operator==(const Frame&) const = default;
    };

    // What a frame drawn now would show, read under the video lock. Safe
    // from any thread, the renderer open or not.
    Frame snapshot() const;
    // Frames compared since open: render() takes a snapshot and compares it
    // only when the video change count moved since the last frame.
    uint64_t frames_compared() const { return frames_compared_; }

private:
    void one_write_per_frame(int fd);
    void follow_terminal_size();
    void draw_cell(int row, int col, uint8_t ch, uint8_t attr);
    void draw_notice(int row);
    void init_colours();
    int colour_pair(uint8_t attr) const;

    Pc& pc_;
    VideoLock& lock_;
    // One thread at a time draws: ncurses is not thread-safe.
    std::recursive_mutex drawing_;
    ::screen* screen_ = nullptr;
    int out_fd_ = -1;
    enum class Colours : uint8_t { None, Eight, Sixteen } colours_ = Colours::None;
    bool utf8_ = true;
    Frame last_{};
    bool frame_valid_ = false;
    uint64_t last_changes_ = 0;  // the video change count last_ was read at
    uint64_t frames_compared_ = 0;
    int rows_ = 0, cols_ = 0;
    int cursor_state_ = -1;  // what curs_set was last given
    std::array<wchar_t, 256> glyphs_{};  // what each code is shown as
};

}  // namespace kemo
