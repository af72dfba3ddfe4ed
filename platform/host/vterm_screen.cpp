/*
 * Runs a child's terminal output through libvterm and draws the result into the PC's active text
 * page, as code page 437 characters with CGA attributes. feed() copies the page into a buffer,
 * brings libvterm's cursor in line with the BIOS cursor, lets the callbacks change the buffer and
 * writes it back, under the video lock throughout. That order matters, because the callbacks draw
 * with the page width that load_page() finds. The same libvterm instance also encodes mouse events
 * and betrays its input modes, with its output caught in a string instead of sent on.
 */
#include "platform/host/vterm_screen.h"

#include <vterm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/bios/video.h"
#include "platform/cp437.h"

namespace kemo {

namespace {

// ANSI colour order (black, red, green, yellow, blue, magenta, cyan, white)
// to CGA colour numbers (black, blue, green, cyan, red, magenta, brown, grey).
constexpr uint8_t ANSI_TO_CGA[8] = {0, 4, 2, 6, 1, 5, 3, 7};

struct Rgb {
    uint8_t r, g, b;
};
// Indexed by CGA colour number. Entry 6 is brown, with half the green that a dark yellow would
// have.
constexpr Rgb CGA_PALETTE[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

// The default flags are tested first, because a default colour also carries an ordinary colour
// value, which would otherwise be matched against the palette.
uint8_t cga_colour(const VTermColor& c, uint8_t default_colour) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c)) return default_colour;
    if (VTERM_COLOR_IS_INDEXED(&c)) return cga_colour_of_index(c.indexed.idx);
    return nearest_cga_colour(c.rgb.red, c.rgb.green, c.rgb.blue);
}

}  // namespace

// Builds the attribute byte: foreground in bits 0 to 3, background in bits 4 to 6, blink in bit 7.
// The order of the steps counts: bold comes after the swap for reverse, so it brightens the colour
// the letter ends up with. Grey 7 on black 0, bold and reversed, swaps to 0 on 7, then gets 8
// added, which gives 78h.
uint8_t cga_attribute(const SgrStyle& s) {
    constexpr uint8_t UNDERLINE_COLOUR = 3, ITALIC_COLOUR = 2, DIM_DEFAULT_COLOUR = 8;
    uint8_t f = s.fg & 0x0F;
    // Underline and italic are shown as colours, and only on default-coloured text, so a colour
    // the program chose is kept. Underline wins when both are set.
    if (s.fg_default && s.underline) f = UNDERLINE_COLOUR;
    else if (s.fg_default && s.italic) f = ITALIC_COLOUR;
    // Plain default text turns dark grey; other colours lose their intensity bit, so 12 becomes 4.
    // Bold overrides dim.
    if (s.dim && !s.bold) f = s.fg_default && !s.underline && !s.italic ? DIM_DEFAULT_COLOUR : uint8_t(f & 7);
    uint8_t b = s.bg & 7;
    if (s.reverse) std::swap(f, b);
    if (s.bold) f |= 8;
    // Last, so that neither bold nor reverse can make the text differ from its background again.
    if (s.conceal) f = b & 7;
    return uint8_t(((b & 7) << 4) | (f & 0x0F) | (s.blink ? 0x80 : 0));
}

// With fg_default off the given colour is used as it stands. Red 4 on blue 1 with bold gives 1Ch.
uint8_t cga_attribute(uint8_t fg, uint8_t bg, bool bold, bool reverse, bool blink) {
    SgrStyle s;
    s.fg = fg;
    s.bg = bg;
    s.fg_default = false;
    s.bold = bold;
    s.reverse = reverse;
    s.blink = blink;
    return cga_attribute(s);
}

