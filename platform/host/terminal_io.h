// The user's terminal as the PC's keyboard and screen.
//
// One thread, one poll() loop, does all of it:
//  - reads the user's terminal (put in raw mode by start(), given back by
//    stop()); while a child holds the console (set_keys_to_child) the bytes go
//    to the newest attached child's pty, otherwise they are decoded into the
//    BIOS keyboard buffer and the key_arrived hook wakes the halted
//    processor. The break hotkey is never passed on: in both cases it calls
//    the shift_ctrl_break hook;
//    The keys a child gets are rewritten for the input modes it set
//    (child_input.h); the user's terminal is put in the keypad, paste and
//    mouse modes of the child that holds the console, and out of them
//    while the executive holds it and when the thread stops; the window
//    title the child set is the terminal's too meanwhile (the one before is
//    kept on the terminal's title stack and comes back after);
//  - reads every attached child's pty into that child's VtermScreen, which
//    draws into video memory under the interrupt lock;
//  - paces the renderer: a frame at most every 1/60 s, drawn only when the
//    screen changed. After input, child output or a request it draws as
//    soon as the rate allows and then looks at the full rate; once the
//    screen has stayed the same for half a second it stops looking, and
//    screen_may_have_changed() draws what the executive changes on the
//    thread that changed it, so an idle executive wakes no thread of its
//    own here.
// Losing the terminal (POLLHUP, end of input, a read error) ends its
// reading and is reported once through terminal_lost.
// The hooks run on that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/host/child_input.h"
#include "platform/host/key_decoder.h"
#include "platform/host/renderer.h"
#include "platform/host/video_access.h"
#include "platform/host/vterm_screen.h"
#include "platform/pc.h"

namespace kemo {

struct TerminalIoHooks {
    std::function<void()> shift_ctrl_break;  // the break hotkey was typed
    std::function<void()> key_arrived;       // keys went into the BIOS buffer
    // The user's terminal hung up, reached its end or failed (EIO): called
    // once, and the terminal is read no more.
    std::function<void()> terminal_lost;
    // Bytes a child wrote to its pty (master_fd), as they are read.
    std::function<void(int master_fd, std::string_view bytes)> child_output;
};

struct TerminalIoOptions {
    int input_fd = 0;  // the user's terminal; -1 for none
    uint8_t break_byte = DEFAULT_BREAK_KEY;
    Renderer* renderer = nullptr;  // opened by the caller; nullptr draws nothing
    int frames_per_second = 60;
};

// Calls forward for each run of bytes between hotkeys and hotkey for each
// hotkey byte, in the order they came.
void split_at_hotkey(std::string_view bytes, uint8_t hotkey,
                     const std::function<void(std::string_view)>& forward, const std::function<void()>& on_hotkey);

class TerminalIo {
public:
    TerminalIo(Pc& pc, VideoLock& lock, TerminalIoOptions options, TerminalIoHooks hooks);
    ~TerminalIo();
    TerminalIo(const TerminalIo&) = delete;
    TerminalIo& operator=(const TerminalIo&) = delete;

    // Puts the input terminal (when it is one) into raw mode and starts the
    // thread. Fails when the thread's wake-up channel cannot be made.
    Status start();
    // Stops the thread and gives the terminal its mode back.
    void stop();

    // From now on the child's output on this pty master is drawn, starting
    // at the BIOS cursor. The fd is made non-blocking; it stays the caller's.
    void attach_child(int master_fd);
    // Draws what the pty still holds (output in flight when the child ended
    // included), then leaves the fd alone. Returns when that is done; must
    // not be called while holding the interrupt lock.
    void detach_child(int master_fd);
    // While on, the user's keys go to the newest attached child.
    void set_keys_to_child(bool on);
    // A program on this pty was ended by the executive: the terminal's
    // input modes go back to a new terminal's (see VtermScreen).
    void reset_input_modes(int master_fd);

    // For the threads that draw into video memory without the terminal
    // thread seeing any activity (the executive after an interrupt or before
    // it halts): when the screen differs from what this last saw, the
    // terminal thread draws it at once. A page compare when nothing changed.
    // Nothing while a screen update is open (Machine::begin_screen_update);
    // at_once, when one closes, draws without waiting for the frame rate.
    void screen_may_have_changed(bool at_once = false);

    // Async-signal-safe: the terminal mode saved by start() and the screen
    // reset strings of the renderer, for a fatal signal.
    static void emergency_restore() noexcept;

private:
    struct Child {
        int fd = -1;
        std::unique_ptr<VtermScreen> screen;
        bool hung_up = false;       // the pty gives no more output
        std::string unsent_input;   // keys the child's pty could not take yet
        ChildInput input;
    };
    struct Request {
        enum class Kind : uint8_t { Attach, Detach, ResetModes } kind = Kind::Attach;
        int fd = -1;
        bool done = false;
    };

    void run();
    bool serve_requests();
    void perform(Request& r);
    void on_input(std::string_view bytes);
    void deliver(const std::vector<KeyEvent>& events);
    void read_child(Child& c);
    void drain_child(Child& c);
    void send_to_child(Child& c, std::string_view bytes);
    void forward_keys(Child& c, std::string_view bytes);
    // Puts the user's terminal in the modes of the child holding the console.
    void mirror_input_modes();
    void post(Request& r);
    void wake();
    std::chrono::microseconds frame_period() const;
    bool frame_allowed(std::chrono::steady_clock::time_point now) const;
    void drew_frame(std::chrono::steady_clock::time_point now);
    bool on_io_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

    Pc& pc_;
    VideoLock& lock_;
    const TerminalIoOptions options_;
    const TerminalIoHooks hooks_;
    KeyDecoder decoder_;
    std::atomic<bool> keys_to_child_{false};
    std::vector<Child> children_;  // the I/O thread's, or the caller's while it is not running
    bool input_open_ = true;
    std::chrono::steady_clock::time_point esc_deadline_{};
    bool raw_mode_ = false;
    // The modes the user's terminal was put in (cursor keys are never put:
    // they are rewritten).
    InputModes mirrored_{};
    std::string mirrored_title_;  // empty: the terminal's own title

    int wake_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::mutex requests_lock_;
    std::condition_variable requests_done_;
    std::deque<Request*> requests_;

    // What screen_may_have_changed() saw last, and the video change count
    // it was read at (while the count stays, nothing shown has changed).
    std::mutex seen_lock_;
    Renderer::Frame seen_{};
    bool seen_valid_ = false;
    uint64_t seen_changes_ = 0;
    std::atomic<bool> redraw_wanted_{false};
    // When the last frame was drawn, by any thread (steady clock ticks).
    std::atomic<int64_t> last_frame_{0};
};

}  // namespace kemo
