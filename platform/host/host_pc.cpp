#include "platform/host/host_pc.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/bios/keyboard.h"
#include "platform/dos/clock.h"
#include "platform/dos/kernel.h"
#include "platform/host/renderer.h"
#include "platform/host/terminal_io.h"
#include "platform/layout.h"

namespace kemo {

namespace {

constexpr char HOME_DRIVE = 'H';
constexpr char ROOT_DRIVE = 'C';
constexpr char OWN_FILE[] = "KEMO.EXE";
constexpr size_t OWN_PATH_LIMIT = 66;  // the executive copies its own path with its NUL into 67 bytes

constexpr uint8_t VIDEO_VECTOR = 0x10;
constexpr uint8_t SYSTEM_VECTOR = 0x15;
constexpr uint8_t KEYBOARD_VECTOR = 0x16;
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr uint8_t DOS_VECTOR = 0x21;
constexpr uint8_t TELETYPE = 0x0E;
constexpr uint8_t SET_MODE = 0x00;
constexpr uint8_t RESIDENCY_QUERY = 0x02;
constexpr uint8_t SHIFT_FLAGS = 0x02;
constexpr uint8_t ENHANCED_SHIFT_FLAGS = 0x12;

constexpr int64_t MICROS_PER_SECOND = 1'000'000;
constexpr int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;
constexpr int64_t SECOND_START_SLACK_US = 20'000;
constexpr uint32_t BIOS_TICKS_PER_DAY = 0x1800B0;

// The thread that delivers a break from the hotkey sees a Shift key held;
// the thread that answers another copy's residency question must not ask
// the other copies itself.
thread_local bool t_break_shift = false;
thread_local bool t_answering_residency = false;

bool letter_taken(const PcConfig& c, char letter) {
    for (const auto& [l, root] : c.drives)
        if (l == letter) return true;
    return false;
}

}  // namespace

namespace host_detail {

HostParts::HostParts(const HostPcOptions& options) {
    config_store.drives.emplace_back(HOME_DRIVE, options.home);
    bool root_mapped = false;
    for (const auto& [letter, root] : options.drives) root_mapped = root_mapped || letter == ROOT_DRIVE;
    if (!root_mapped) config_store.drives.emplace_back(ROOT_DRIVE, "/");
    for (const auto& d : options.drives)
        if (d.first != HOME_DRIVE) config_store.drives.push_back(d);

    const std::string dir = options.program_dir.empty() ? std::string("/") : options.program_dir;
    own_path_store = (dir == "/" ? std::string() : dir) + "/" + OWN_FILE;
    if (own_path_store.size() > OWN_PATH_LIMIT) {
        for (char letter = 'Z'; letter > 'C'; --letter) {
            if (letter_taken(config_store, letter)) continue;
            config_store.drives.emplace_back(letter, dir);
            own_path_store = std::string(1, letter) + ":\\" + OWN_FILE;
            break;
        }
    }
}

}  // namespace host_detail

HostPc::HostPc(HostPcOptions options)
    : HostParts(options),
      Pc(host_backend_store, config_store),
      options_(std::move(options)),
      line_(options_.line_fd),
      residency_(options_.instance),
      ticks_([this] {
          interrupt_lock_store.interrupt([this] { timer_interrupt(); });
          after_interrupt();
      }) {
    machine.set_controller(this);
    previous_active_ = active_machine();
    set_active_machine(&machine);

    HostBackend::PtyHooks hooks;
    hooks.opened = [this](int fd) { pty_opened(fd); };
    hooks.closed = [this](int fd) { pty_closed(fd); };
    hooks.waiting = [this] { ticks_.give_back(); };
    hooks.modes_reset = [this](int fd) { terminal_io_->reset_input_modes(fd); };
    host_backend_store.set_pty_hooks(std::move(hooks));
    host_backend_store.set_executive_end([this](uint8_t code) { end_executive(code); });
    if (options_.attention_wanted) host_backend_store.set_attention_check(options_.attention_wanted);
    host_backend_store.attach(*this);
    install_host_services();

    TerminalIoOptions io;
    io.input_fd = -1;
    io.break_byte = options_.break_byte;
    if (!options_.headless) {
        tty_fd_ = ::open(options_.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty_fd_ >= 0 && ::isatty(tty_fd_)) {
            // Descriptors of kemo's own: no program inherits them.
            tty_out_ = ::fdopen(::fcntl(tty_fd_, F_DUPFD_CLOEXEC, 0), "w");
            tty_in_ = ::fdopen(::fcntl(tty_fd_, F_DUPFD_CLOEXEC, 0), "r");
        }
        if (tty_out_ && tty_in_) {
            renderer_ = std::make_unique<Renderer>(*this, interrupt_lock_store);
            io.input_fd = tty_fd_;
            io.renderer = renderer_.get();
        }
    }
    TerminalIoHooks io_hooks;
    io_hooks.shift_ctrl_break = [this] { keyboard_break(); };
    io_hooks.key_arrived = [this] { interrupt_lock_store.wake(); };
    io_hooks.terminal_lost = [this] {
        if (options_.end_request) options_.end_request(*this);
        else machine.request_end();
    };
    io_hooks.child_output = [this](int fd, std::string_view bytes) {
        if (fd == job_pty_.load() && record_) record_->job_output(bytes);
    };
    terminal_io_ = std::make_unique<TerminalIo>(*this, interrupt_lock_store, io, std::move(io_hooks));
    machine.set_screen_update_hook([this] {
        if (terminal_io_) terminal_io_->screen_may_have_changed(true);
    });
    take_notes();
}

// The run log and what "kemo status" tells, from the executive's notes, the
// DOS clock and the backend's jobs.
void HostPc::take_notes() {
    auto stamp = [this](int64_t seconds) {
        const CivilTime c = civil_from_micros(micros_from_civil(dos().clock.now()) + seconds * 1'000'000);
        char text[32];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", unsigned(c.year), unsigned(c.month),
                      unsigned(c.day), unsigned(c.hour), unsigned(c.minute), unsigned(c.second));
        return std::string(text);
    };
    // Without a screen of its own (headless) kemo also tells standard error,
    // where a service manager's journal reads it.
    record_ = std::make_unique<RunRecord>(options_.home, stamp, renderer_ == nullptr);
    host_backend_store.set_run_record(record_.get(), options_.current_job);
    machine.set_note_hook([this](const Machine::Note& n) {
        using Kind = Machine::Note::Kind;
        switch (n.kind) {
            case Kind::ScheduleLoaded:
            case Kind::ScheduleNotLoaded: {
                const bool first = record_->schedule_built(n.kind == Kind::ScheduleLoaded, n.value, n.text);
                // Every line the build skipped and every record it did not
                // schedule, in the log; at the start also told on standard
                // error before the screen is taken.
                for (const std::string& l : n.lines) record_->line(l);
                if (first && !n.lines.empty() && renderer_ != nullptr)
                    std::fprintf(stderr, "kemo: the schedule build skipped %zu job line(s) or record(s); see KEMO.LOG\n",
                                 n.lines.size());
                std::lock_guard<std::mutex> lock(builds_mutex_);
                ++builds_;
                last_build_ = n.kind == Kind::ScheduleLoaded
                                  ? RunRecord::reload_text(n.value, n.text)
                                  : "schedule not loaded: " +
                                        (n.text.empty() ? std::string("neither KEMO.IUS nor KEMO.RTS can be used") : n.text);
                for (const std::string& l : n.lines) last_build_ += "\n" + l;
                builds_changed_.notify_all();
                break;
            }
            case Kind::ReloadRefused: {
                record_->line("reload refused: KEMO.IUS has " + std::to_string(n.value) +
                              " job line(s) that would be skipped; the schedule stays as it is");
                for (const std::string& l : n.lines) record_->line(l);
                std::lock_guard<std::mutex> lock(builds_mutex_);
                ++builds_;
                last_build_ = "reload refused: KEMO.IUS has " + std::to_string(n.value) +
                              " job line(s) that would be skipped; the schedule and KEMO.IUS stay as they are "
                              "(kemo reload --force builds it all the same)";
                for (const std::string& l : n.lines) last_build_ += "\n" + l;
                builds_changed_.notify_all();
                break;
            }
            case Kind::ClockFollowed: {
                char text[80];
                std::snprintf(text, sizeof text, "clock changed by %+lld s (local time), schedule rebuilt",
                              static_cast<long long>(n.value));
                record_->line(text);
                break;
            }
            case Kind::JobNotStarted:
                record_->job_not_started(n.job, uint16_t(n.value), dos().process.last_exec_path());
                break;
            case Kind::NothingToReload: {
                // Nothing was built and nothing changed: the answer only.
                std::lock_guard<std::mutex> lock(builds_mutex_);
                ++builds_;
                last_build_ = "nothing to reload: no KEMO.IUS waits in the home directory; the schedule stays as "
                              "it is (kemo reload --force builds it again from KEMO.RTS)";
                builds_changed_.notify_all();
                break;
            }
        }
    });
    dos().clock.on_offset_change([this](LocalMicros change) {
        const long long seconds = (change >= 0 ? change + 500'000 : change - 500'000) / 1'000'000;
        if (seconds == 0) return;
        char text[64];
        std::snprintf(text, sizeof text, "clock offset changed by %+lld s", seconds);
        record_->line(text);
    });
}

