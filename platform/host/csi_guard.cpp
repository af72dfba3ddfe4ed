#include "platform/host/csi_guard.h"

namespace kemo {

namespace {
constexpr uint8_t BEL = 0x07;
constexpr uint8_t ESC = 0x1B;

// ESC ] (OSC), ESC P (DCS), ESC _ (APC), ESC ^ (PM), ESC X (SOS) open a
// string that runs to BEL or ESC \ and draws nothing.
bool opens_string(uint8_t c) { return c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X'; }
}  // namespace

// Where it cannot tell what libvterm does, the guard stays in a sequence or
// string longer than libvterm might: that only drops more separators or
// disarms a repeat that was harmless.
bool CsiGuard::pass(uint8_t& c) {
    // A byte above ASCII anywhere, also inside a sequence libvterm may break
    // off to draw it, may leave libvterm with no character to repeat.
    if (c >= 0x80 && state_ != State::Text) drawn_ = false;
    switch (state_) {
    case State::Text:
        if (c == ESC) {
            state_ = State::Escape;
        } else if (c >= 0x20 && c < 0x7F) {
            // An ASCII character that cuts a UTF-8 sequence short is not
            // counted: what libvterm makes of it is not known here.
            drawn_ = utf8_pending_ == 0;
            utf8_pending_ = 0;
        } else if (c >= 0x80) {
            drawn_ = false;  // only a plain ASCII character is known to be repeatable
            if (c >= 0xC0) utf8_pending_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
            else if (utf8_pending_ > 0) --utf8_pending_;
        }
        return true;
    case State::Escape:
        if (c == '[') {
            state_ = State::Sequence;
            separators_ = 0;
            secondary_ = nonzero_ = false;
        } else if (opens_string(c)) {
            state_ = State::String;
        } else if (c >= 0x30 && c <= 0x7E) {
            state_ = State::Text;  // only a final byte ends an escape
        }
        return true;
    case State::Sequence:
        if (c == ';' || c == ':') return ++separators_ <= MAX_SEPARATORS;
        if (c == ESC) {
            state_ = State::Escape;
        } else if (c == '>') {
            secondary_ = true;
        } else if (c >= '1' && c <= '9') {
            nonzero_ = true;
        } else if (c >= 0x40 && c <= 0x7E) {
            // No sequence but the repeat ends in 'b', whatever its prefix.
            if (c == 'b' && !drawn_) c = 'y';
            if (c == 'c' && secondary_ && (nonzero_ || separators_ > 0)) c = 'y';
            state_ = State::Text;
        }
        return true;
    case State::String:
        if (c == ESC) state_ = State::Escape;
        else if (c == BEL) state_ = State::Text;
        return true;
    }
    return true;
}

// Steps over a run of plain text (outside any sequence and UTF-8 character,
// up to the next ESC or non-ASCII byte), the bulk of most output: it is
// passed on unchanged and only tells whether a character was drawn.
size_t CsiGuard::skip_text(const char* bytes, size_t len) {
    size_t i = 0;
    bool printable = false;
    for (; i < len; ++i) {
        const uint8_t c = uint8_t(bytes[i]);
        if (c == ESC || c >= 0x80) break;
        printable = printable || (c >= 0x20 && c < 0x7F);
    }
    if (printable) drawn_ = true;
    return i;
}

CsiGuard::Chunk CsiGuard::filter(const char* bytes, size_t len) {
    copy_.clear();
    bool copying = false;
    for (size_t i = 0; i < len; ++i) {
        if (state_ == State::Text && utf8_pending_ == 0) {
            const size_t n = skip_text(bytes + i, len - i);
            if (copying) copy_.append(bytes + i, n);
            i += n;
            if (i == len) break;
        }
        uint8_t c = uint8_t(bytes[i]);
        const bool kept = pass(c);
        if (!copying && (!kept || c != uint8_t(bytes[i]))) {
            copy_.assign(bytes, i);  // from here on the chunk differs
            copying = true;
        }
        if (copying && kept) copy_.push_back(char(c));
    }
    if (!copying) return {bytes, len};
    return {copy_.data(), copy_.size()};
}

}  // namespace kemo
