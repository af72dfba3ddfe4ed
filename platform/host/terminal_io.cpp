#include "platform/host/terminal_io.h"

#include <sys/prctl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/bios/keyboard.h"

namespace kemo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t READ_CHUNK = 16384;
constexpr size_t MAX_UNSENT_INPUT = 65536;
// A child's last output may still be on its way through the pty when the
// child has ended: detach waits for this long a quiet pty, and no longer
// than DRAIN_LIMIT in all (a resident process may keep writing).
constexpr int DRAIN_QUIET_MS = 20;
constexpr auto DRAIN_LIMIT = std::chrono::milliseconds(250);

// The terminal mode start() found, for stop() and for a fatal signal.
struct termios g_saved_termios {};
int g_termios_fd = -1;
std::atomic<bool> g_termios_armed{false};

void make_raw(struct termios& t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    // Output processing stays as it is: the renderer's output relies on it.
}

// The control strings that take the user's terminal from one set of modes
// to another. Mouse reports always come in the SGR form.
std::string mode_change(const InputModes& from, const InputModes& to) {
    std::string out;
    if (from.keypad != to.keypad) out += to.keypad ? "\x1b=" : "\x1b>";
    if (from.paste != to.paste) out += to.paste ? "\x1b[?2004h" : "\x1b[?2004l";
    if (from.mouse != to.mouse) {
        static constexpr const char* TRACKING[] = {"", "1000", "1002", "1003"};
        if (from.mouse != InputModes::Mouse::None)
            out += std::string("\x1b[?") + TRACKING[int(from.mouse)] + "l";
        if (to.mouse != InputModes::Mouse::None)
            out += std::string("\x1b[?") + TRACKING[int(to.mouse)] + "h\x1b[?1006h";
        else
            out += "\x1b[?1006l";
    }
    return out;
}

// The control strings that change the window title from one program's to
// another's; empty stands for the terminal's own, which the first change
// pushes on the terminal's title stack and the last one takes back.
std::string title_change(const std::string& from, const std::string& to) {
    if (from == to) return {};
    std::string out;
    if (from.empty()) out += "\x1b[22;2t";
    if (to.empty()) return out + "\x1b[23;2t";
    return out + "\x1b]2;" + to + "\x07";
}

}  // namespace

void split_at_hotkey(std::string_view bytes, uint8_t hotkey, const std::function<void(std::string_view)>& forward,
                     const std::function<void()>& on_hotkey) {
    while (!bytes.empty()) {
        const size_t at = bytes.find(char(hotkey));
        if (at != 0) forward(bytes.substr(0, at));
        if (at == std::string_view::npos) return;
        on_hotkey();
        bytes.remove_prefix(at + 1);
    }
}

TerminalIo::TerminalIo(Pc& pc, VideoLock& lock, TerminalIoOptions options, TerminalIoHooks hooks)
    : pc_(pc), lock_(lock), options_(options), hooks_(std::move(hooks)), decoder_(options.break_byte) {}

TerminalIo::~TerminalIo() {
    stop();
    children_.clear();
}

Status TerminalIo::start() {
    if (thread_.joinable()) return Status::success();
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return Status::failure(DOS_GENERAL_FAILURE);
    const int in = options_.input_fd;
    struct termios t {};
    if (in >= 0 && isatty(in) && tcgetattr(in, &t) == 0) {
        g_saved_termios = t;
        g_termios_fd = in;
        g_termios_armed.store(true);
        make_raw(t);
        tcsetattr(in, TCSANOW, &t);
        raw_mode_ = true;
    }
    stopping_.store(false);
    {
        std::lock_guard<std::mutex> g(requests_lock_);
        running_.store(true);
    }
    thread_ = std::thread([this] { run(); });
    return Status::success();
}

