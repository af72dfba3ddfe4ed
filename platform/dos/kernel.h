// The modelled DOS: the handler of interrupt 21h with its dispatch table,
// the companion interrupts 20h (terminate), 27h (keep resident, size in
// bytes), 23h (Ctrl-C, returns at once) and 24h (critical error: fail), and
// the parts that do the work: files, clock, memory, console and programs.
//
// Every request runs with interrupts enabled, as in DOS. A failing request
// returns with carry set and the DOS error code in AX; a successful one
// clears carry. A function the model does not have fails with error 1.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "platform/dos/clock.h"
#include "platform/dos/console.h"
#include "platform/dos/file_layer.h"
#include "platform/dos/memory_blocks.h"
#include "platform/dos/process.h"
#include "platform/machine.h"

namespace kemo {

class Pc;

class DosKernel {
public:
    explicit DosKernel(Pc& pc);

    // Points vectors 20h, 21h, 23h, 24h and 27h at DOS.
    void install();
    // Far address of DOS's own interrupt 21h handler.
    FarPtr entry() const { return entry_; }

    // Interrupt 21h.
    void service(Regs& r);

    DosFileLayer files;
    DosClock clock;
    MemoryBlocks memory;
    DosConsole console;
    DosProcess process;

    // Closes the files a program opened (its end).
    void close_files_of(uint16_t psp);
    // The owner that DOS gives a block or a file taken now.
    uint16_t current_owner() const;

private:
    using Handler = void (DosKernel::*)(Regs&);

    void fill_table();
    void add_file_services();

    // Groups of the dispatch table.
    void console_request(Regs& r);
    void select_disk(Regs& r);
    void current_disk(Regs& r);
    void set_vector(Regs& r);
    void get_vector(Regs& r);
    void get_date(Regs& r);
    void set_date(Regs& r);
    void get_time(Regs& r);
    void set_time(Regs& r);
    void version(Regs& r);
    void break_check(Regs& r);
    void keep_resident(Regs& r);
    void allocate(Regs& r);
    void release(Regs& r);
    void resize(Regs& r);
    void exec(Regs& r);
    void terminate(Regs& r);
    void terminate_zero(Regs& r);
    void return_code(Regs& r);
    void get_psp(Regs& r);
    // Files and directories (file_services.cpp).
    void set_directory(Regs& r);
    void get_directory(Regs& r);
    void create(Regs& r);
    void create_new(Regs& r);
    void open(Regs& r);
    void close(Regs& r);
    void read(Regs& r);
    void write(Regs& r);
    void unlink(Regs& r);
    void seek(Regs& r);
    void rename(Regs& r);
    void commit(Regs& r);
    void note_opened(const Result<uint16_t>& handle, Regs& r);

    Pc& pc_;
    Machine& m_;
    FarPtr entry_;
    std::array<Handler, 256> table_{};
    std::map<uint16_t, uint16_t> file_owner_;  // handle -> PSP that opened it
    bool break_check_ = false;                 // 33h; kept, not acted on
};

// Carry and AX for a DOS answer.
inline void dos_fail(Regs& r, uint16_t error) {
    r.ax = error;
    r.set_carry(true);
}
inline void dos_ok(Regs& r) { r.set_carry(false); }

}  // namespace kemo
