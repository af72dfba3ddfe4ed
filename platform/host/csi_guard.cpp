#include "platform/host/csi_guard.h"

#include <cstdlib>

namespace kemo {

namespace {
constexpr uint8_t BEL = 0x07;
constexpr uint8_t ESC = 0x1B;
constexpr uint8_t SO = 0x0E, SI = 0x0F;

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
    if (c == SO) now_.shifted = true;
    if (c == SI) now_.shifted = false;
    switch (state_) {
    case State::Text:
        if (c == ESC) {
            state_ = State::Escape;
            intermediate_ = 0;
        } else if (c < 0x20 || c == 0x7F) {
            drawn_ = false;  // a control comes between: nothing to repeat, as on a terminal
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
        if (c == '[' && intermediate_ == 0) {
            state_ = State::Sequence;
            separators_ = 0;
            secondary_ = nonzero_ = false;
            body_.clear();
        } else if (opens_string(c) && intermediate_ == 0) {
            state_ = State::String;
        } else if (c >= 0x20 && c <= 0x2F) {
            intermediate_ = c;
        } else if (c >= 0x30 && c <= 0x7E) {
            escape_final(c);
            drawn_ = false;
            state_ = State::Text;  // only a final byte ends an escape
        }
        return true;
    case State::Sequence:
        if (c == ';' || c == ':') {
            if (++separators_ > MAX_SEPARATORS) return false;
            body_ += char(c);
            return true;
        }
        if (c == ESC) {
            state_ = State::Escape;
            intermediate_ = 0;
        } else if (c == '>') {
            secondary_ = true;
        } else if (c >= '1' && c <= '9') {
            nonzero_ = true;
        } else if (c >= 0x40 && c <= 0x7E) {
            c = sequence_final(c);
            drawn_ = false;  // a repeat repeats only the character just drawn
            state_ = State::Text;
        }
        if (c >= 0x20 && c <= 0x3F && body_.size() < 64) body_ += char(c);
        return true;
    case State::String:
        if (c == ESC) {
            state_ = State::Escape;
            intermediate_ = 0;
        }
        if (c == BEL) state_ = State::Text;
        return true;
    }
    return true;
}

void CsiGuard::escape_final(uint8_t c) {
    if (intermediate_ == '(') now_.g0 = char(c);
    if (intermediate_ == ')') now_.g1 = char(c);
    if (intermediate_ != 0) return;
    if (c == '7') saved_ = now_;
    if (c == '8') {
        now_ = saved_;  // libvterm restores the pen, the font with it; the sets are added
        after_ += std::string("\x1b(") + now_.g0 + "\x1b)" + now_.g1 + char(now_.shifted ? SO : SI);
    }
    if (c == 'c') {  // a full reset
        now_ = saved_ = Extras{};
        alternate_ = false;
    }
}

uint8_t CsiGuard::sequence_final(uint8_t c) {
    // No sequence but the repeat ends in 'b', whatever its prefix.
    if (c == 'b' && !drawn_) return 'y';
    if (c == 'c' && secondary_ && (nonzero_ || separators_ > 0)) return 'y';
    if (c == 'm' && (body_.empty() || (body_[0] >= '0' && body_[0] <= ';'))) sgr();
    if ((c == 'h' || c == 'l') && !body_.empty() && body_[0] == '?') dec_mode(c == 'h', c);
    if (c == 'p' && body_ == "!") now_.dim = now_.conceal = false;  // a soft reset
    return c;
}

// Follows an SGR sequence for dim and concealed, which go on as a font.
void CsiGuard::sgr() {
    const Extras before = now_;
    bool font_given = false;
    size_t at = 0;
    int skip = 0;  // parameters of an extended colour still to come
    while (at <= body_.size()) {
        size_t end = body_.find(';', at);
        if (end == std::string::npos) end = body_.size();
        const std::string p = body_.substr(at, end - at);
        at = end + 1;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (p.find(':') != std::string::npos) continue;  // a colour with its parts, 38:2:r:g:b
        const int n = p.empty() ? 0 : std::atoi(p.c_str());
        if (n == 0) now_.dim = now_.conceal = false;
        if (n == 2) now_.dim = true;
        if (n == 22) now_.dim = false;
        if (n == 8) now_.conceal = true;
        if (n == 28) now_.conceal = false;
        if (n >= 10 && n <= 19) font_given = true;
        if (n == 38 || n == 48 || n == 58) {
            const size_t next = at < body_.size() ? body_.find(';', at) : std::string::npos;
            const std::string kind =
                at < body_.size() ? body_.substr(at, next == std::string::npos ? std::string::npos : next - at) : "";
            skip = kind == "5" ? 2 : kind == "2" ? 4 : 1;
        }
        if (end == body_.size()) break;
    }
    if (font_given || now_.dim != before.dim || now_.conceal != before.conceal)
        after_ += "\x1b[" + std::to_string(10 + (now_.dim ? 1 : 0) + (now_.conceal ? 2 : 0)) + "m";
}

void CsiGuard::dec_mode(bool set, uint8_t& final_byte) {
    const std::string modes = body_.substr(1);
    if (modes == "1049" || modes == "1047" || modes == "47") {
        if (set == alternate_) {
            final_byte = 'y';  // already there
            return;
        }
        alternate_ = set;
        if (modes == "47") after_ += set ? "\x1b[?1047h" : "\x1b[?1047l";
    } else if (modes == "3") {
        after_ += "\x1b[r\x1b[H\x1b[2J";
    }
}

// Steps over a run of plain text (outside any sequence and UTF-8 character,
// up to the next ESC, SO, SI or non-ASCII byte), the bulk of most output: it
// is passed on unchanged and only tells whether it ended with a character.
size_t CsiGuard::skip_text(const char* bytes, size_t len) {
    size_t i = 0;
    for (; i < len; ++i) {
        const uint8_t c = uint8_t(bytes[i]);
        if (c == ESC || c >= 0x80 || c == SO || c == SI) break;
    }
    // What is drawn last counts: a control after it leaves nothing to repeat.
    if (i > 0) drawn_ = uint8_t(bytes[i - 1]) >= 0x20 && uint8_t(bytes[i - 1]) < 0x7F;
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
        if (!copying && (!kept || c != uint8_t(bytes[i]) || !after_.empty())) {
            copy_.assign(bytes, i);  // from here on the chunk differs
            copying = true;
        }
        if (copying && kept) copy_.push_back(char(c));
        if (!after_.empty()) {
            copy_ += after_;
            after_.clear();
        }
    }
    if (!copying) return {bytes, len};
    return {copy_.data(), copy_.size()};
}

}  // namespace kemo
