// The deterministic simulated PC of the tests: a Pc whose clock is virtual,
// whose timer ticks the test injects (deferred while interrupts are
// disabled and delivered at sti, in order), whose keyboard is scripted, whose
// video memory can be read back, whose drive C: is a fresh temporary
// directory, and whose programs are guests: C++ functions registered by file
// name that run inside DOS's load-and-execute.
//
// A program the test makes with create_root_program has no 4Bh to return
// to: code that ends its program (a terminate request) runs as a guest,
// started with run().
//
// Building: every source in platform/sim/ is picked up by the build by
// itself (the sim library globs platform/sim/*.cpp); tests link kemo_sim.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/dos/clock.h"
#include "platform/dos/file_layer.h"
#include "platform/dos_api.h"
#include "platform/pc.h"
#include "platform/sim/guest.h"
#include "platform/sim/sim_backend.h"

namespace kemo {

namespace sim_detail {
// A temporary directory that lives as long as the sim; drive C: is its
// subdirectory "C".
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// What must exist before the Pc part of a SimPc is built.
struct SimParts {
    TempRoot temp_root;
    SimBackend sim_backend_store;
};
}  // namespace sim_detail

struct VideoCell {
    uint8_t ch = 0;
    uint8_t attr = 0;
    bool operator==(const VideoCell&) const = default;
};

class SimPc : private sim_detail::SimParts, public Pc, private InterruptController {
public:
    // Time at start unless set otherwise: Saturday 20 January 1990, 09:00:00.
    static CivilTime default_start();

    // The drives of config are mapped after C:. The sim becomes the active
    // machine until it is destroyed.
    explicit SimPc(PcConfig config = {});
    ~SimPc();

    SimBackend& sim_backend() { return backend_part(); }
    Dos api() { return Dos(machine); }
    Bios bios_api() { return Bios(machine); }

    // --- clock and interrupts ---
    // Sets the time the virtual clock started from, and the BIOS tick count
    // to the ticks since that day's midnight.
    void set_start_time(const CivilTime& start);
    // Moves the clock so that it reads this local time now (ticks and time
    // already passed stay counted); the BIOS tick count follows.
    void set_local_time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
    LocalMicros now() { return backend_part().now(); }
    uint64_t ticks() const { return backend_part().clock.ticks(); }
    // n timer interrupts, each 2048/37287 s of virtual time.
    void tick(uint32_t n = 1);
    // Moves the clock on without any interrupt.
    void advance_seconds(int64_t seconds);
    // The keyboard break the BIOS raises on Ctrl-Break (vector 1Bh).
    void ctrl_break();
    size_t pending_interrupts() const { return pending_.size(); }

    // What halt() does; without a hook it delivers one tick. A run that
    // halts more often than the limit (a program waiting for a key that the
    // test never types) is stopped with a message.
    void set_halt_hook(std::function<void()> hook) { halt_hook_ = std::move(hook); }
    uint64_t halts() const { return halts_; }
    void set_halt_limit(uint64_t limit) { halt_limit_ = limit; }

    // --- keyboard ---
    void type(const std::string& text);  // each character as its key
    void press_extended(uint8_t scan);   // a function or cursor key: ASCII 0
    void press_key(uint16_t key_word);
    void set_shift(uint8_t bits);        // the flag byte at 0040:0017

    // --- video (page -1: the active page) ---
    std::string row_text(uint8_t row, int page = -1);
    VideoCell cell(uint8_t row, uint8_t col, int page = -1);
    CursorPos cursor(int page = -1);
    uint32_t bells();

    // --- files ---
    const std::string& temp_dir() const { return temp_root.path(); }
    // The host directory a drive letter is mapped to (empty when unmapped).
    std::string drive_root(char letter) const;
    // Maps a drive letter to a fresh directory of its own and returns it.
    std::string add_drive(char letter);
    void map_drive(char letter, const std::string& host_dir);
    std::string host_path(const std::string& dos_path);
    void write_file(const std::string& dos_path, const std::string& bytes);
    std::optional<std::string> read_file(const std::string& dos_path);
    FileFaults& faults();

    // --- guests ---
    void add_guest(const std::string& file_name, GuestProgram program);
    // Registers the guest under the file's name and creates the file.
    void install_guest(const std::string& dos_path, GuestProgram program);
    // 4Bh/00h from the current program: the tail (a space usually leads it)
    // and the environment segment to pass (0 = a copy of the current one).
    Status run(const std::string& dos_path, const std::string& tail = "", uint16_t env_seg = 0);

private:
    SimBackend& backend_part() { return sim_detail::SimParts::sim_backend_store; }
    const SimBackend& backend_part() const { return sim_detail::SimParts::sim_backend_store; }
    uint8_t page_or_active(int page);
    void set_bios_count(LocalMicros local_now);

    // InterruptController
    void on_enable() override { deliver_pending(); }
    void halt() override;
    void deliver_pending();

    std::deque<uint8_t> pending_;  // interrupts waiting for sti, by vector
    bool delivering_ = false;
    std::function<void()> halt_hook_;
    uint64_t halts_ = 0;
    uint64_t halt_limit_ = 20'000'000;
    Machine* previous_active_ = nullptr;
    std::map<char, std::string> drive_roots_;
};

}  // namespace kemo