std::string HostPc::control_request(const std::string& request) {
    if (request == "status" || request == "status --json") {
        // Ticks a halted executive let wait are due by now: the figures
        // tell the state as of this instant.
        ticks_.deliver_due();
        const ExecutiveView view = options_.executive_view ? options_.executive_view(*this) : ExecutiveView{};
        return record_->status(view, request != "status", ticks_.lateness());
    }
    if (request == "reload" || request == "reload --force") {
        std::unique_lock<std::mutex> lock(builds_mutex_);
        const uint64_t before = builds_;
        machine.request_reload(request != "reload");
        // At most ten seconds, and never past the executive's end.
        for (int i = 0; i < 100 && !machine.end_requested(); ++i)
            if (builds_changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return builds_ != before; }))
                return last_build_ + "\n";
        return "reload asked for: kemo is busy (a job, a shell or a menu holds it) and builds the schedule at its "
               "next idle pass\n";
    }
    if (request == "stop" || request.rfind("stop ", 0) == 0) return stop_request(request);
    return "unknown request: " + request + "\n";
}

// "stop" and "stop N": the job that runs ends whole. The answer begins with
// "not stopped" when nothing was stopped.
std::string HostPc::stop_request(const std::string& request) {
    const uint8_t running = options_.current_job ? options_.current_job() : 0;
    const int asked = request == "stop" ? 0 : std::atoi(request.c_str() + 5);
    if (asked < 0 || asked > 255) return "not stopped: no job " + request.substr(5) + "\n";
    if (running == 0) return "not stopped: no job runs\n";
    if (asked != 0 && asked != running)
        return "not stopped: job " + std::to_string(asked) + " does not run (job " + std::to_string(running) +
               " does)\n";
    const std::optional<pid_t> pid = host_backend_store.stop_job(running, std::chrono::seconds(3));
    if (!pid)
        return "not stopped: job " + std::to_string(running) +
               " is not waited for now (it is starting, or the break prompt holds it); try again\n";
    if (*pid == 0) return "not stopped: job " + std::to_string(running) + " has ended\n";
    // Its end is waited for (the grace before SIGKILL, and a little more),
    // so that "kemo status" right after no longer shows it.
    const auto end = std::chrono::steady_clock::now() + HostBackend::END_GRACE + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < end && options_.current_job() == running && !machine.end_requested())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string what = "job " + std::to_string(running) + " (pid " + std::to_string(*pid) + ")";
    return options_.current_job() == running ? what + " is being stopped\n" : what + " stopped\n";
}