void TerminalIo::stop() {
    if (thread_.joinable()) {
        stopping_.store(true);
        wake();
        thread_.join();
    }
    std::deque<Request*> left;
    {
        std::lock_guard<std::mutex> g(requests_lock_);
        running_.store(false);
        left.swap(requests_);
    }
    for (Request* r : left) perform(*r);
    // The user's terminal leaves the modes a program asked for.
    if (options_.renderer && (!(mirrored_ == InputModes{}) || !mirrored_title_.empty()))
        options_.renderer->write_modes(mode_change(mirrored_, {}) + title_change(mirrored_title_, {}));
    mirrored_ = InputModes{};
    mirrored_title_.clear();
    if (!left.empty()) {
        std::lock_guard<std::mutex> g(requests_lock_);
        for (Request* r : left) r->done = true;
        requests_done_.notify_all();
    }
    if (raw_mode_) {
        g_termios_armed.store(false);
        tcsetattr(g_termios_fd, TCSANOW, &g_saved_termios);
        raw_mode_ = false;
    }
    if (wake_fd_ >= 0) {
        close(wake_fd_);
        wake_fd_ = -1;
    }
}

void TerminalIo::emergency_restore() noexcept {
    Renderer::emergency_restore();
    if (g_termios_armed.load()) tcsetattr(g_termios_fd, TCSANOW, &g_saved_termios);
}

void TerminalIo::wake() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0 && write(wake_fd_, &one, sizeof one) < 0) {
        // the counter is already non-zero: the thread wakes anyway
    }
}

void TerminalIo::attach_child(int master_fd) {
    Request r{Request::Kind::Attach, master_fd, false};
    post(r);
}

void TerminalIo::detach_child(int master_fd) {
    Request r{Request::Kind::Detach, master_fd, false};
    post(r);
}

void TerminalIo::reset_input_modes(int master_fd) {
    Request r{Request::Kind::ResetModes, master_fd, false};
    post(r);
}

void TerminalIo::set_keys_to_child(bool on) {
    // The terminal thread mirrors the modes of whoever holds the console.
    if (keys_to_child_.exchange(on) != on && running_.load()) wake();
}

void TerminalIo::post(Request& r) {
    if (on_io_thread()) {
        perform(r);
        return;
    }
    std::unique_lock<std::mutex> lk(requests_lock_);
    if (!running_.load()) {
        lk.unlock();
        perform(r);
        return;
    }
    requests_.push_back(&r);
    lk.unlock();
    wake();
    lk.lock();
    requests_done_.wait(lk, [&] { return r.done; });
}

bool TerminalIo::serve_requests() {
    std::deque<Request*> batch;
    {
        std::lock_guard<std::mutex> g(requests_lock_);
        batch.swap(requests_);
    }
    if (batch.empty()) return false;
    for (Request* r : batch) perform(*r);
    std::lock_guard<std::mutex> g(requests_lock_);
    for (Request* r : batch) r->done = true;
    requests_done_.notify_all();
    return true;
}

std::chrono::microseconds TerminalIo::frame_period() const {
    // Rounded up, so the frames drawn never exceed the rate asked for.
    const int fps = std::max(1, options_.frames_per_second);
    return std::chrono::microseconds((1'000'000 + fps - 1) / fps);
}

bool TerminalIo::frame_allowed(Clock::time_point now) const {
    return now.time_since_epoch().count() - last_frame_.load() >=
           std::chrono::duration_cast<Clock::duration>(frame_period()).count();
}

void TerminalIo::drew_frame(Clock::time_point now) { last_frame_.store(now.time_since_epoch().count()); }

void TerminalIo::screen_may_have_changed(bool at_once) {
    if (!options_.renderer || !running_.load() || pc_.machine.screen_update_open()) return;
    // The count is read before the snapshot (a write after it moves it
    // again), and the snapshot taken outside seen_lock_, which is never held
    // while waiting for the video lock.
    const uint64_t changes = pc_.machine.mem.video_changes();
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        if (seen_valid_ && changes == seen_changes_) return;
    }
    const Renderer::Frame now = options_.renderer->snapshot();
    {
        std::lock_guard<std::mutex> g(seen_lock_);
        const bool same = seen_valid_ && now == seen_;
        seen_ = now;
        seen_valid_ = true;
        seen_changes_ = changes;
        if (same) return;
    }
    if (on_io_thread()) {
        redraw_wanted_.store(true);
        return;
    }
    // Drawn at once, on this thread, when the rate allows and nobody else
    // is drawing: the terminal thread need not wake for it.
    const Clock::time_point at = Clock::now();
    if (at_once || frame_allowed(at)) {
        if (const std::optional<bool> drew = options_.renderer->render_unless_busy()) {
            if (*drew) drew_frame(at);
            return;
        }
    }
    redraw_wanted_.store(true);
    std::lock_guard<std::mutex> g(requests_lock_);  // stop() closes the channel once it is not running
    if (running_.load()) wake();
}