// Least squared distance over the sixteen palette entries; on a tie the lower number stays. The
// greatest possible distance, 3 * 255 * 255 = 195075, is far below the starting value.
uint8_t nearest_cga_colour(uint8_t r, uint8_t g, uint8_t b) {
    uint8_t best = 0;
    int best_distance = 1 << 30;
    for (uint8_t i = 0; i < 16; ++i) {
        const int dr = r - CGA_PALETTE[i].r, dg = g - CGA_PALETTE[i].g, db = b - CGA_PALETTE[i].b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

// The first 16 indexes keep their intensity bit and change only the colour order: 9, bright red,
// becomes 4 + 8 = 12. Indexes 16 to 231 are a 6 x 6 x 6 cube: 196 gives i = 180, so levels 5, 0, 0
// or (255, 0, 0), whose nearest entry is red 4, not light red 12.
uint8_t cga_colour_of_index(uint8_t index) {
    if (index < 16) return uint8_t(ANSI_TO_CGA[index & 7] | (index & 8));
    if (index < 232) {
        static constexpr uint8_t LEVEL[6] = {0, 95, 135, 175, 215, 255};
        const int i = index - 16;
        return nearest_cga_colour(LEVEL[i / 36], LEVEL[(i / 6) % 6], LEVEL[i % 6]);
    }
    // A ramp of 24 greys from 8 to 238, so the sum fits a byte.
    const uint8_t grey = uint8_t(8 + 10 * (index - 232));
    return nearest_cga_colour(grey, grey, grey);
}

namespace {

// A letter and the combining marks after it as one code page 437 glyph: the
// precomposed letter where the PC has it (e and U+0301 is 82h), else the
// letter alone.
uint8_t composed(const uint32_t* chars, uint8_t base_code) {
    struct Mark {
        uint32_t mark;
        const char* bases;
        const char16_t* letters;  // the composed letter of each base
    };
    // A base and its composed letter stand at the same position in their two strings, so the
    // strings of a row must stay equally long. A letter may be listed though code page 437 lacks
    // it, as with U+00C0; the lookup then falls back to the base.
    static constexpr Mark MARKS[] = {
        {0x0300, "aeiouAEIOU", u"\u00E0\u00E8\u00EC\u00F2\u00F9\u00C0\u00C8\u00CC\u00D2\u00D9"},
        {0x0301, "aeiouyAEIOUY", u"\u00E1\u00E9\u00ED\u00F3\u00FA\u00FD\u00C1\u00C9\u00CD\u00D3\u00DA\u00DD"},
        {0x0302, "aeiouAEIOU", u"\u00E2\u00EA\u00EE\u00F4\u00FB\u00C2\u00CA\u00CE\u00D4\u00DB"},
        {0x0303, "anoANO", u"\u00E3\u00F1\u00F5\u00C3\u00D1\u00D5"},
        {0x0308, "aeiouyAEIOU", u"\u00E4\u00EB\u00EF\u00F6\u00FC\u00FF\u00C4\u00CB\u00CF\u00D6\u00DC"},
        {0x030A, "aA", u"\u00E5\u00C5"},
        {0x0327, "cC", u"\u00E7\u00C7"},
    };
    const uint32_t base = chars[0], mark = chars[1];
    // The caller has found chars[0] and chars[1] nonzero, so chars[2] is still within the
    // zero-terminated list. A base from 80h up keeps the code it already has.
    if (chars[2] != 0 || base >= 0x80) return base_code;  // more than one mark: the letter alone
    for (const Mark& m : MARKS) {
        if (m.mark != mark) continue;
        for (size_t i = 0; m.bases[i]; ++i)
            if (uint32_t(uint8_t(m.bases[i])) == base) return cp437::find(m.letters[i]).value_or(base_code);
    }
    return base_code;
}

}  // namespace

// The functions libvterm calls while it parses; user is the VtermScreen given at registration.
// Cells are changed in the page buffer, while the BIOS cursor, its shape and the bell act on the
// machine at once. Returning 1 reports the event as handled: after scrollrect, for instance,
// libvterm does not repeat the scroll through moverect and erase.
struct VtermScreen::Callbacks {
    static VtermScreen& self(void* user) { return *static_cast<VtermScreen*>(user); }

    static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        VtermScreen& s = self(user);
        const uint32_t u = info->chars[0];
        // Printable ASCII is the same in code page 437 and skips the table; an empty cell, u = 0,
        // becomes a blank.
        uint8_t code = u >= 0x20 && u < 0x7F ? uint8_t(u) : u ? cp437::from_unicode(u) : uint8_t(' ');
        if (u != 0 && info->chars[1] != 0) code = composed(info->chars, code);
        s.write_cell(pos.row, pos.col, code, s.pen_attr_);
        // A double-width character has no PC glyph; its second cell stays blank.
        for (int i = 1; i < info->width; ++i) s.write_cell(pos.row, pos.col + i, ' ', s.pen_attr_);
        return 1;
    }
    static int movecursor(VTermPos pos, VTermPos, int, void* user) {
        self(user).set_bios_cursor(pos.row, pos.col);
        return 1;
    }
    static int scrollrect(VTermRect r, int down, int right, void* user) {
        self(user).scroll_rect(r.start_row, r.end_row, r.start_col, r.end_col, down, right);
        return 1;
    }
    static int moverect(VTermRect dst, VTermRect src, void* user) {
        self(user).move_rect(dst.start_row, dst.start_col, src.start_row, src.start_col,
                             src.end_row - src.start_row, src.end_col - src.start_col);
        return 1;
    }
    static int erase(VTermRect r, int, void* user) {
        self(user).erase_rect(r.start_row, r.end_row, r.start_col, r.end_col);
        return 1;
    }
    static int initpen(void* user) {
        VtermScreen& s = self(user);
        s.pen_ = SgrStyle{};
        s.update_pen();
        return 1;
    }
    // Records the change in pen_ and works out the attributes once, so that putglyph and erase
    // merely store a finished byte.
    static int setpenattr(VTermAttr attr, VTermValue* val, void* user) {
        VtermScreen& s = self(user);
        switch (attr) {
            case VTERM_ATTR_BOLD: s.pen_.bold = val->boolean; break;
            case VTERM_ATTR_REVERSE: s.pen_.reverse = val->boolean; break;
            case VTERM_ATTR_BLINK: s.pen_.blink = val->boolean; break;
            case VTERM_ATTR_UNDERLINE: s.pen_.underline = val->number != 0; break;
            case VTERM_ATTR_ITALIC: s.pen_.italic = val->boolean; break;
            // Dim and concealed come as fonts (csi_guard.h): 1 dim, 2 concealed.
            case VTERM_ATTR_FONT:
                // The font number is read as two bits, so 3 is dim and concealed at once, and 0
                // clears both.
                s.pen_.dim = (val->number & 1) != 0;
                s.pen_.conceal = (val->number & 2) != 0;
                break;
            case VTERM_ATTR_FOREGROUND:
                s.pen_.fg = cga_colour(val->color, 7);
                // Kept beside the colour, since default grey and a chosen grey both give 7 but
                // cga_attribute() treats them differently.
                s.pen_.fg_default = VTERM_COLOR_IS_DEFAULT_FG(&val->color);
                break;
            case VTERM_ATTR_BACKGROUND: s.pen_.bg = cga_colour(val->color, 0); break;
            default: return 1;  // strike-through: the text screen has none
        }
        s.update_pen();
        return 1;
    }
    // Runs before libvterm erases the alternate screen, so switch_alternate() can still save the
    // primary contents.
    static int settermprop(VTermProp prop, VTermValue* val, void* user) {
        VtermScreen& s = self(user);
        if (prop == VTERM_PROP_CURSORVISIBLE) screen::set_cursor_visible(s.pc_.machine.mem, val->boolean);
        if (prop == VTERM_PROP_ALTSCREEN) s.switch_alternate(val->boolean);
        if (prop == VTERM_PROP_MOUSE) s.mouse_ = InputModes::Mouse(std::clamp(val->number, 0, 3));
        if (prop == VTERM_PROP_TITLE && val->string) {
            // Passed on to the user's terminal: no byte of it may end the
            // string or start a sequence there.
            constexpr size_t TITLE_LIMIT = 256;
            s.title_.clear();
            for (const char* c = val->string; *c && s.title_.size() < TITLE_LIMIT; ++c)
                if (uint8_t(*c) >= 0x20 && uint8_t(*c) != 0x7F) s.title_ += *c;
        }
        return 1;
    }
    static int bell(void* user) {
        self(user).pc_.video().teletype(0x07);  // counts the bell, moves nothing
        return 1;
    }
    static int resize(int, int, VTermPos*, void*) { return 1; }
    // Double-width and double-height lines are refused: the PC cannot show them.
    static int setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 0; }
    // While probe() runs, the bytes go to its string and not to the child. Otherwise they are
    // libvterm's answers to queries in the child's output, and reply_ is then called with the
    // video lock held by feed().
    static void output(const char* bytes, size_t len, void* user) {
        VtermScreen& s = self(user);
        if (s.captured_) s.captured_->append(bytes, len);
        else if (s.reply_) s.reply_(bytes, len);
    }
};