HostPc::~HostPc() {
    stop_threads();
    give_back_screen();
    if (tty_out_) std::fclose(tty_out_);
    if (tty_in_) std::fclose(tty_in_);
    if (tty_fd_ >= 0) ::close(tty_fd_);
    if (active_machine() == &machine) set_active_machine(previous_active_);
    machine.set_controller(nullptr);
}

// --- the host's own BIOS services ---------------------------------------------

void HostPc::install_host_services() {
    const uint16_t seg = layout::BIOS_CODE_SEG;
    const FarPtr video = machine.vector(VIDEO_VECTOR);
    machine.set_vector(VIDEO_VECTOR, machine.add_code(seg, "host video (line output)",
                                                      [this, video](Regs& r) { video_service(video, r); }));
    const FarPtr system = machine.vector(SYSTEM_VECTOR);
    machine.set_vector(SYSTEM_VECTOR, machine.add_code(seg, "host system services (residency)",
                                                       [this, system](Regs& r) { system_service(system, r); }));
    const FarPtr keyboard = machine.vector(KEYBOARD_VECTOR);
    machine.set_vector(KEYBOARD_VECTOR, machine.add_code(seg, "host keyboard (console, break shift)",
                                                         [this, keyboard](Regs& r) { keyboard_service(keyboard, r); }));
}

void HostPc::video_service(FarPtr next, Regs& r) {
    // Once the executive has installed itself, what it shows is its own
    // screen (the menu, when it has no schedule, comes before any wait).
    if (!screen_taken_ && std::this_thread::get_id() == foreground_ && machine.vector(DOS_VECTOR) != dos().entry())
        take_screen();
    if (r.ah() == TELETYPE) line_.teletype(r.al());
    else if (r.ah() == SET_MODE) line_.mode_set();
    machine.far_jump(next, r);
}

