/*
 * Turns code page 437 text into UTF-8 lines and writes them to fd_. While screen_up_ is set,
 * teletype() keeps its bytes in kept_ instead, and write_kept() puts them out later, unless
 * mode_set() has emptied it first. lock_ guards both and is released before writing, so a slow
 * reader does not hold up threads that need it.
 */
#include "platform/host/line_output.h"

#include <errno.h>
#include <unistd.h>

#include "platform/cp437.h"

namespace kemo {

namespace {

// Three bytes reach up to FFFFh, which covers code page 437. U+2588 gives E2h 96h 88h.
void append_utf8(std::string& out, char32_t u) {
    if (u < 0x80) {
        out.push_back(char(u));
    } else if (u < 0x800) {
        out.push_back(char(0xC0 | (u >> 6)));
        out.push_back(char(0x80 | (u & 0x3F)));
    } else {
        out.push_back(char(0xE0 | (u >> 12)));
        out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
        out.push_back(char(0x80 | (u & 0x3F)));
    }
}

}  // namespace

std::string LineOutput::as_lines(const std::string& text) {
    std::string out;
    for (char ch : text) {
        const uint8_t c = uint8_t(ch);
        if (c == '\n') out.push_back('\n');
        else if (c == '\t') out.push_back('\t');
        else if (c >= 0x20) append_utf8(out, cp437::to_unicode(c));
        // CR, BS, the bell and the other controls move the cursor or ring:
        // nothing to show on a line.
    }
    return out;
}

void LineOutput::host_line(const std::string& utf8) {
    if (!dropped_) return write_text(utf8 + "\n");
    const std::string l = utf8 + "\n";
    [[maybe_unused]] const ssize_t n = ::write(2, l.data(), l.size());
}

void LineOutput::teletype(uint8_t c) {
    if (dropped_) return;
    std::string now;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (screen_up_) {
            // When full, the older half goes at once, so the newest output is what stays.
            if (kept_.size() >= KEPT_BYTES) kept_.erase(0, KEPT_BYTES / 2);
            kept_.push_back(char(c));
            return;
        }
        now = as_lines(std::string(1, char(c)));
    }
    write_text(now);
}

void LineOutput::mode_set() {
    std::lock_guard<std::mutex> g(lock_);
    kept_.clear();
}

void LineOutput::set_screen_up(bool up) {
    std::lock_guard<std::mutex> g(lock_);
    screen_up_ = up;
}

void LineOutput::write_kept() {
    std::string text;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Taken and cleared under one lock, so a byte kept by another thread meanwhile is neither
        // lost nor written twice.
        text = as_lines(kept_);
        kept_.clear();
    }
    write_text(text);
}

void LineOutput::write_text(const std::string& utf8) {
    if (fd_ < 0) return;
    size_t put = 0;
    // write() may take only part of the text; put counts what has gone, and the next round goes on
    // from there.
    while (put < utf8.size()) {
        const ssize_t n = ::write(fd_, utf8.data() + put, utf8.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads any more: the lines are lost
        put += size_t(n);
    }
}

}  // namespace kemo
