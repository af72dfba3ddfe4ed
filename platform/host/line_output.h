// What the executive writes through the BIOS teletype, as ordinary lines in
// the user's terminal (or wherever standard output goes).
//
// While the full screen is not up (before it is taken, when there is no
// terminal, and in headless runs) every character goes out at once: code
// page 437 as UTF-8, LF as a new line; CR, BS and the bell are dropped, so
// "\r\n" and "\n\r" both end a line. While the screen is up the characters
// only go into video memory, but those written since the last video mode
// set are kept (the last few KiB), so that the closing messages, written
// after the executive has reset the screen, can be shown again as lines
// once the screen has been given back.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace kemo {

class LineOutput {
public:
    static constexpr size_t KEPT_BYTES = 8192;

    // fd: where the lines go; -1 drops them.
    explicit LineOutput(int fd) : fd_(fd) {}

    // A character of the teletype.
    void teletype(uint8_t c);
    // The video mode was set: the screen starts empty.
    void mode_set();
    // From now on characters are kept rather than written (and back).
    void set_screen_up(bool up);
    // Writes the characters kept since the last mode set as lines, and
    // forgets them.
    void write_kept();

    // A line of kemo's own, already UTF-8 (a path in it stays as it is),
    // written at once; only for before the screen is up.
    void host_line(const std::string& utf8);
    // Without a screen, under a service manager: the executive's own
    // screen output (the idle stripe, the blank lines, the closing
    // messages) is dropped, and kemo's own lines go to standard error.
    void drop_teletype() { dropped_ = true; }

    // The UTF-8 text of teletype characters as lines.
    static std::string as_lines(const std::string& cp437);

private:
    void write_text(const std::string& utf8);

    const int fd_;
    std::mutex lock_;
    bool screen_up_ = false;
    bool dropped_ = false;
    std::string kept_;  // code page 437, as written
};

}  // namespace kemo
