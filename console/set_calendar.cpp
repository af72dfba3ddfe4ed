#include "console/set_calendar.h"

#include <optional>
#include <string>

#include "base/number_reader.h"
#include "base/calendar.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "schedule/source_reader.h"
#include "supervisor/launcher.h"

namespace kemo {

char TIME2[TIME2_SIZE] = "a\r\nEnter new time: $";

namespace {

constexpr uint8_t DOS_ACCEPTED = 0x00;
constexpr uint8_t LINE_ROOM = 80;
constexpr uint16_t CENTURY_1900 = 1900;

void print(const char* dollar_text) { active_dos().print(dollar_text); }
void put(char c) { active_dos().put_char(uint8_t(c)); }

// The line the user typed, as PARSE_DATA reads it.
struct Line {
    const char* text;
    uint16_t left;
};

Line read_line() {
    GET_DATA();
    return Line{reinterpret_cast<const char*>(CMDTAIL + 2), CMDTAIL[1]};
}

uint16_t parse(Line& line, char stop1, char stop2) {
    const ParsedNumber n = PARSE_DATA(line.text, line.left, stop1, stop2);
    line.text = n.next;
    line.left = n.left;
    return n.value;
}

// Month and day, hours, minutes, seconds and hundredths travel in one byte
// each; a number too large for its byte names no date or time.
bool fits_byte(uint16_t value) { return value <= 0xFF; }

uint16_t byte_pair(uint16_t high, uint16_t low) { return uint16_t((high << 8) | low); }

void show_date() {
    print(DATE1);
    const DosDate date = active_dos().get_date();
    print(std::string(DAY_TAB + (date.weekday % 7) * DAY_NAME_SIZE, DAY_NAME_SIZE).c_str());
    OUT_BINASC(date.month);
    put('-');
    OUT_BINASC(date.day);
    put('-');
    OUT_BINASC(uint8_t(date.year / 100));
    OUT_BINASC(uint8_t(date.year % 100));
}

// The month, day and year of a date answer, or nothing when fewer than
// three numbers were given.
struct DateAnswer {
    uint16_t year, month, day;
};

std::optional<DateAnswer> parse_date(Line line) {
    const uint16_t month = parse(line, '-', '/');
    if (line.left == 0) return std::nullopt;
    const uint16_t day = parse(line, '-', '/');
    if (line.left == 0) return std::nullopt;
    uint16_t year = parse(line, '-', '/');
    if (year <= 99) year = uint16_t(year + CENTURY_1900);
    return DateAnswer{year, month, day};
}

bool set_date(const DateAnswer& d) {
    if (!fits_byte(d.month) || !fits_byte(d.day)) return false;
    const date_guard::Guarded g = BLOCK_CHECK(d.year, byte_pair(d.month, d.day));
    return active_dos().set_date(g.first, g.second, g.check) == DOS_ACCEPTED;
}

// The date question until an empty or accepted answer.
void date_dialogue() {
    for (;;) {
        print(DATE2);
        INP_HANDLE = 0;
        CMDTAIL[0] = LINE_ROOM;
        const Line line = read_line();
        // An end request gives the line up: the date stays.
        if (line.left == 0 || end_requested()) return;
        const std::optional<DateAnswer> date = parse_date(line);
        if (date && set_date(*date)) return;
        print(DATE3);
    }
}

void show_time() {
    print(TIME1);
    const DosTime time = active_dos().get_time();
    uint8_t hour = time.hour;
    TIME2[0] = 'a';
    if (hour >= 12) {
        hour = uint8_t(hour - 12);
        TIME2[0] = 'p';
    }
    if (hour == 0) hour = 12;
    OUT_BINASC(hour);
    put(':');
    OUT_BINASC(time.minute);
    put(':');
    OUT_BINASC(time.second);
    put('.');
    OUT_BINASC(time.hundredths);
    print(TIME2);
}

// Hours, then minutes, seconds and hundredths as far as they are given; the
// parts not given are 0.
bool set_time(Line line) {
    uint16_t part[4] = {0, 0, 0, 0};
    part[0] = parse(line, '.', ':');
    for (int i = 1; i < 4 && line.left != 0; ++i) part[i] = parse(line, '.', ':');
    for (uint16_t p : part)
        if (!fits_byte(p)) return false;
    const date_guard::Guarded g = BLOCK_CHECK(byte_pair(part[0], part[1]), byte_pair(part[2], part[3]));
    return active_dos().set_time(g.first, g.second, g.check) == DOS_ACCEPTED;
}

// The time question until an empty or accepted answer.
void time_dialogue() {
    for (;;) {
        const Line line = read_line();
        if (line.left == 0 || end_requested()) return;
        if (set_time(line)) return;
        print(TIME4);
        print(TIME3);
    }
}

}  // namespace

void OUT_BINASC(uint8_t value) {
    put(char('0' + value / 10));
    put(char('0' + value % 10));
}

date_guard::Guarded BLOCK_CHECK(uint16_t first, uint16_t second) {
    const uint16_t masked_first = date_guard::combine(first);
    const uint16_t masked_second = date_guard::combine(second);
    return date_guard::Guarded{masked_first, masked_second, date_guard::check_byte(masked_first, masked_second)};
}

void SET_CALENDAR() {
    show_date();
    date_dialogue();
    // Once the executive is to end, the time question is not asked; the
    // clock is started again all the same, since the date may have changed.
    if (!end_requested()) {
        show_time();
        time_dialogue();
    }
    NEW_CLK();
}

}  // namespace kemo
