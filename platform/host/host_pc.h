// The PC of the host: the modelled PC on the host backend, with the user's
// terminal as its screen and keyboard, a real timer and the residency query
// between the copies of one user.
//
// - Drives: the home directory is the root of H: (and H: is current at
//   start), C: is the host root "/", more letters come from the settings
//   (host_settings.h). A path that begins with "/" is a host path anyway.
// - The executive's own path is the directory of the kemo binary with
//   KEMO.EXE (so its help file, KEMO.EPD, lies next to the binary); a
//   directory too long for a DOS path gets a drive letter of its own, the
//   highest one free.
// - Screen: nothing is drawn until the executive first waits (halts) or
//   starts a program. Then the renderer takes the terminal (its alternate
//   screen) and the terminal thread reads the keys. Before that, when no
//   terminal can be used, and in headless runs, what the executive writes
//   through DOS goes to the line output as ordinary lines. When the
//   executive ends, the screen is given back first and the closing
//   messages are written as lines after it.
// - Keys go to the newest program's pty while a program holds the console
//   (the executive_holds_console callback says when the executive has it
//   back over a running program, as at the break prompt; the break
//   prompt's own DOS shell is a program of its own), into the BIOS buffer
//   otherwise. The break hotkey raises the keyboard break (1Bh) with a
//   Shift key reading as held.
// - Interrupts: the tick thread and the keyboard break take the interrupt
//   lock (interrupt_lock.h) before their handler runs. After each of them
//   the attention_wanted callback is asked; when it turns true the running
//   programs are brought to their next system call
//   (Machine::request_attention).
// - Residency: the system-services request 02h with a count of 0 takes the
//   user's residency lock or asks the copy that holds it (residency.h); the
//   copy that takes it answers the others from its own interrupt 15h from
//   then on. A copy that can do neither says why and ends with code 1.
// - Losing the terminal (the window closed, the tmux session killed) is an
//   end request, as SIGHUP is; a headless kemo has no terminal to lose.
// - The end: the executive's final terminate request ends the process with
//   its exit code, after the threads have stopped and the terminal has been
//   given back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/control_channel.h"
#include "platform/host/home_claim.h"
#include "platform/host/host_backend.h"
#include "platform/host/run_record.h"
#include "platform/host/interrupt_lock.h"
#include "platform/host/key_decoder.h"
#include "platform/host/line_output.h"
#include "platform/host/residency.h"
#include "platform/host/tick_source.h"
#include "platform/pc.h"

namespace kemo {

class Renderer;
class TerminalIo;
class HostPc;

struct HostPcOptions {
    std::string home;                                  // host directory: the root of H:
    std::vector<std::pair<char, std::string>> drives;  // more letters (C: may be remapped)
    std::string program_dir;                           // where the executive's own file lies
    std::string instance;                              // the residency instance
    uint8_t break_byte = DEFAULT_BREAK_KEY;
    bool headless = false;                             // draw nothing, read no keys
    std::string terminal = "/dev/tty";                 // the terminal of the full screen
    int line_fd = 1;                                   // the line output; -1 drops it
    // Without a terminal to draw on: no line output, kemo's own notices go
    // to standard error (where the log lines and the jobs' output go too).
    bool quiet_without_screen = false;
    std::function<bool()> executive_holds_console;     // empty: programs hold it while they run
    std::function<bool()> attention_wanted;            // empty: never asked
    // The user's terminal is gone (hangup, end of input, EIO): the end a
    // SIGHUP asks for. Empty: Machine::request_end() alone.
    std::function<void(HostPc&)> end_request;
    // For the record and "kemo status": the job being started or run (0:
    // none), and the executive's queues and next releases.
    std::function<uint8_t()> current_job;
    std::function<ExecutiveView(HostPc&)> executive_view;
    std::function<void(int code)> exit;                // empty: std::exit
};

namespace host_detail {
// What must exist before the Pc part of a HostPc is built.
struct HostParts {
    explicit HostParts(const HostPcOptions& options);
    InterruptLock interrupt_lock_store;
    HostBackend host_backend_store;
    PcConfig config_store;
    std::string own_path_store;
};
}  // namespace host_detail

class HostPc : private host_detail::HostParts, public Pc, private InterruptController {
public:
    // The PC becomes the active machine until it is destroyed.
    explicit HostPc(HostPcOptions options);
    ~HostPc();

    HostBackend& host_backend() { return host_backend_store; }
    InterruptLock& interrupt_lock() { return interrupt_lock_store; }
    Dos api() { return Dos(machine); }
    // The executive's own full path, as its environment block holds it.
    const std::string& own_path() const { return own_path_store; }
    bool screen_up() const { return screen_up_.load(); }

    // Makes the executive's program prefix (env, own_path(), the tail),
    // starts the timer and runs entry, the executive. The executive ends
    // through its terminate request, which ends the process.
    [[noreturn]] void run_executive(const std::vector<std::string>& env, const std::string& tail,
                                    const std::function<void()>& entry);

    // Keys into the BIOS buffer, as typed at the keyboard.
    void type_keys(const std::string& text);
    // The break hotkey: interrupt 1Bh with a Shift key held.
    void keyboard_break();

private:
    // InterruptController
    void on_enable() override { interrupt_lock_store.on_enable(); }
    void on_disable() override { interrupt_lock_store.on_disable(); }
    std::optional<bool> enabled_here() const override { return interrupt_lock_store.enabled_here(); }
    void halt() override;
    void wake() override { interrupt_lock_store.wake(); }

    void install_host_services();
    void video_service(FarPtr next, Regs& r);
    void system_service(FarPtr next, Regs& r);
    void keyboard_service(FarPtr next, Regs& r);
    std::optional<ResidencyAnswer> own_residency_answer();

    void take_screen();
    void give_back_screen();
    void pty_opened(int fd);
    void pty_closed(int fd);
    void route_keys();
    void after_interrupt();
    void set_bios_tick_count();
    void start_on_a_second();
    [[noreturn]] void end_executive(int code);
    void stop_threads();

    void take_notes();
    std::string control_request(const std::string& request);
    std::string stop_request(const std::string& request);

    HostPcOptions options_;
    LineOutput line_;
    Residency residency_;
    HomeClaim home_claim_;
    std::unique_ptr<RunRecord> record_;
    ControlChannel control_;
    // Schedule builds noted so far, and the last one's line, for "kemo
    // reload" waiting for its build.
    std::mutex builds_mutex_;
    std::condition_variable builds_changed_;
    uint64_t builds_ = 0;
    std::string last_build_;
    int tty_fd_ = -1;
    std::FILE* tty_out_ = nullptr;
    std::FILE* tty_in_ = nullptr;
    std::unique_ptr<Renderer> renderer_;
    std::unique_ptr<TerminalIo> terminal_io_;
    TickSource ticks_;
    std::atomic<int> ptys_{0};
    std::atomic<int> job_pty_{-1};  // the pty master of the running job
    std::thread::id foreground_;  // the thread that runs the executive
    bool screen_taken_ = false;   // the foreground's
    size_t keys_at_halt_ = 0;     // the foreground's: keys waiting when it last halted
    std::atomic<bool> screen_up_{false};
    std::atomic<bool> attention_was_wanted_{false};
    // The foreground is halted: it looks at the screen when it halts next.
    std::atomic<bool> foreground_halted_{false};
    std::atomic<bool> ended_{false};
    Machine* previous_active_ = nullptr;
};

}  // namespace kemo