void TerminalIo::perform(Request& r) {
    const auto it = std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.fd == r.fd; });
    if (r.kind == Request::Kind::ResetModes) {
        if (it != children_.end()) it->screen->reset_input_modes();
    } else if (r.kind == Request::Kind::Attach) {
        if (it != children_.end() || r.fd < 0) return;
        const int flags = fcntl(r.fd, F_GETFL);
        if (flags >= 0) fcntl(r.fd, F_SETFL, flags | O_NONBLOCK);
        Child c;
        c.fd = r.fd;
        c.screen = std::make_unique<VtermScreen>(pc_, lock_, [fd = r.fd](const char* bytes, size_t len) {
            // Answers to the child's queries; a full pty drops them.
            if (write(fd, bytes, len) < 0) {
            }
        });
        children_.push_back(std::move(c));
    } else if (it != children_.end()) {
        drain_child(*it);
        children_.erase(it);
    }
}

void TerminalIo::drain_child(Child& c) {
    const auto limit = Clock::now() + DRAIN_LIMIT;
    while (!c.hung_up && Clock::now() < limit) {
        struct pollfd p {c.fd, POLLIN, 0};
        if (poll(&p, 1, DRAIN_QUIET_MS) <= 0) return;
        read_child(c);
    }
}

void TerminalIo::read_child(Child& c) {
    char buf[READ_CHUNK];
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
        if (hooks_.child_output) hooks_.child_output(c.fd, std::string_view(buf, size_t(n)));
        c.screen->feed(buf, size_t(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        c.hung_up = true;  // EIO: every holder of the pty's other side has closed it
    }
}

void TerminalIo::send_to_child(Child& c, std::string_view bytes) {
    if (c.unsent_input.empty()) {
        const ssize_t n = write(c.fd, bytes.data(), bytes.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the pty is gone
        bytes.remove_prefix(n > 0 ? size_t(n) : 0);
    }
    const size_t room = MAX_UNSENT_INPUT - std::min(MAX_UNSENT_INPUT, c.unsent_input.size());
    c.unsent_input.append(bytes.substr(0, room));
}

void TerminalIo::forward_keys(Child& c, std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    VtermScreen& screen = *c.screen;
    c.input.rewrite(bytes, screen.input_modes(), [&](const MouseEvent& e) { return screen.mouse_report(e); }, out);
    if (!out.empty()) send_to_child(c, out);
}


void TerminalIo::mirror_input_modes() {
    InputModes want;
    std::string title;
    if (keys_to_child_.load() && !children_.empty()) {
        want = children_.back().screen->input_modes();
        title = children_.back().screen->title();
    }
    want.cursor_keys = false;
    if (want == mirrored_ && title == mirrored_title_) return;
    if (options_.renderer)
        options_.renderer->write_modes(mode_change(mirrored_, want) + title_change(mirrored_title_, title));
    mirrored_ = want;
    mirrored_title_ = title;
}

void TerminalIo::on_input(std::string_view bytes) {
    const bool to_child = keys_to_child_.load() && !children_.empty();
    if (!to_child) {
        std::vector<KeyEvent> events;
        decoder_.feed(bytes, events);
        deliver(events);
        if (decoder_.pending()) esc_deadline_ = Clock::now() + std::chrono::milliseconds(ESC_TIMEOUT_MS);
        return;
    }
    if (decoder_.pending()) {
        std::vector<KeyEvent> events;
        decoder_.timeout(events);
        deliver(events);
    }
    const int target = children_.back().fd;
    split_at_hotkey(
        bytes, options_.break_byte,
        [&](std::string_view run) {
            // Looked up each time: the break hook may have detached the child.
            for (Child& c : children_)
                if (c.fd == target) forward_keys(c, run);
        },
        [&] {
            if (hooks_.shift_ctrl_break) hooks_.shift_ctrl_break();
        });
}

void TerminalIo::deliver(const std::vector<KeyEvent>& events) {
    bool keys = false;
    for (const KeyEvent& e : events) {
        if (e.kind == KeyEventKind::Key) {
            pc_.keyboard().push(e.word);
            keys = true;
            continue;
        }
        if (keys && hooks_.key_arrived) hooks_.key_arrived();
        keys = false;
        if (hooks_.shift_ctrl_break) hooks_.shift_ctrl_break();
    }
    if (keys && hooks_.key_arrived) hooks_.key_arrived();
}

// While the screen stays the same the terminal thread stops looking at it:
// changes the executive makes (the activity indicator, a clock) are drawn
// when screen_may_have_changed() reports them. Input, child output and
// requests bring the full rate back at once, with a frame as soon as the
// rate allows.
constexpr int UNCHANGED_FRAMES_BEFORE_IDLE = 30;

void TerminalIo::run() {
    ::prctl(PR_SET_NAME, "kemo-term", 0UL, 0UL, 0UL);
    const auto period = frame_period();
    auto next_frame = Clock::now();
    bool slow = false;
    int unchanged_frames = 0;
    std::vector<struct pollfd> fds;
    while (!stopping_.load()) {
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        const bool input = options_.input_fd >= 0 && input_open_;
        if (input) fds.push_back({options_.input_fd, POLLIN, 0});
        const size_t first_child = fds.size();
        for (const Child& c : children_)
            fds.push_back({c.hung_up ? -1 : c.fd, short(POLLIN | (c.unsent_input.empty() ? 0 : POLLOUT)), 0});

        std::optional<Clock::time_point> until;
        if (options_.renderer && !slow) until = next_frame;
        if (decoder_.pending()) until = until ? std::min(*until, esc_deadline_) : esc_deadline_;
        int timeout_ms = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
            timeout_ms = int(std::max<int64_t>(0, left));
        }
        if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
        // The wake-up channel is no activity in itself: it also carries the
        // reports of screen_may_have_changed(). Requests count (below).
        bool activity = false;
        for (size_t i = 1; i < fds.size(); ++i) activity = activity || fds[i].revents != 0;

        if (input && fds[1].revents) {
            char buf[4096];
            const ssize_t n = read(options_.input_fd, buf, sizeof buf);
            if (n > 0) {
                on_input(std::string_view(buf, size_t(n)));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // Hung up (the window closed): a raw terminal reads 0 or
                // fails with EIO. Nobody can type any more.
                input_open_ = false;
                if (hooks_.terminal_lost) hooks_.terminal_lost();
            }
        }
        // The break hook may have changed the children: only those still
        // at their place are served from this poll.
        for (size_t i = first_child; i < fds.size() && i - first_child < children_.size(); ++i) {
            Child& c = children_[i - first_child];
            if (c.fd != fds[i].fd) continue;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) read_child(c);
            if ((fds[i].revents & POLLOUT) && !c.unsent_input.empty()) {
                const std::string unsent = std::move(c.unsent_input);
                c.unsent_input.clear();
                send_to_child(c, unsent);
            }
        }
        const auto now = Clock::now();
        if (decoder_.pending() && now >= esc_deadline_) {
            std::vector<KeyEvent> events;
            decoder_.timeout(events);
            deliver(events);
        }
        if (fds[0].revents) {
            uint64_t count;
            if (read(wake_fd_, &count, sizeof count) < 0) {
                // nothing was pending
            }
            if (serve_requests()) activity = true;
        }
        mirror_input_modes();
        // A change reported by another thread that it could not draw.
        if (redraw_wanted_.exchange(false)) activity = true;
        if (!options_.renderer) continue;
        const Clock::time_point allowed = Clock::time_point(Clock::duration(last_frame_.load())) + period;
        if (activity) {
            // The next frame as soon as the rate allows.
            unchanged_frames = 0;
            slow = false;
            next_frame = std::min(next_frame, std::max(now, allowed));
        }
        if (!slow && now >= next_frame) {
            if (now < allowed) {
                next_frame = allowed;  // another thread drew a frame meanwhile
            } else {
                if (options_.renderer->render()) {
                    drew_frame(now);
                    unchanged_frames = 0;
                } else {
                    ++unchanged_frames;
                }
                next_frame += period;
                if (next_frame < now) next_frame = now + period;
            }
        }
        slow = unchanged_frames >= UNCHANGED_FRAMES_BEFORE_IDLE;
    }
}

}  // namespace kemo