namespace {
// libvterm keeps the pointer and not a copy, so this table must outlive each VtermScreen, which
// static storage ensures.
const VTermStateCallbacks STATE_CALLBACKS = {
    .putglyph = VtermScreen::Callbacks::putglyph,
    .movecursor = VtermScreen::Callbacks::movecursor,
    .scrollrect = VtermScreen::Callbacks::scrollrect,
    .moverect = VtermScreen::Callbacks::moverect,
    .erase = VtermScreen::Callbacks::erase,
    .initpen = VtermScreen::Callbacks::initpen,
    .setpenattr = VtermScreen::Callbacks::setpenattr,
    .settermprop = VtermScreen::Callbacks::settermprop,
    .bell = VtermScreen::Callbacks::bell,
    .resize = VtermScreen::Callbacks::resize,
    .setlineinfo = VtermScreen::Callbacks::setlineinfo,
};
}  // namespace

VtermScreen::VtermScreen(Pc& pc, VideoLock& lock, Reply reply)
    : pc_(pc), lock_(lock), reply_(std::move(reply)) {
    vt_ = vterm_new(screen::ROWS, screen::COLUMNS);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, Callbacks::output, this);
    state_ = vterm_obtain_state(vt_);
    // The hard reset erases the terminal; it runs before the callbacks are
    // set, so the screen the child starts on stays as the executive left it.
    vterm_state_reset(state_, 1);
    // From here on, what libvterm parses reaches the PC's screen.
    vterm_state_set_callbacks(state_, &STATE_CALLBACKS, this);
    VideoLockGuard g(lock_);
    screen::set_cursor_visible(pc_.machine.mem, true);
    last_page_ = 0xFF;  // forces the first follow
    load_page();
    // Starts libvterm's cursor where the BIOS cursor stands, so the child's output goes on from
    // there.
    follow_bios_cursor();
    store_page();
}

