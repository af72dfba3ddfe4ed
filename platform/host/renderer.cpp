#include "platform/host/renderer.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include "platform/bios/video.h"
#include "platform/cp437.h"

#define NCURSES_WIDECHAR 1
#include <ncursesw/curses.h>

namespace kemo {

namespace {

// What emergency_restore() writes: sgr0, cnorm and rmcup of the terminal.
char g_restore[512];
size_t g_restore_len = 0;
int g_restore_fd = -1;
// Set only once the buffer, its length and the descriptor are complete, and cleared early in
// close(), so that a handler does not write a half-built text.
std::atomic<bool> g_restore_armed{false};

// Appends a terminfo string without its padding ("$<5>") to the restore text.
void append_capability(const char* name) {
    const char* s = tigetstr(name);
    if (s == nullptr || s == reinterpret_cast<const char*>(-1)) return;
    for (; *s; ++s) {
        // For "ESC[m$<5>" this jumps to the '>' and the loop steps past it, leaving "ESC[m"; a
        // "$<" with no '>' after it is copied as it stands.
        if (s[0] == '$' && s[1] == '<') {
            const char* end = std::strchr(s, '>');
            if (end) {
                s = end;
                continue;
            }
        }
        if (g_restore_len < sizeof g_restore) g_restore[g_restore_len++] = *s;
    }
}

void append_text(const char* s) {
    for (; *s && g_restore_len < sizeof g_restore; ++s) g_restore[g_restore_len++] = *s;
}

// Takes the terminal out of the modes write_modes() may have set: the
// keypad's, bracketed paste and every mouse mode.
constexpr char MODES_OFF[] = "\x1b>\x1b[?2004l\x1b[?1003l\x1b[?1002l\x1b[?1000l\x1b[?1006l";

// Set by SIGWINCH: the terminal's size is asked for at the next frame only
// then (and once at open), not at every frame.
std::atomic<bool> g_size_changed{true};
struct sigaction g_winch_before {};

void on_winch(int) { g_size_changed.store(true); }

// CGA colour numbers (blue before red) as curses colours (red before blue).
constexpr short CGA_TO_CURSES[8] = {COLOR_BLACK, COLOR_BLUE, COLOR_GREEN, COLOR_CYAN,
                                    COLOR_RED, COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// A code page 437 character in a locale that cannot show it: an ASCII
// look-alike for the lines and blocks, '?' for the rest.
wchar_t ascii_look_alike(uint8_t ch) {
    if (ch >= 0x20 && ch < 0x7F) return ch;
    if (ch == 0x00 || ch == 0xFF) return L' ';
    if (ch == 0xB3 || ch == 0xBA) return L'|';
    if (ch == 0xC4 || ch == 0xCD) return L'-';
    // The range also spans BAh, C4h and CDh, so the straight lines must be tested before it: BAh
    // gives '|', while the corner C9h gives '+'.
    if (ch >= 0xB4 && ch <= 0xDA) return L'+';
    if ((ch >= 0xB0 && ch <= 0xB2) || (ch >= 0xDB && ch <= 0xDF)) return L'#';
    return L'?';
}

// Ignores the signals ncurses would catch while they are at their default,
// for the time of newterm(), so it leaves them alone.
class SignalsKept {
public:
    SignalsKept() {
        for (size_t i = 0; i < std::size(SIGNALS); ++i) {
            sigaction(SIGNALS[i], nullptr, &saved_[i]);
            if (!(saved_[i].sa_flags & SA_SIGINFO) && saved_[i].sa_handler == SIG_DFL) {
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                sigaction(SIGNALS[i], &ignore, nullptr);
            }
        }
    }
    ~SignalsKept() {
        for (size_t i = 0; i < std::size(SIGNALS); ++i) sigaction(SIGNALS[i], &saved_[i], nullptr);
    }

private:
    static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGTSTP, SIGWINCH};
    struct sigaction saved_[std::size(SIGNALS)] {};
};

}  // namespace

Status Renderer::open(std::FILE* out, std::FILE* in, const char* term_type) {
    std::lock_guard<std::recursive_mutex> drawing(drawing_);
    if (screen_) return Status::success();
    {
        SignalsKept kept;
        screen_ = newterm(term_type, out, in);
    }
    if (!screen_) return Status::failure(DOS_GENERAL_FAILURE);
    set_term(screen_);
    out_fd_ = fileno(out);
    typeahead(-1);  // never hold output back for input: the input is not ncurses'
    leaveok(stdscr, FALSE);

    utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    for (int c = 0; c < 256; ++c) {
        const char32_t u = cp437::to_unicode(uint8_t(c));
        wchar_t shown = utf8_ ? wchar_t(u) : ascii_look_alike(uint8_t(c));
        if (c == 0x00 || c == 0xFF) shown = L' ';
        if (wcwidth(shown) != 1) shown = L'?';
        glyphs_[size_t(c)] = shown;
    }
    init_colours();
    one_write_per_frame(fileno(out));

    g_restore_len = 0;
    append_text(MODES_OFF);
    append_capability("sgr0");
    append_capability("cnorm");
    append_capability("rmcup");
    g_restore_fd = out_fd_;
    g_restore_armed.store(true);

    getmaxyx(stdscr, rows_, cols_);
    frame_valid_ = false;
    cursor_state_ = -1;

    struct sigaction winch {};
    winch.sa_handler = on_winch;
    sigemptyset(&winch.sa_mask);
    winch.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &winch, &g_winch_before);
    g_size_changed.store(true);
    return Status::success();
}

