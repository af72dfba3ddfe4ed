/*
 * Drives a Pc from test code: time, keys, files and programs go in through method calls, and the
 * screen and host files can be read back. Time and interrupts share one path: tick moves the clock
 * and queues the timer vector, ctrl_break queues its own, and deliver_pending works the queue off
 * as far as interrupts are enabled. A halting program gets its next tick through halt. File
 * methods resolve a DOS path to a host path first.
 */
#include "platform/sim/sim_pc.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/bios/keyboard.h"
#include "platform/bios/services.h"
#include "platform/bios/video.h"
#include "platform/dos/kernel.h"
#include "platform/layout.h"

namespace kemo {

namespace fs = std::filesystem;

namespace {

constexpr uint8_t TIMER_VECTOR = 0x08;
constexpr uint8_t BREAK_VECTOR = 0x1B;
constexpr int64_t MICROS_PER_SECOND = 1'000'000;
constexpr int64_t MICROS_PER_DAY = 86'400 * MICROS_PER_SECOND;

// Where run() lays out the parameter block, tail and path of a 4Bh. DOS has
// read them all before the program starts, so a nested run may reuse it.
// Nothing else lives there: it is in the DOS area below the scratch space.
constexpr FarPtr LAUNCH_AREA(0x00C0, 0x0000);

PcConfig with_drive_c(PcConfig config, const std::string& temp) {
    config.drives.insert(config.drives.begin(), {'C', temp + "/C"});
    return config;
}

}  // namespace

namespace sim_detail {

// An empty TMPDIR counts as unset. mkdtemp replaces the XXXXXX in the string itself, so the
// pattern afterwards holds the real path.
TempRoot::TempRoot() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kemo-sim-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("kemo sim: mkdtemp");
        std::abort();
    }
    path_ = pattern;
    fs::create_directory(path_ + "/C");
}

// As a part of the first base class this goes after the Pc, so the directory outlasts it. The
// error code form keeps a failed removal from throwing out of a destructor.
TempRoot::~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

}  // namespace sim_detail

CivilTime SimPc::default_start() {
    CivilTime t;
    t.year = 1990;
    t.month = 1;
    t.day = 20;
    t.hour = 9;
    return t;
}

SimPc::SimPc(PcConfig config) : Pc(sim_backend_store, with_drive_c(std::move(config), temp_root.path())) {
    // The parameter config hides the member and has been moved from, so the drives are read from
    // Pc's own copy.
    for (const auto& [letter, root] : Pc::config.drives) drive_roots_[char(std::toupper(letter))] = root;
    sim_backend_store.sim_ = this;
    machine.set_controller(this);
    previous_active_ = active_machine();
    set_active_machine(&machine);
    set_start_time(default_start());
}

// Gives the active machine back only if this sim still holds it; one made active since then stays.
// The other pointers are cleared because the base parts outlive this body.
SimPc::~SimPc() {
    if (active_machine() == &machine) set_active_machine(previous_active_);
    machine.set_controller(nullptr);
    sim_backend_store.sim_ = nullptr;
}

// --- clock and interrupts ---

void SimPc::set_bios_count(LocalMicros local_now) {
    // The remainder of a negative time is negative in C++, so a day is added before the second
    // one: -1 becomes the last microsecond of a day.
    const int64_t of_day = ((local_now % MICROS_PER_DAY) + MICROS_PER_DAY) % MICROS_PER_DAY;
    // Multiplying before dividing keeps the fraction: 09:00 is 32,400 s, and 32,400 * 37287 / 2048
    // gives 589,891 ticks.
    const uint32_t count = uint32_t(of_day * 37287 / (2048 * MICROS_PER_SECOND));
    machine.mem.write32(layout::TIMER_COUNT, count % TICKS_PER_DAY);
}

void SimPc::set_start_time(const CivilTime& start) {
    VirtualClock& clock = backend_part().clock;
    clock.set_start(micros_from_civil(start));
    // Taken from now() and not from start, so ticks that have already passed are counted too.
    set_bios_count(clock.now());
}

void SimPc::set_local_time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
                           uint8_t second) {
    CivilTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    t.second = second;
    VirtualClock& clock = backend_part().clock;
    // Taking the passed time off the new start makes now() read exactly t: with 10 s passed,
    // 12:00:00 needs a start of 11:59:50.
    const LocalMicros passed = clock.now() - clock.start();
    clock.set_start(micros_from_civil(t) - passed);
    set_bios_count(clock.now());
}

// The clock moves before the interrupt is queued, so a handler already sees the new time. While
// interrupts are disabled the clock still advances and the timer vectors pile up.
void SimPc::tick(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        backend_part().clock.add_ticks(1);
        pending_.push_back(TIMER_VECTOR);
        deliver_pending();
    }
}

// Neither the BIOS tick count nor steady_now() follows this move.
void SimPc::advance_seconds(int64_t seconds) { backend_part().clock.add_micros(seconds * MICROS_PER_SECOND); }