// The child may have left the cursor hidden, so it is shown again. The lock covers only that write
// to the PC's memory.
VtermScreen::~VtermScreen() {
    {
        VideoLockGuard g(lock_);
        screen::set_cursor_visible(pc_.machine.mem, true);
    }
    vterm_free(vt_);
}

// The page is read afresh for each chunk, because the PC's own programs may have written to it or
// moved the cursor since the last one. The lock is held from load to store, so writers that take
// it cannot change the page in between and have their work overwritten.
void VtermScreen::feed(const char* bytes, size_t len) {
    VideoLockGuard g(lock_);
    load_page();
    follow_bios_cursor();
    const CsiGuard::Chunk safe = csi_guard_.filter(bytes, len);
    vterm_input_write(vt_, safe.bytes, safe.len);
    store_page();
}

// Runs ask with libvterm's output diverted and returns what it wrote. Probes must not be nested:
// the inner one would clear captured_, and the rest of the outer one's output would go to reply_.
std::string VtermScreen::probe(const std::function<void()>& ask) {
    std::string out;
    captured_ = &out;
    ask();
    captured_ = nullptr;
    return out;
}

// libvterm keeps the modes to itself; what it would send for a key tells them.
InputModes VtermScreen::input_modes() {
    InputModes m;
    // Up is sent as ESC O A in application cursor mode and as ESC [ A otherwise.
    m.cursor_keys = probe([&] { vterm_keyboard_key(vt_, VTERM_KEY_UP, VTERM_MOD_NONE); }) == "\x1bOA";
    // The keypad 0 is a plain digit unless application keypad mode turns it into an escape
    // sequence.
    m.keypad = probe([&] { vterm_keyboard_key(vt_, VTERM_KEY_KP_0, VTERM_MOD_NONE); }) != "0";
    // The start marker of a paste is written only while bracketed paste is on, so any output means
    // yes.
    m.paste = !probe([&] { vterm_keyboard_start_paste(vt_); }).empty();
    m.mouse = mouse_;
    return m;
}