// Until its screen has once been left and taken back, ncurses flushes its
// output after every cursor move: a frame of one changed cell went out in
// two or three writes, each waking the terminal's reader. Left and taken
// back once here, with the output going nowhere meanwhile (and no mode of
// the terminal touched, as those requests fail on /dev/null), a frame goes
// out in one write; the terminal has seen only what newterm() wrote.
void Renderer::one_write_per_frame(int fd) {
    const int saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    doupdate();  // what newterm() has for the terminal goes out first
    if (saved >= 0 && nowhere >= 0 && dup3(nowhere, fd, O_CLOEXEC) >= 0) {
        endwin();
        doupdate();
        dup3(saved, fd, O_CLOEXEC);
        clearok(curscr, TRUE);  // the first frame starts from a known cursor
    }
    if (saved >= 0) ::close(saved);
    if (nowhere >= 0) ::close(nowhere);
}

void Renderer::close() {
    std::lock_guard<std::recursive_mutex> drawing(drawing_);
    if (!screen_) return;
    g_restore_armed.store(false);
    sigaction(SIGWINCH, &g_winch_before, nullptr);
    set_term(screen_);
    curs_set(1);
    endwin();
    delscreen(screen_);
    screen_ = nullptr;
}

void Renderer::write_modes(std::string_view control) {
    std::lock_guard<std::recursive_mutex> drawing(drawing_);
    if (!screen_ || out_fd_ < 0) return;
    // ncurses has written each frame out whole (doupdate flushes).
    while (!control.empty()) {
        const ssize_t n = ::write(out_fd_, control.data(), control.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that takes nothing more: the modes are lost with it
        control.remove_prefix(size_t(n));
    }
}

// Takes no lock, because the thread the signal interrupted may be holding it.
void Renderer::emergency_restore() noexcept {
    if (!g_restore_armed.load()) return;
    if (write(g_restore_fd, g_restore, g_restore_len) < 0) {
        // nothing more can be done in a dying process
    }
}

void Renderer::init_colours() {
    colours_ = Colours::None;
    // NO_COLOR (no-color.org), set and not empty: the attributes without
    // colour, as on a terminal that has none.
    if (const char* no_colour = std::getenv("NO_COLOR"); no_colour && *no_colour) return;
    if (!has_colors() || start_color() != OK) return;
    int fg_count;
    if (COLORS >= 16 && COLOR_PAIRS >= 128) {
        colours_ = Colours::Sixteen;
        fg_count = 16;
    } else if (COLORS >= 8 && COLOR_PAIRS >= 64) {
        colours_ = Colours::Eight;
        fg_count = 8;
    } else {
        return;
    }
    // Pair numbers are (bg, fg) with the bits of light grey on black
    // flipped, so that the most common attribute, 07h, is pair 0.
    assume_default_colors(COLOR_WHITE, COLOR_BLACK);
    for (int p = 1; p < fg_count * 8; ++p) {
        const int cell = p ^ 7;
        const int fg = cell % fg_count, bg = cell / fg_count;
        init_pair(short(p), short(CGA_TO_CURSES[fg & 7] + (fg & 8)), CGA_TO_CURSES[bg]);
    }
}

// Must number the pairs as init_colours() does: 1Eh gives 30 ^ 7 = 25 with sixteen colours and,
// without the bright bit, 14 ^ 7 = 9 with eight. The blink bit is masked off; draw_cell() handles
// it.
int Renderer::colour_pair(uint8_t attr) const {
    const int fg = attr & 0x0F, bg = (attr >> 4) & 7;
    if (colours_ == Colours::Sixteen) return ((bg << 4) | fg) ^ 7;
    if (colours_ == Colours::Eight) return ((bg << 3) | (fg & 7)) ^ 7;
    return 0;
}

Renderer::Frame Renderer::snapshot() const {
    Frame f;
    BiosVideo& video = pc_.video();
    const Memory& mem = pc_.machine.mem;
    VideoLockGuard g(lock_);
    f.text = video.text_mode();
    const uint8_t page = video.active_page();
    // A wider page is cut at the right; a 40-column one fills cells 0 to 39 of each row, and the
    // blanks set below remain in the others.
    const uint8_t cols = std::min<uint8_t>(video.columns(), screen::COLUMNS);
    if (!f.text || cols < screen::COLUMNS) {  // otherwise the page covers every cell
        for (size_t i = 0; i < f.cells.size(); i += 2) {
            f.cells[i] = ' ';
            f.cells[i + 1] = screen::DEFAULT_ATTRIBUTE;
        }
    }
    if (f.text) {
        for (uint8_t row = 0; row < screen::ROWS; ++row)
            mem.copy_out(&f.cells[size_t(row) * screen::COLUMNS * 2], video.cell(page, row, 0), size_t(cols) * 2);
    }
    f.cursor = video.cursor(page);
    f.cursor_visible = screen::cursor_visible(mem);
    f.bells = video.bells();
    return f;
}

void Renderer::set_terminal_size(int rows, int cols) {
    std::lock_guard<std::recursive_mutex> drawing(drawing_);
    if (!screen_ || rows <= 0 || cols <= 0) return;
    set_term(screen_);
    resize_term(rows, cols);
    clearok(curscr, TRUE);  // the terminal may have moved what it showed: repaint all
    rows_ = rows;
    cols_ = cols;
    frame_valid_ = false;
}

// Both steps are needed: clearok() makes the next refresh repaint the whole terminal, and the
// cleared frame_valid_ keeps render() from returning early when the page has not changed.
void Renderer::invalidate() {
    std::lock_guard<std::recursive_mutex> drawing(drawing_);
    frame_valid_ = false;
    if (!screen_) return;
    set_term(screen_);
    clearok(curscr, TRUE);
}

void Renderer::follow_terminal_size() {
    if (!g_size_changed.exchange(false)) return;
    struct winsize ws {};
    if (ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        (ws.ws_row != rows_ || ws.ws_col != cols_))
        set_terminal_size(ws.ws_row, ws.ws_col);
}

void Renderer::draw_cell(int row, int col, uint8_t ch, uint8_t attr) {
    const wchar_t text[2] = {glyphs_[ch], L'\0'};
    attr_t a = A_NORMAL;
    const int fg = attr & 0x0F, bg = (attr >> 4) & 7;
    if (colours_ == Colours::Eight && (fg & 8)) a |= A_BOLD;
    // Without colours a background other than black becomes reverse and the bright bit bold, so
    // 1Eh shows as both.
    if (colours_ == Colours::None) {
        if (bg != 0) a |= A_REVERSE;
        if (fg & 8) a |= A_BOLD;
    }
    if (attr & 0x80) a |= A_BLINK;
    cchar_t cc;
    setcchar(&cc, text, a, short(colour_pair(attr)), nullptr);
    mvwadd_wch(stdscr, row, col, &cc);
}

void Renderer::draw_notice(int row) {
    wmove(stdscr, row, 0);
    wclrtoeol(stdscr);
    wattr_set(stdscr, A_REVERSE, 0, nullptr);
    mvwaddnstr(stdscr, row, 0, TOO_SMALL_NOTICE, std::min<int>(cols_, int(std::strlen(TOO_SMALL_NOTICE))));
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
}

std::optional<bool> Renderer::render_unless_busy() {
    std::unique_lock<std::recursive_mutex> drawing(drawing_, std::try_to_lock);
    if (!drawing.owns_lock()) return std::nullopt;
    // A terminal that takes no more output (a stalled connection) would
    // block the caller, which may be the executive or the tick: that frame
    // is the terminal thread's.
    if (screen_ && out_fd_ >= 0) {
        pollfd p{out_fd_, POLLOUT, 0};
        if (::poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return std::nullopt;
    }
    return render();
}

bool Renderer::render() {
    std::lock_guard<std::recursive_mutex> drawing(drawing_);
    // A screen update in progress is shown when it is complete.
    if (!screen_ || pc_.machine.screen_update_open()) return false;
    set_term(screen_);
    follow_terminal_size();
    // Read before the snapshot: a write after this moves it again, and the
    // next call looks.
    const uint64_t changes = pc_.machine.mem.video_changes();
    if (frame_valid_ && changes == last_changes_) return false;
    ++frames_compared_;
    const Frame f = snapshot();
    last_changes_ = changes;
    if (frame_valid_ && f == last_) return false;

    const bool full = !frame_valid_;
    const bool too_small = rows_ < screen::ROWS || cols_ < screen::COLUMNS;
    const int shown_rows = too_small ? std::min<int>(screen::ROWS, rows_ - 1) : screen::ROWS;
    const int shown_cols = std::min<int>(screen::COLUMNS, cols_);
    if (full) werase(stdscr);
    for (int row = 0; row < shown_rows; ++row) {
        const size_t row_at = size_t(row * screen::COLUMNS) * 2;
        if (!full && std::memcmp(&f.cells[row_at], &last_.cells[row_at], size_t(shown_cols) * 2) == 0) continue;
        for (int col = 0; col < shown_cols; ++col) {
            const size_t i = size_t(row * screen::COLUMNS + col) * 2;
            if (full || f.cells[i] != last_.cells[i] || f.cells[i + 1] != last_.cells[i + 1])
                draw_cell(row, col, f.cells[i], f.cells[i + 1]);
        }
    }
    if (full && too_small && rows_ > 0) draw_notice(rows_ - 1);
    if (frame_valid_ && f.bells != last_.bells) beep();

    const bool cursor_shown =
        f.text && f.cursor_visible && f.cursor.row < shown_rows && f.cursor.col < shown_cols;
    if (cursor_shown) wmove(stdscr, f.cursor.row, f.cursor.col);
    if (int(cursor_shown) != cursor_state_) {
        curs_set(cursor_shown ? 1 : 0);
        cursor_state_ = cursor_shown;
    }
    wnoutrefresh(stdscr);
    doupdate();
    last_ = f;
    frame_valid_ = true;
    return true;
}

}  // namespace kemo
