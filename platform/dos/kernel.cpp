/*
 * Answers the DOS software interrupts by looking up the function number in AH in a 256-entry table
 * of member handlers. A handler takes its arguments from the registers, passes them to the file,
 * clock, memory, console or process part, and puts the answer back in the registers. The table is
 * filled on construction, but programs reach it only once install() has set the vectors.
 * Interrupts 20h and 27h rewrite their registers into the matching 21h request and join the same
 * path. Files and memory blocks are tied to programs by PSP segment, so that the end of a program
 * can give them back.
 */
#include "platform/dos/kernel.h"

#include "platform/layout.h"
#include "platform/pc.h"

namespace kemo {

namespace {
constexpr uint8_t DOS_MAJOR = 3, DOS_MINOR = 30;
constexpr uint8_t CRITICAL_FAIL = 3;
}  // namespace

// Members are initialised in declaration order and pc_ and m_ are declared last, so the parts
// before them must be built from the parameter pc, not from the references.
DosKernel::DosKernel(Pc& pc)
    : clock(pc.backend), memory(pc.machine.mem), console(pc.machine), process(pc, *this), pc_(pc), m_(pc.machine) {
    fill_table();
}

void DosKernel::install() {
    const uint16_t seg = layout::DOS_CODE_SEG;
    entry_ = m_.add_code(seg, "DOS service", [this](Regs& r) { service(r); });
    m_.set_vector(0x21, entry_);
    // 20h and 27h enter DOS directly, not through vector 21h.
    m_.set_vector(0x20, m_.add_code(seg, "DOS terminate", [this](Regs& r) {
        // AH = 4Ch with AL = 0 selects terminate() with return code 0.
        r.ax = 0x4C00;
        service(r);
    }));
    m_.set_vector(0x27, m_.add_code(seg, "DOS keep resident", [this](Regs& r) {
        // Bytes become paragraphs, rounded up: 101h bytes give 11h paragraphs. The sum is wider
        // than 16 bits because DX = FFFFh would wrap; here it gives 1000h.
        r.dx = uint16_t((uint32_t(r.dx) + 15) / 16);
        r.ax = 0x3100;
        service(r);
    }));
    m_.set_vector(0x23, m_.add_code(seg, "DOS Ctrl-C (IRET)", [](Regs&) {}));
    m_.set_vector(0x24, m_.add_code(seg, "DOS critical error (fail)", [](Regs& r) { r.set_al(CRITICAL_FAIL); }));
}

// Entries not set stay null, which service() answers as an unknown function.
void DosKernel::fill_table() {
    for (uint8_t f : {0x01, 0x02, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C}) table_[f] = &DosKernel::console_request;
    table_[0x00] = &DosKernel::terminate_zero;
    table_[0x0E] = &DosKernel::select_disk;
    table_[0x19] = &DosKernel::current_disk;
    table_[0x25] = &DosKernel::set_vector;
    table_[0x2A] = &DosKernel::get_date;
    table_[0x2B] = &DosKernel::set_date;
    table_[0x2C] = &DosKernel::get_time;
    table_[0x2D] = &DosKernel::set_time;
    table_[0x30] = &DosKernel::version;
    table_[0x31] = &DosKernel::keep_resident;
    table_[0x33] = &DosKernel::break_check;
    table_[0x35] = &DosKernel::get_vector;
    table_[0x48] = &DosKernel::allocate;
    table_[0x49] = &DosKernel::release;
    table_[0x4A] = &DosKernel::resize;
    table_[0x4B] = &DosKernel::exec;
    table_[0x4C] = &DosKernel::terminate;
    table_[0x4D] = &DosKernel::return_code;
    table_[0x51] = &DosKernel::get_psp;
    table_[0x62] = &DosKernel::get_psp;
    add_file_services();
}

void DosKernel::service(Regs& r) {
    m_.sti();
    // AH is eight bits wide and the table has 256 entries, so the index needs no range check.
    const Handler h = table_[r.ah()];
    if (!h) {
        dos_fail(r, DOS_INVALID_FUNCTION);
        return;
    }
    (this->*h)(r);
}

uint16_t DosKernel::current_owner() const {
    // A PSP of 0 means that no program is current. It can't serve as an owner, since owner 0 marks
    // a block as free.
    const uint16_t psp = process.current_psp();
    return psp ? psp : MemoryBlocks::SYSTEM_OWNER;
}

void DosKernel::close_files_of(uint16_t psp) {
    for (auto it = file_owner_.begin(); it != file_owner_.end();) {
        if (it->second == psp) {
            files.close(it->first);
            // erase() returns the next entry, so the iterator advances by hand only in the other
            // branch.
            it = file_owner_.erase(it);
        } else {
            ++it;
        }
    }
}

void DosKernel::console_request(Regs& r) { console.service(r); }

void DosKernel::select_disk(Regs& r) {
    files.select_drive(r.dl());
    r.set_al(files.drive_count());
}

void DosKernel::current_disk(Regs& r) { r.set_al(files.current_drive()); }

void DosKernel::set_vector(Regs& r) {
    // Both words change together: a tick never sees half of a vector.
    const bool was_enabled = m_.interrupts_enabled();
    m_.cli();
    m_.set_vector(r.al(), r.ds_dx());
    // Interrupts come back on only if they were on at entry, so a caller that had masked them
    // stays masked.
    if (was_enabled) m_.sti();
}

void DosKernel::get_vector(Regs& r) {
    const FarPtr v = m_.vector(r.al());
    r.es = v.seg;
    r.bx = v.off;
}

void DosKernel::get_date(Regs& r) {
    // A single reading supplies all the fields; separate readings could fall on both sides of
    // midnight.
    const CivilTime now = clock.now();
    r.cx = now.year;
    r.set_dh(now.month);
    r.set_dl(now.day);
    r.set_al(now.weekday);
}

void DosKernel::set_date(Regs& r) { r.set_al(clock.set_date(r.cx, r.dh(), r.dl())); }

void DosKernel::get_time(Regs& r) {
    const CivilTime now = clock.now();
    r.set_ch(now.hour);
    r.set_cl(now.minute);
    r.set_dh(now.second);
    r.set_dl(now.hundredths);
}

void DosKernel::set_time(Regs& r) { r.set_al(clock.set_time(r.ch(), r.cl(), r.dh(), r.dl())); }

void DosKernel::version(Regs& r) {
    r.set_al(DOS_MAJOR);
    // The minor version is decimal 30, so AX reads 1E03h.
    r.set_ah(DOS_MINOR);
    r.bx = 0;
    r.cx = 0;
}

void DosKernel::break_check(Regs& r) {
    if (r.al() == 0x00) r.set_dl(break_check_ ? 1 : 0);
    else if (r.al() == 0x01) break_check_ = r.dl() != 0;
}

void DosKernel::allocate(Regs& r) {
    const Result<uint16_t> got = memory.allocate(r.bx, current_owner());
    if (!got) {
        dos_fail(r, got.status.code);
        // The value that comes with the failure is the largest free size, so a program can ask for
        // FFFFh paragraphs, which can't succeed, just to learn what is available.
        r.bx = got.value;
        return;
    }
    r.ax = got.value;
    dos_ok(r);
}

void DosKernel::release(Regs& r) {
    // A resident program may stand for more than memory (host processes it
    // left running): the backend ends those first, and a failure keeps the
    // block.
    if (const Status b = pc_.backend.release_program_block(r.es); !b) return dos_fail(r, b.code);
    const Status s = memory.release(r.es);
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

void DosKernel::resize(Regs& r) {
    const Result<uint16_t> got = memory.resize(r.es, r.bx);
    if (!got) {
        dos_fail(r, got.status.code);
        // For error 8 this is the largest size the block could take; for errors 7 and 9 it is 0.
        r.bx = got.value;
        return;
    }
    dos_ok(r);
}

void DosKernel::exec(Regs& r) {
    if (r.al() != 0x00) return dos_fail(r, DOS_INVALID_FUNCTION);
    // The call returns only after the child has run, so carry reports whether it could be run,
    // while its exit code is fetched separately through return_code().
    const Status s = process.exec(m_.mem.read_string(r.ds_dx(), 256), r.es_bx());
    if (!s) return dos_fail(r, s.code);
    dos_ok(r);
}

void DosKernel::terminate(Regs& r) { process.terminate(r.al(), EndKind::Normal, 0); }

void DosKernel::terminate_zero(Regs&) { process.terminate(0, EndKind::Normal, 0); }

void DosKernel::keep_resident(Regs& r) { process.terminate(r.al(), EndKind::Resident, r.dx); }

void DosKernel::return_code(Regs& r) {
    r.ax = process.take_return_code();
    dos_ok(r);
}

void DosKernel::get_psp(Regs& r) { r.bx = process.current_psp(); }

}  // namespace kemo