void HostPc::system_service(FarPtr next, Regs& r) {
    if (r.ah() == RESIDENCY_QUERY && r.cx == 0 && !t_answering_residency) {
        // Asking may wait for the other copy: not with interrupts disabled.
        machine.sti();
        const Residency::Outcome asked = residency_.ask_or_claim();
        if (const std::optional<ResidencyAnswer>& a = asked.answer) {
            machine.mem.copy_in(FarPtr(a->es, 0), a->data.data(), a->data.size());
            r.es = a->es;
            r.dx = a->dx;
            r.set_carry(false);
            return;
        }
        if (!residency_.holds_lock()) {
            // Neither installed here nor answered from elsewhere: no copy
            // starts beside one that may be running.
            line_.host_line(asked.refusal);
            end_executive(1);
        }
        // One copy per home directory, and none in a directory another user
        // could have prepared.
        if (const std::string refusal = home_claim_.claim(options_.home); !refusal.empty()) {
            line_.host_line(refusal);
            residency_.stop();
            end_executive(1);
        }
        residency_.serve([this] { return own_residency_answer(); });
        // The copy that runs, without a screen: from here on only the log
        // lines and the jobs' output are written (a copy refused before this
        // point still says why on its standard output).
        if (!renderer_ && options_.quiet_without_screen) line_.drop_teletype();
        // The instance is this copy's: what a dead copy of it left running
        // ends now, and what this one starts is recorded beside the lock.
        host_backend_store.use_registry(residency_.registry_path());
        control_.open(residency_.control_path(), [this](const std::string& q) { return control_request(q); });
    }
    machine.far_jump(next, r);
}

std::optional<ResidencyAnswer> HostPc::own_residency_answer() {
    std::optional<ResidencyAnswer> answer;
    interrupt_lock_store.interrupt([&] {
        Regs r;
        r.set_ah(RESIDENCY_QUERY);
        r.cx = 0;
        r.set_carry(false);
        t_answering_residency = true;
        machine.raise(SYSTEM_VECTOR, r);
        t_answering_residency = false;
        // Before the executive has installed its handler the BIOS fails
        // the request: no answer yet.
        if (r.carry() || r.es == 0) return;
        ResidencyAnswer a;
        a.es = r.es;
        a.dx = r.dx;
        machine.mem.copy_out(a.data.data(), FarPtr(r.es, 0), a.data.size());
        answer = a;
    });
    return answer;
}

void HostPc::keyboard_service(FarPtr next, Regs& r) {
    const bool shift_request = r.ah() == SHIFT_FLAGS || r.ah() == ENHANCED_SHIFT_FLAGS;
    if (!t_break_shift) route_keys();
    machine.far_jump(next, r);
    if (shift_request && t_break_shift) r.set_al(uint8_t(r.al() | SHIFT_LEFT));
}

// --- interrupts from the host -------------------------------------------------

void HostPc::keyboard_break() {
    interrupt_lock_store.interrupt([this] {
        Regs r;
        t_break_shift = true;
        machine.raise(BREAK_VECTOR, r);
        t_break_shift = false;
    });
    after_interrupt();
}

void HostPc::type_keys(const std::string& text) {
    for (char c : text) keyboard().push(key_word_for(uint8_t(c)));
    interrupt_lock_store.wake();
}

void HostPc::after_interrupt() {
    // What the handler drew (the tick's activity indicator, for one); a
    // halted foreground, which every interrupt wakes, looks before it halts
    // again.
    if (!foreground_halted_.load()) terminal_io_->screen_may_have_changed();
    route_keys();
    if (!options_.attention_wanted) return;
    const bool wanted = options_.attention_wanted();
    if (wanted && !attention_was_wanted_.exchange(true)) machine.request_attention();
    if (!wanted) attention_was_wanted_.store(false);
}

void HostPc::halt() {
    const bool foreground = std::this_thread::get_id() == foreground_;
    if (foreground) take_screen();
    route_keys();
    terminal_io_->screen_may_have_changed();  // what the executive drew before it waits
    // On the PC every key is an interrupt of its own: keys typed ahead (a
    // paste) wake the halted processor one by one. Keys still waiting end
    // the halt at once, as long as the pass before took one of them.
    if (foreground) {
        const size_t waiting = keyboard().pending();
        const bool taken_since = waiting != keys_at_halt_;
        keys_at_halt_ = waiting;
        if (waiting > 0 && taken_since) return;
    }
    if (!foreground || interrupt_lock_store.held_here() || !ticks_.running()) {
        if (foreground) foreground_halted_.store(true);
        interrupt_lock_store.halt();
        if (foreground) foreground_halted_.store(false);
        return;
    }
    // The halted foreground delivers the next tick itself: the tick and the
    // idle pass after it cost one wake-up, not two. Ticks that would only
    // count wait for the next one that does something (the executive says
    // how many), and come together with it: an idle executive wakes a few
    // times a second, not at every tick.
    foreground_halted_.store(true);
    unsigned together = 1;
    interrupt_lock_store.run_locked([&] { together = machine.ticks_together(); });
    interrupt_lock_store.halt_until(ticks_.lend(together));
    ticks_.deliver_due();
    foreground_halted_.store(false);
}