// The bytes to send to the child for a mouse event; empty when it asked for no mouse or its
// tracking mode does not report this event.
std::string VtermScreen::mouse_report(const MouseEvent& e) {
    if (mouse_ == InputModes::Mouse::None) return {};
    const auto mod = VTermModifier(e.modifiers & (VTERM_MOD_SHIFT | VTERM_MOD_ALT | VTERM_MOD_CTRL));
    const int row = std::clamp(e.row, 0, screen::ROWS - 1), col = std::clamp(e.col, 0, screen::COLUMNS - 1);
    return probe([&] {
        // The move comes first, because the button report carries the position libvterm holds.
        // With drag or move tracking the move may add a report of its own.
        vterm_mouse_move(vt_, row, col, mod);
        if (!e.motion) vterm_mouse_button(vt_, e.button, e.pressed, mod);
    });
}

void VtermScreen::reset_input_modes() {
    // In turn: normal cursor keys, numeric keypad, mouse tracking off, SGR mouse reports off,
    // bracketed paste off. Feeding them to libvterm changes the modes input_modes() probes, and
    // clears mouse_ through settermprop.
    static constexpr char RESET[] = "\x1b[?1l\x1b>\x1b[?1000l\x1b[?1006l\x1b[?2004l";
    feed(RESET, sizeof RESET - 1);
}

void VtermScreen::load_page() {
    BiosVideo& video = pc_.video();
    page_changed_ = false;
    top_ = 0;
    // Zero columns in a graphics mode makes the drawing functions do nothing. On a 40-column page
    // libvterm still works with 80, and the cells beyond column 39 are dropped.
    page_columns_ = video.text_mode() ? std::min<int>(video.columns(), screen::COLUMNS) : 0;
    if (page_columns_ == 0) return;
    // Kept for store_page(), which writes back to the place the page was read from.
    page_address_ = video.cell(video.active_page(), 0, 0);
    const size_t n = page_bytes();
    // copy_out steps a byte at a time, wrapping at 1 MiB; a text page lies
    // well below that, so one memcpy does.
    if (page_address_.linear() + n <= Memory::SIZE) {
        std::memcpy(page_.data(), pc_.machine.mem.raw() + page_address_.linear(), n);
    } else {
        pc_.machine.mem.copy_out(page_.data(), page_address_, n);
    }
}

