// The paged file viewer of the menu (help text and run log).
//
// The file is walked twice the same way: once without writing, to find
// where each page begins, then from a page's beginning for as many screen
// rows as a page holds. A row ends at a line end or when the 80th column
// has been written (the teletype wraps there), so an 80-character line
// takes two rows, the second one empty, as on the screen.
#include "console/main_menu.h"

#include <string>
#include <vector>

#include "base/screen_util.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "schedule/record_file.h"

namespace kemo {

namespace {

constexpr int SCREEN_COLUMNS = 80;
constexpr int TAB_WIDTH = 8;
constexpr uint8_t ESCAPE = 0x1B;
// Second bytes of extended keys (after a 0).
constexpr uint8_t KEY_HOME = 0x47, KEY_UP = 0x48, KEY_PAGE_UP = 0x49, KEY_END = 0x4F;

// Writes bytes through the DOS string output.
void write_text(const uint8_t* bytes, size_t n) {
    std::string text(reinterpret_cast<const char*>(bytes), n);
    text += '$';
    active_dos().print(text);
}

struct Walk {
    bool read_failed = false;
    std::vector<uint32_t> page_starts;  // when asked for: the offset each page begins at
};

// Walks the open file from offset at, up to the end it had when the
// viewer opened it (end). Writes rows when `write`; stops after `rows`
// rows (0: no limit). Records the page starts when `pages`.
Walk walk(uint16_t handle, uint32_t at, uint32_t end, int rows, bool write, bool pages) {
    Dos dos = active_dos();
    Walk w;
    if (!dos.seek(handle, SEEK_FROM_START, int32_t(at))) {
        w.read_failed = true;
        return w;
    }
    int col = 0, row = 0;
    bool drop_next = false;  // the byte after a CR
    bool row_open = false;   // the current row has begun
    uint32_t offset = at;
    while (offset < end && (rows == 0 || row < rows)) {
        const uint32_t left = end - offset;
        const uint16_t block = uint16_t(left < VIEWER_BLOCK ? left : VIEWER_BLOCK);
        const Result<uint16_t> got = dos.read(handle, PNAME, block);
        if (!got) {
            w.read_failed = true;
            return w;
        }
        if (got.value == 0) break;
        const uint16_t n = got.value < block ? got.value : block;
        uint16_t i = 0, piece = 0;  // bytes [piece, i) are yet to be written
        auto flush = [&] {
            if (write && i > piece) write_text(PNAME + piece, size_t(i - piece));
            piece = i;
        };
        auto end_row = [&] {
            ++row;
            col = 0;
            row_open = false;
        };
        for (; i < n && (rows == 0 || row < rows); ++i) {
            if (drop_next) {
                drop_next = false;
                piece = uint16_t(i + 1);
                continue;
            }
            const uint8_t c = PNAME[i];
            if (!row_open) {
                if (pages && row % VIEWER_PAGE_LINES == 0) w.page_starts.push_back(offset + i);
                row_open = true;
            }
            if (c == CR || c == LF) {
                flush();
                if (write) active_dos().print("\r\n$");
                piece = uint16_t(i + 1);
                drop_next = c == CR;
                end_row();
                continue;
            }
            col = c == '\t' ? (col / TAB_WIDTH + 1) * TAB_WIDTH : col + 1;
            if (col >= SCREEN_COLUMNS) {
                ++i;  // this byte ends the row: the teletype wraps after it
                flush();
                --i;
                end_row();
            }
        }
        flush();
        offset += i;
        if (i < n) break;  // the rows asked for are written
    }
    return w;
}

}  // namespace

void SHOW_FILE(const char* path, uint16_t start, bool from_last_page) {
    CLEAR_TEXT();
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.open(path, OPEN_READ);
    if (!file) return;
    FILE_HANDLE = file.value;
    // The file is shown up to the size it has now, even if it grows.
    const Result<uint32_t> size = dos.seek(FILE_HANDLE, SEEK_FROM_END, 0);
    const uint32_t end = size ? size.value : 0;
    const Walk scan = walk(FILE_HANDLE, start, end, 0, false, true);
    std::vector<uint32_t> pages = scan.page_starts;
    if (pages.empty()) pages.push_back(start);  // nothing to show: one empty page, and its key wait
    size_t page = from_last_page ? pages.size() - 1 : 0;
    // An end request stops the viewing at once.
    while (!scan.read_failed && !end_requested()) {
        CLEAR_TEXT();
        const uint32_t page_end = page + 1 < pages.size() ? pages[page + 1] : end;
        if (walk(FILE_HANDLE, pages[page], page_end, VIEWER_PAGE_LINES, true, false).read_failed) break;
        const uint8_t key = dos.read_key();
        if (end_requested()) break;
        const uint8_t extended = key == 0 ? dos.read_key() : 0;
        if (key == 'q' || key == 'Q' || key == ESCAPE) break;
        if (key == 'b' || key == 'B' || extended == KEY_PAGE_UP || extended == KEY_UP) {
            if (page > 0) --page;
        } else if (extended == KEY_HOME) {
            page = 0;
        } else if (extended == KEY_END) {
            page = pages.size() - 1;
        } else if (++page >= pages.size()) {
            break;
        }
    }
    dos.close(FILE_HANDLE);
}

}  // namespace kemo