void HostPc::set_bios_tick_count() {
    const int64_t now = host_backend_store.now();
    const int64_t of_day = ((now % MICROS_PER_DAY) + MICROS_PER_DAY) % MICROS_PER_DAY;
    const uint32_t count = uint32_t(of_day * TickSource::TICKS_PER_2048_SECONDS / (2048 * MICROS_PER_SECOND));
    machine.mem.write32(layout::TIMER_COUNT, count % BIOS_TICKS_PER_DAY);
}

// --- the console ----------------------------------------------------------------

void HostPc::take_screen() {
    if (screen_taken_) return;
    screen_taken_ = true;
    // The renderer first: it keeps the terminal's modes as it finds them,
    // and the terminal thread then makes the input raw.
    if (renderer_) {
        if (renderer_->open(tty_out_, tty_in_)) {
            line_.set_screen_up(true);
            screen_up_.store(true);
        } else {
            const std::string notice = "kemo: this terminal cannot be used (TERM?); running without a screen\n";
            for (char c : notice) line_.teletype(uint8_t(c));
        }
    }
    terminal_io_->start();
}

void HostPc::give_back_screen() {
    if (terminal_io_) terminal_io_->stop();
    if (!screen_up_.exchange(false)) return;
    renderer_->close();
    line_.set_screen_up(false);
    line_.write_kept();
}

void HostPc::pty_opened(int fd) {
    take_screen();
    // A job is a program the idle loop starts, not one inside another: its
    // output goes into the record.
    if (ptys_.fetch_add(1) == 0 && options_.current_job && options_.current_job() != 0) job_pty_.store(fd);
    terminal_io_->attach_child(fd);
    route_keys();
}

void HostPc::pty_closed(int fd) {
    terminal_io_->detach_child(fd);  // what the pty still holds is read first
    if (job_pty_.load() == fd) job_pty_.store(-1);
    ptys_.fetch_sub(1);
    route_keys();
}

void HostPc::route_keys() {
    const int ptys = ptys_.load();
    bool to_program = ptys > 0;
    // Over one program the executive may hold the console (the break
    // prompt); a second program is the prompt's own DOS shell.
    if (to_program && ptys == 1 && options_.executive_holds_console) to_program = !options_.executive_holds_console();
    terminal_io_->set_keys_to_child(to_program);
}

// --- start and end --------------------------------------------------------------

void HostPc::run_executive(const std::vector<std::string>& env, const std::string& tail,
                           const std::function<void()>& entry) {
    foreground_ = std::this_thread::get_id();
    // The halted executive's waits end at tick instants (see halt()): as
    // precise as the tick thread's own.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    set_bios_tick_count();
    if (create_root_program(env, own_path(), tail) == 0) {
        line_.host_line("kemo: no memory for the program prefix and environment");
        end_executive(1);
    }
    dos().files.select_drive(uint8_t(HOME_DRIVE - 'A'));
    if (!renderer_) terminal_io_->start();  // programs' output is drawn all the same
    start_on_a_second();
    ticks_.start();
    entry();
    end_executive(0);
}

// The executive reads the clock to the second when it builds its schedule
// and counts ticks from there. Started just after a second of the host
// clock begins, with the ticks counted from that instant, its seconds and
// its steps of 19 ticks start in step with the host's seconds, so a job
// starts within the second it is due, not up to a second later.
void HostPc::start_on_a_second() {
    const int64_t into_second = host_backend_store.now() % MICROS_PER_SECOND;
    if (into_second > SECOND_START_SLACK_US)
        std::this_thread::sleep_for(std::chrono::microseconds(MICROS_PER_SECOND - into_second));
}

void HostPc::stop_threads() {
    ticks_.stop();
    control_.stop();
    residency_.stop();
    if (terminal_io_) terminal_io_->stop();
}

void HostPc::end_executive(int code) {
    if (!ended_.exchange(true)) {
        // Nothing of the executive runs any more; the threads that wait for
        // the interrupt lock must be able to finish.
        interrupt_lock_store.on_enable();
        stop_threads();
        give_back_screen();
    }
    if (options_.exit) options_.exit(code);
    std::exit(code);
}

}  // namespace kemo