void SimPc::ctrl_break() {
    pending_.push_back(BREAK_VECTOR);
    deliver_pending();
}

// Called from tick, ctrl_break and on_enable. A call made while a handler runs returns at once,
// and the outer loop takes what was queued meanwhile. The interrupt state is tested again before
// each vector, so the rest waits if a handler leaves interrupts off.
void SimPc::deliver_pending() {
    // Interrupts are taken one after the other, never inside each other.
    if (delivering_) return;
    // Cleared by a destructor, because an exception leaving a handler would otherwise leave the
    // flag set and block later deliveries.
    struct Flag {
        bool& f;
        explicit Flag(bool& b) : f(b) { f = true; }
        ~Flag() { f = false; }
    } busy(delivering_);
    while (machine.interrupts_enabled() && !pending_.empty()) {
        const uint8_t vector = pending_.front();
        // Removed before its handler runs, so a handler that throws does not get the same
        // interrupt again.
        pending_.pop_front();
        if (vector == TIMER_VECTOR) {
            timer_interrupt();
        } else {
            Regs r;
            machine.raise(vector, r);
        }
    }
}

void SimPc::halt() {
    // The count runs over the sim's whole life; the halt that exceeds the limit aborts the
    // process.
    if (++halts_ > halt_limit_) {
        std::fprintf(stderr,
                     "kemo sim: more than %llu halts; is a program waiting for a key the test never types?\n",
                     static_cast<unsigned long long>(halt_limit_));
        std::abort();
    }
    // A hook replaces the tick, so time stands still during a halt unless the hook moves it.
    if (halt_hook_) halt_hook_();
    else tick(1);
}

// --- keyboard ---

void SimPc::type(const std::string& text) {
    for (char c : text) keyboard().push(key_word_for(uint8_t(c)));
}

// The scan code goes in the high byte: 3Bh becomes the key word 3B00h.
void SimPc::press_extended(uint8_t scan) { keyboard().push(uint16_t(scan << 8)); }

void SimPc::press_key(uint16_t key_word) { keyboard().push(key_word); }

void SimPc::set_shift(uint8_t bits) { keyboard().set_shift_flags(bits); }

// --- video ---

uint8_t SimPc::page_or_active(int page) { return page < 0 ? video().active_page() : uint8_t(page); }

// Returns one character for each column, trailing blanks included, read straight from video
// memory.
std::string SimPc::row_text(uint8_t row, int page) {
    const uint8_t p = page_or_active(page);
    std::string text;
    for (uint8_t col = 0; col < video().columns(); ++col) text.push_back(char(machine.mem.read8(video().cell(p, row, col))));
    return text;
}

VideoCell SimPc::cell(uint8_t row, uint8_t col, int page) {
    const FarPtr at = video().cell(page_or_active(page), row, col);
    return VideoCell{machine.mem.read8(at), machine.mem.read8(at + 1)};
}

CursorPos SimPc::cursor(int page) { return video().cursor(page_or_active(page)); }

uint32_t SimPc::bells() { return video().bells(); }

// --- files ---

std::string SimPc::add_drive(char letter) {
    const std::string dir = temp_root.path() + "/" + letter;
    fs::create_directories(dir);
    map_drive(letter, dir);
    return dir;
}

void SimPc::map_drive(char letter, const std::string& host_dir) {
    dos().files.map_drive(letter, host_dir);
    // Kept in step with the DOS file layer's mapping, since drive_root answers from this map
    // alone. Keys are upper-case, so 'd' and 'D' are one drive.
    drive_roots_[char(std::toupper(letter))] = host_dir;
}

std::string SimPc::drive_root(char letter) const {
    auto it = drive_roots_.find(char(std::toupper(letter)));
    return it == drive_roots_.end() ? std::string() : it->second;
}

std::string SimPc::host_path(const std::string& dos_path) {
    const Result<std::string> r = dos().files.resolve(dos_path);
    return r ? r.value : std::string();
}

void SimPc::write_file(const std::string& dos_path, const std::string& bytes) {
    const std::string path = host_path(dos_path);
    if (path.empty()) return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::optional<std::string> SimPc::read_file(const std::string& dos_path) {
    const std::string path = host_path(dos_path);
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FileFaults& SimPc::faults() { return dos().files.faults; }

// --- guests ---

void SimPc::add_guest(const std::string& file_name, GuestProgram program) {
    backend_part().add_guest(file_name, std::move(program));
}

// The file is left empty, and existing contents are lost; run_program picks the guest by name.
void SimPc::install_guest(const std::string& dos_path, GuestProgram program) {
    write_file(dos_path, "");
    add_guest(dos_path, std::move(program));
}

// Returns after the program has ended, since the guest runs inside the request; run_executive then
// asks DOS for the return code.
Status SimPc::run(const std::string& dos_path, const std::string& tail, uint16_t env_seg) {
    return Dos(machine).exec_with_tail(LAUNCH_AREA, dos_path, tail, env_seg);
}

}  // namespace kemo