void VtermScreen::store_page() {
    const size_t n = page_bytes();
    // The buffer may be turned by scrolls of the whole page, while video memory needs row 0 first.
    unroll();
    if (page_changed_ && n > 0) {
        if (page_address_.linear() + n <= Memory::SIZE) {
            std::memcpy(pc_.machine.mem.raw() + page_address_.linear(), page_.data(), n);
            // The raw copy goes round Memory's write functions, so the change is reported here.
            pc_.machine.mem.note_video_change();
        } else {
            pc_.machine.mem.copy_in(page_address_, page_.data(), n);
        }
    }
    page_changed_ = false;
}

// Puts the rows back in screen order.
void VtermScreen::unroll() {
    if (top_ == 0) return;
    const auto begin = page_.begin();
    // top_ is the buffer row that holds screen row 0. With top_ = 1 on 80 columns, the rotation
    // starts at byte 160 and brings that row to the front.
    std::rotate(begin, begin + top_ * page_columns_ * 2, begin + std::ptrdiff_t(page_bytes()));
    top_ = 0;
}

void VtermScreen::follow_bios_cursor() {
    const uint8_t page = pc_.video().active_page();
    const CursorPos pos = pc_.video().cursor(page);
    // Unchanged since set_bios_cursor() or the last follow means nobody else moved it. Sending a
    // move anyway would cancel the line wrap libvterm holds pending after a character in the last
    // column.
    if (page == last_page_ && pos == last_cursor_) return;
    char move[24];
    // Terminal positions count from 1, so BIOS row 0, column 0 is sent as 1;1.
    const int row = std::min<int>(pos.row, screen::ROWS - 1) + 1;
    const int col = std::min<int>(pos.col, screen::COLUMNS - 1) + 1;
    const int n = std::snprintf(move, sizeof move, "\x1b[%d;%dH", row, col);
    vterm_input_write(vt_, move, size_t(n));
    // A cursor already in place produces no move callback.
    last_page_ = page;
    last_cursor_ = pos;
}

// Cells off the page are dropped here, so callers such as putglyph need not check the width, even
// for the second half of a wide character.
void VtermScreen::write_cell(int row, int col, uint8_t ch, uint8_t attr) {
    if (row < 0 || row >= screen::ROWS || col < 0 || col >= page_columns_) return;
    uint8_t* c = cell(row, col);
    c[0] = ch;
    c[1] = attr;
    page_changed_ = true;
}

// Copies the block as if through a buffer; cells whose source or
// destination lies outside the page are left out.
void VtermScreen::move_rect(int dst_row, int dst_col, int src_row, int src_col, int rows, int cols) {
    // r0 to r1 and c0 to c1 are the offsets within the block at which both source and destination
    // lie on the page. With src_row = -2, dst_row = 0 and 5 rows, offsets 2 to 4 remain.
    const int r0 = std::max({0, -src_row, -dst_row});
    const int r1 = std::min({rows, screen::ROWS - src_row, screen::ROWS - dst_row});
    const int c0 = std::max({0, -src_col, -dst_col});
    const int c1 = std::min({cols, page_columns_ - src_col, page_columns_ - dst_col});
    if (r0 >= r1 || c0 >= c1) return;
    page_changed_ = true;
    const size_t width = size_t(c1 - c0) * 2;
    // Rows in the order that reads each source row before it is overwritten.
    const bool downwards = dst_row > src_row;
    for (int i = 0; i < r1 - r0; ++i) {
        const int r = downwards ? r1 - 1 - i : r0 + i;
        // memmove, since a sideways shift makes source and destination overlap within one row.
        std::memmove(cell(dst_row + r, dst_col + c0), cell(src_row + r, src_col + c0), width);
    }
}

// End row and end column are exclusive. Both ranges are clipped to the page, and an empty rest
// leaves the page unmarked.
void VtermScreen::erase_rect(int start_row, int end_row, int start_col, int end_col) {
    start_row = std::max(start_row, 0);
    end_row = std::min<int>(end_row, screen::ROWS);
    start_col = std::max(start_col, 0);
    end_col = std::min(end_col, page_columns_);
    if (start_row >= end_row || start_col >= end_col) return;
    page_changed_ = true;
    for (int r = start_row; r < end_row; ++r) {
        uint8_t* c = cell(r, start_col);
        for (int n = end_col - start_col; n > 0; --n, c += 2) {
            c[0] = ' ';
            c[1] = erase_attr_;
        }
    }
}

void VtermScreen::scroll_rect(int start_row, int end_row, int start_col, int end_col, int down, int right) {
    const int rows = end_row - start_row, cols = end_col - start_col;
    // A shift as large as the block leaves none of its content. Past this test down is smaller
    // than the number of rows, which the row arithmetic below relies on.
    if (std::abs(down) >= rows || std::abs(right) >= cols) {
        erase_rect(start_row, end_row, start_col, end_col);
        return;
    }
    // down > 0 moves the content up (new lines come in at the bottom),
    // right > 0 moves it left.
    if (start_row == 0 && end_row == screen::ROWS && start_col == 0 && end_col >= page_columns_ && right == 0 &&
        page_columns_ > 0) {
        // Moves no cells. Scrolling up by 1 from top_ = 24 gives (24 + 1 + 25) % 25 = 0; down by 1
        // from 0 gives 24, and the added ROWS keeps the sum from going negative.
        top_ = (top_ + down + screen::ROWS) % screen::ROWS;  // the whole page: turn the rows
        page_changed_ = true;
        // The rows that come in are those that just left at the other edge, still with their old
        // text, so they are blanked.
        if (down > 0) erase_rect(end_row - down, end_row, start_col, end_col);
        else erase_rect(start_row, start_row - down, start_col, end_col);
        return;
    }
    // Moves what survives, then blanks the strips left free. Rows 5 to 19 with down = 2: 13 rows
    // go from row 7 to row 5, and rows 18 and 19 are erased.
    move_rect(start_row + std::max(-down, 0), start_col + std::max(-right, 0),
              start_row + std::max(down, 0), start_col + std::max(right, 0),
              rows - std::abs(down), cols - std::abs(right));
    if (down > 0) erase_rect(end_row - down, end_row, start_col, end_col);
    if (down < 0) erase_rect(start_row, start_row - down, start_col, end_col);
    if (right > 0) erase_rect(start_row, end_row, end_col - right, end_col);
    if (right < 0) erase_rect(start_row, end_row, start_col, start_col - right);
}

void VtermScreen::set_bios_cursor(int row, int col) {
    const CursorPos pos{uint8_t(std::clamp(row, 0, screen::ROWS - 1)),
                        uint8_t(std::clamp(col, 0, screen::COLUMNS - 1))};
    const uint8_t page = pc_.video().active_page();
    pc_.video().set_cursor(page, pos);
    // Remembered so that follow_bios_cursor() does not take this move for one made by the PC's
    // programs.
    last_page_ = page;
    last_cursor_ = pos;
}

void VtermScreen::update_pen() {
    pen_attr_ = cga_attribute(pen_);
    // Erased cells take the background colour only, as terminals do.
    erase_attr_ = cga_attribute(pen_.fg, pen_.bg, false, false, false);
}

void VtermScreen::switch_alternate(bool on) {
    // A repeated switch must do nothing: a second "on" would overwrite the saved primary page with
    // the alternate one.
    if (on == on_alternate_ || page_columns_ == 0) return;
    // The copies below take the buffer as it lies, so both pages must be in screen order.
    unroll();
    const size_t n = page_bytes();
    if (on) std::memcpy(primary_.data(), page_.data(), n);
    else std::memcpy(page_.data(), primary_.data(), n);
    // Only the return changes the buffer; on entry the page is merely saved, and libvterm then
    // erases it through the callback.
    if (!on) page_changed_ = true;
    on_alternate_ = on;
}

}  // namespace kemo
