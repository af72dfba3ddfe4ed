/*
 * Carries out the Dos methods as interrupt 21h requests: a method fills a register block, passes
 * it to Dos::call and turns the registers that come back into a plain value, a Status or a Result.
 * Strings and host buffers first go into a Scratch slice, since DOS reaches only memory named by
 * segment and offset. Slices form a stack in a region that belongs to the calling thread, and they
 * must outlive the request that uses them. When no slice fits, methods with a Status or Result
 * answer DOS_INSUFFICIENT_MEMORY without raising the interrupt.
 */
#include "platform/dos_api.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/layout.h"

namespace kemo {

namespace {

// One paragraph, so that a slice can start at offset 0 of a segment of its own.
constexpr uint32_t SLICE_ALIGN = 16;

// The scratch area is shared out among the threads that make requests (the
// executive's own, and on a real host the timer, the keyboard and the
// residency answer), so that requests running at the same time never share
// a slice. The first thread to ask gets the large first region; others get
// one of the small ones, which the thread gives back when it ends. A
// thread that finds no region free works in pieces of nothing, and its
// transfers fail with error 8, as DOS does when memory is short.
constexpr uint32_t MAIN_REGION = layout::SCRATCH_SIZE / 2;
constexpr uint32_t SMALL_REGION = 0x1000;
// The space behind the main region is cut into whole small regions; a remainder shorter than
// SMALL_REGION is left out.
constexpr int REGIONS = 1 + int((layout::SCRATCH_SIZE - MAIN_REGION) / SMALL_REGION);

// Hands out region indexes under one lock. The search runs upwards from 0, so the large region
// goes to the first thread that asks, and again to the next one asking after its holder has ended.
class ScratchRegions {
public:
    // Region index, or -1 when all are taken.
    int take() {
        std::lock_guard<std::mutex> g(lock_);
        for (int i = 0; i < REGIONS; ++i) {
            if (!taken_[size_t(i)]) {
                taken_[size_t(i)] = true;
                return i;
            }
        }
        return -1;
    }
    void give_back(int i) {
        std::lock_guard<std::mutex> g(lock_);
        // A thread that got no region gives back -1, which changes nothing.
        if (i >= 0) taken_[size_t(i)] = false;
    }
    // Index 2, for example, starts at MAIN_REGION + 0x1000. For -1 the base is 0 as well, which
    // shares nothing with region 0 because size() is then 0 and only empty slices fit.
    static uint32_t base(int i) { return i <= 0 ? 0 : MAIN_REGION + uint32_t(i - 1) * SMALL_REGION; }
    static uint32_t size(int i) { return i < 0 ? 0 : i == 0 ? MAIN_REGION : SMALL_REGION; }

private:
    std::mutex lock_;
    std::array<bool, REGIONS> taken_{};
};

ScratchRegions& regions() {
    static ScratchRegions r;
    return r;
}

// The calling thread's region and the top of its scratch stack on each
// machine, in bytes from the region's base.
struct ThreadScratch {
    // Taken at the thread's first request and held until the thread ends, not just for one call.
    int region = regions().take();
    // Slices on different machines are stacked apart, so a request on one machine takes no room
    // from another.
    std::map<const Machine*, uint32_t> tops;
    ~ThreadScratch() { regions().give_back(region); }
};

ThreadScratch& thread_scratch() {
    thread_local ThreadScratch mine;
    return mine;
}

// A slice of the calling thread's scratch region on top of those in use,
// given back when the call that took it returns (or is unwound). Its far
// address has a small offset, so a slice of up to 64 KiB is reachable from
// its segment.
class Scratch {
public:
    // Rounds the request up to whole paragraphs (21 bytes take 32) and raises the top only if that
    // fits. The top never exceeds the region's size, so the subtraction cannot wrap. A slice that
    // does not fit leaves the top alone, and the caller must ask ok() before using ptr().
    Scratch(Machine& m, uint32_t bytes) : m_(m), mine_(thread_scratch()) {
        uint32_t& top = mine_.tops[&m_];
        base_ = top;
        const uint32_t size = (bytes + SLICE_ALIGN - 1) / SLICE_ALIGN * SLICE_ALIGN;
        ok_ = size <= ScratchRegions::size(mine_.region) - base_;
        if (ok_) top = base_ + size;
    }
    ~Scratch() {
        // Puts the top back where this slice began, which is right only if slices end in the
        // reverse order of their making, as local objects do. The last one removes the machine's
        // entry, so no stale top waits for a later machine at the same address.
        if (base_ == 0) mine_.tops.erase(&m_);
        else mine_.tops[&m_] = base_;
    }
    // A copy would put the top back a second time, possibly under a slice still in use.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool ok() const { return ok_; }
    FarPtr ptr() const {
        const uint32_t at = ScratchRegions::base(mine_.region) + base_;
        // The whole position goes into the segment: in region 0 a base_ of 0x120 gives SCRATCH_SEG
        // + 0x12 with offset 0.
        return FarPtr(uint16_t(layout::SCRATCH_SEG + at / 16), 0);
    }
    // Room left above the slices in use.
    static uint32_t available(const Machine& m) {
        ThreadScratch& mine = thread_scratch();
        // Looks the machine up with find, because operator[] would leave an entry behind for a
        // mere question.
        auto it = mine.tops.find(&m);
        return ScratchRegions::size(mine.region) - (it == mine.tops.end() ? 0 : it->second);
    }

private:
    Machine& m_;
    ThreadScratch& mine_;
    uint32_t base_ = 0;
    bool ok_ = false;
};

// DOS reports failure by setting the carry flag, with the error code in AX.
Status status_of(const Regs& r) { return r.carry() ? Status::failure(r.ax) : Status::success(); }

// For requests whose answer is also in AX, such as a handle or a byte count; carry tells it from
// an error code.
Result<uint16_t> ax_result(const Regs& r) {
    return r.carry() ? Result<uint16_t>::failure(r.ax) : Result<uint16_t>::success(r.ax);
}

Regs request(uint8_t ah) {
    Regs r;
    r.set_ah(ah);
    return r;
}

// Keeps the promise of the noreturn methods: should the interrupt come back after all, the process
// aborts instead of running on in a program that DOS has ended.
[[noreturn]] void program_went_on(const char* what) {
    std::fprintf(stderr, "kemo: DOS returned from %s\n", what);
    std::abort();
}

}  // namespace

// --- console ---

void Dos::put_char(uint8_t c) {
    Regs r = request(0x02);
    r.set_dl(c);
    call(r);
}

// A key without an ASCII code comes as 0, and its scan code follows at the next call, so such a
// key takes two calls.
uint8_t Dos::read_key() {
    Regs r = request(0x07);
    call(r);
    return r.al();
}

bool Dos::key_waiting() {
    Regs r = request(0x0B);
    call(r);
    return r.al() == 0xFF;
}

void Dos::flush_keys() {
    Regs r;
    // AL = 0 names no input function, so DOS only empties the keyboard buffer and does not wait
    // for a key.
    r.ax = 0x0C00;
    call(r);
}

void Dos::print(const std::string& text) {
    // A "$" after the copy keeps a text without its own from running on.
    Scratch s(m_, uint32_t(text.size()) + 1);
    // With no room the text is dropped silently, as there is no status to return.
    if (!s.ok()) return;
    m_.mem.copy_in(s.ptr(), text.data(), text.size());
    m_.mem.write8(s.ptr() + uint16_t(text.size()), '$');
    print_at(s.ptr());
}

void Dos::print_at(FarPtr text) {
    Regs r = request(0x09);
    r.ds = text.seg;
    r.dx = text.off;
    call(r);
}

void Dos::buffered_input(FarPtr buffer) {
    Regs r = request(0x0A);
    r.ds = buffer.seg;
    r.dx = buffer.off;
    call(r);
}

// --- drives and directories ---

uint8_t Dos::select_disk(uint8_t drive) {
    // Drives count from 0 = A here, while get_directory counts from 1 = A.
    Regs r = request(0x0E);
    r.set_dl(drive);
    call(r);
    return r.al();
}

uint8_t Dos::current_disk() {
    Regs r = request(0x19);
    call(r);
    return r.al();
}

namespace {
// Runs a request that takes a path at DS:DX.
template <class Fill>
Regs with_path(Dos& dos, const std::string& path, uint8_t ah, Fill fill, bool& placed) {
    Regs r = request(ah);
    Scratch s(dos.machine(), uint32_t(path.size()) + 1);
    // When placed comes back false the interrupt was not raised, and the caller must not read the
    // registers. Otherwise the path's slice lasts until the request has returned; the DS:DX left
    // in the result is of no use afterwards.
    placed = s.ok();
    if (!placed) return r;
    dos.machine().mem.write_string(s.ptr(), path);
    r.ds = s.ptr().seg;
    r.dx = s.ptr().off;
    fill(r);
    dos.call(r);
    return r;
}
constexpr auto no_fill = [](Regs&) {};
}  // namespace

Status Dos::set_directory(const std::string& path) {
    bool placed;
    Regs r = with_path(*this, path, 0x3B, no_fill, placed);
    return placed ? status_of(r) : Status::failure(DOS_INSUFFICIENT_MEMORY);
}

Result<std::string> Dos::get_directory(uint8_t drive) {
    // 64 bytes is the buffer size function 47h asks for, and reading the string back is held to
    // the same limit.
    Scratch s(m_, 64);
    if (!s.ok()) return Result<std::string>::failure(DOS_INSUFFICIENT_MEMORY);
    Regs r = request(0x47);
    r.set_dl(drive);
    r.ds = s.ptr().seg;
    r.si = s.ptr().off;
    call(r);
    if (r.carry()) return Result<std::string>::failure(r.ax);
    return Result<std::string>::success(m_.mem.read_string(s.ptr(), 64));
}

// --- files ---

Result<uint16_t> Dos::create(const std::string& path, uint16_t attributes) {
    bool placed;
    Regs r = with_path(*this, path, 0x3C, [&](Regs& q) { q.cx = attributes; }, placed);
    return placed ? ax_result(r) : Result<uint16_t>::failure(DOS_INSUFFICIENT_MEMORY);
}

// Differs from create on a name that exists: 5Bh fails, where 3Ch cuts the file to nothing.
Result<uint16_t> Dos::create_new(const std::string& path, uint16_t attributes) {
    bool placed;
    Regs r = with_path(*this, path, 0x5B, [&](Regs& q) { q.cx = attributes; }, placed);
    return placed ? ax_result(r) : Result<uint16_t>::failure(DOS_INSUFFICIENT_MEMORY);
}

Result<uint16_t> Dos::open(const std::string& path, uint8_t mode) {
    bool placed;
    Regs r = with_path(*this, path, 0x3D, [&](Regs& q) { q.set_al(mode); }, placed);
    return placed ? ax_result(r) : Result<uint16_t>::failure(DOS_INSUFFICIENT_MEMORY);
}

Status Dos::close(uint16_t handle) {
    Regs r = request(0x3E);
    r.bx = handle;
    call(r);
    return status_of(r);
}

// One request straight into the PC's memory, without scratch or splitting; read() makes its pieces
// from it.
Result<uint16_t> Dos::read_to(uint16_t handle, FarPtr buffer, uint16_t count) {
    Regs r = request(0x3F);
    r.bx = handle;
    r.cx = count;
    r.ds = buffer.seg;
    r.dx = buffer.off;
    call(r);
    return ax_result(r);
}

Result<uint16_t> Dos::write_from(uint16_t handle, FarPtr data, uint16_t count) {
    Regs r = request(0x40);
    r.bx = handle;
    r.cx = count;
    r.ds = data.seg;
    r.dx = data.off;
    call(r);
    return ax_result(r);
}

// A transfer larger than the scratch room left goes in pieces that fit; it
// stops at the first short count, as a caller looping on DOS would.
Result<uint16_t> Dos::read(uint16_t handle, void* buffer, uint16_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    do {
        // Rounding the room down to whole paragraphs makes sure a piece cut to it still fits once
        // Scratch rounds up. With 0x1000 bytes free, a count of 40000 goes as nine pieces of 4096
        // and one of 3136.
        const uint32_t piece = std::min<uint32_t>(count - done, Scratch::available(m_) & ~(SLICE_ALIGN - 1));
        Scratch s(m_, piece);
        // A piece of 0 is an error only if bytes were asked for; a count of 0 still makes one
        // request, so a bad handle is reported.
        if (!s.ok() || (piece == 0 && count > 0)) return Result<uint16_t>::failure(DOS_INSUFFICIENT_MEMORY);
        const Result<uint16_t> got = read_to(handle, s.ptr(), uint16_t(piece));
        // An error after earlier pieces went through is returned as a short success, so the caller
        // learns how many bytes arrived.
        if (!got) return done ? Result<uint16_t>::success(uint16_t(done)) : got;
        m_.mem.copy_out(out + done, s.ptr(), got.value);
        done += got.value;
        if (got.value < piece) break;
    } while (done < count);
    return Result<uint16_t>::success(uint16_t(done));
}

Result<uint16_t> Dos::write(uint16_t handle, const void* data, uint16_t count) {
    const auto* in = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    // The test stands at the end so that a count of 0 reaches DOS too, where a write of no bytes
    // sets the file's length to the current position.
    do {
        const uint32_t piece = std::min<uint32_t>(count - done, Scratch::available(m_) & ~(SLICE_ALIGN - 1));
        Scratch s(m_, piece);
        if (!s.ok() || (piece == 0 && count > 0)) return Result<uint16_t>::failure(DOS_INSUFFICIENT_MEMORY);
        m_.mem.copy_in(s.ptr(), in + done, piece);
        const Result<uint16_t> put = write_from(handle, s.ptr(), uint16_t(piece));
        if (!put) return done ? Result<uint16_t>::success(uint16_t(done)) : put;
        done += put.value;
        if (put.value < piece) break;
    } while (done < count);
    return Result<uint16_t>::success(uint16_t(done));
}

Status Dos::unlink(const std::string& path) {
    bool placed;
    Regs r = with_path(*this, path, 0x41, no_fill, placed);
    return placed ? status_of(r) : Status::failure(DOS_INSUFFICIENT_MEMORY);
}

Result<uint32_t> Dos::seek(uint16_t handle, uint8_t method, int32_t offset) {
    Regs r = request(0x42);
    r.set_al(method);
    r.bx = handle;
    // The signed offset is split into its bit pattern: -2 gives CX = FFFFh and DX = FFFEh. The new
    // position comes back the same way in DX:AX.
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(offset);
    call(r);
    if (r.carry()) return Result<uint32_t>::failure(r.ax);
    return Result<uint32_t>::success((uint32_t(r.dx) << 16) | r.ax);
}

Result<uint32_t> Dos::bytes_left(uint16_t handle) {
    const Result<uint32_t> here = seek(handle, SEEK_FROM_CURRENT, 0);
    if (!here) return here;
    const Result<uint32_t> end = seek(handle, SEEK_FROM_END, 0);
    if (!end) return end;
    // The position has to be put back before returning, or the caller's next read would start at
    // the end of the file.
    const Result<uint32_t> back = seek(handle, SEEK_FROM_START, int32_t(here.value));
    if (!back) return back;
    // A position of 100 in a file of 250 bytes gives 150; a position beyond the end gives 0
    // instead of wrapping.
    return Result<uint32_t>::success(end.value > here.value ? end.value - here.value : 0);
}

Status Dos::rename(const std::string& from, const std::string& to) {
    // Both names share one slice, each with its NUL: after "A.TXT" the new name starts at offset
    // 6.
    Scratch s(m_, uint32_t(from.size() + 1 + to.size() + 1));
    if (!s.ok()) return Status::failure(DOS_INSUFFICIENT_MEMORY);
    const FarPtr old_name = s.ptr();
    const FarPtr new_name = s.ptr() + uint16_t(from.size() + 1);
    m_.mem.write_string(old_name, from);
    m_.mem.write_string(new_name, to);
    Regs r = request(0x56);
    r.ds = old_name.seg;
    r.dx = old_name.off;
    r.es = new_name.seg;
    r.di = new_name.off;
    call(r);
    return status_of(r);
}

Status Dos::commit(uint16_t handle) {
    Regs r = request(0x68);
    r.bx = handle;
    call(r);
    return status_of(r);
}

// --- date and time ---

DosDate Dos::get_date() {
    Regs r = request(0x2A);
    call(r);
    return DosDate{r.cx, r.dh(), r.dl(), r.al()};
}

uint8_t Dos::set_date(uint16_t year_word, uint16_t month_day_word, uint8_t subfunction) {
    Regs r = request(0x2B);
    r.set_al(subfunction);
    // The words are packed as get_date finds them: the year in CX, the month in DH and the day in
    // DL, so 15 March is 030Fh.
    r.cx = year_word;
    r.dx = month_day_word;
    call(r);
    return r.al();
}

DosTime Dos::get_time() {
    Regs r = request(0x2C);
    call(r);
    return DosTime{r.ch(), r.cl(), r.dh(), r.dl()};
}

uint8_t Dos::set_time(uint16_t hour_minute_word, uint16_t second_hundredths_word, uint8_t subfunction) {
    Regs r = request(0x2D);
    r.set_al(subfunction);
    // Hour and minute share a word, hour high: 14:30 is 0E1Eh. Seconds and hundredths are packed
    // likewise.
    r.cx = hour_minute_word;
    r.dx = second_hundredths_word;
    call(r);
    return r.al();
}

// --- vectors ---

void Dos::set_vector(uint8_t n, FarPtr handler) {
    Regs r = request(0x25);
    r.set_al(n);
    r.ds = handler.seg;
    r.dx = handler.off;
    call(r);
}

FarPtr Dos::get_vector(uint8_t n) {
    Regs r = request(0x35);
    r.set_al(n);
    call(r);
    return FarPtr(r.es, r.bx);
}

// --- memory and processes ---

Result<uint16_t> Dos::allocate(uint16_t paragraphs) {
    Regs r = request(0x48);
    r.bx = paragraphs;
    call(r);
    // Built by hand because failure() would lose BX, the size of the largest free block, which a
    // caller can use to ask again.
    if (r.carry()) return Result<uint16_t>{Status::failure(r.ax), r.bx};
    return Result<uint16_t>::success(r.ax);
}

Status Dos::release(uint16_t segment) {
    Regs r = request(0x49);
    r.es = segment;
    call(r);
    return status_of(r);
}

Result<uint16_t> Dos::resize(uint16_t segment, uint16_t paragraphs) {
    Regs r = request(0x4A);
    r.es = segment;
    r.bx = paragraphs;
    call(r);
    if (r.carry()) return Result<uint16_t>{Status::failure(r.ax), r.bx};
    // 4Ah has no size to report on success, so the size asked for is returned.
    return Result<uint16_t>::success(paragraphs);
}

Status Dos::exec(const std::string& path, FarPtr param_block) {
    // The slice stays in use for as long as the launched program runs, so requests made meanwhile
    // on this thread stack above it.
    Scratch s(m_, uint32_t(path.size()) + 1);
    if (!s.ok()) return Status::failure(DOS_INSUFFICIENT_MEMORY);
    m_.mem.write_string(s.ptr(), path);
    return exec_at(s.ptr(), param_block);
}

Status Dos::exec_with_tail(FarPtr area, const std::string& path, const std::string& tail, uint16_t env_seg) {
    // The 14-byte parameter block lies at 0. The longest tail fills 10h to 8Fh: a count byte, 126
    // characters and the CR. The path has 100h to 1FFh, NUL included, so 255 characters is its
    // limit.
    constexpr uint16_t TAIL_OFF = 0x10, PATH_OFF = 0x100, PATH_ROOM = 0x100;
    if (path.size() >= PATH_ROOM) return Status::failure(DOS_PATH_NOT_FOUND);
    Memory& mem = m_.mem;
    const FarPtr tail_at = area + TAIL_OFF;
    const FarPtr path_at = area + PATH_OFF;
    const uint8_t count = uint8_t(std::min<size_t>(tail.size(), 126));
    mem.write8(tail_at, count);
    mem.copy_in(tail_at + 1, tail.data(), count);
    // The CR closes the tail but is not part of the count; a tail longer than 126 characters is
    // cut.
    mem.write8(tail_at + uint16_t(1 + count), 0x0D);
    mem.write16(area, env_seg);
    mem.write_far(area + 2, tail_at);
    mem.write_far(area + 6, FarPtr());  // FCBs: none
    mem.write_far(area + 10, FarPtr());
    mem.write_string(path_at, path);
    return exec_at(path_at, area);
}

Status Dos::exec_at(FarPtr path, FarPtr param_block) {
    Regs r;
    r.ax = 0x4B00;
    r.ds = path.seg;
    r.dx = path.off;
    r.es = param_block.seg;
    r.bx = param_block.off;
    call(r);
    return status_of(r);
}

void Dos::terminate(uint8_t code) {
    Regs r;
    r.ax = uint16_t(0x4C00 | code);
    call(r);
    program_went_on("terminate");
}

void Dos::keep_resident(uint8_t code, uint16_t paragraphs) {
    Regs r;
    r.ax = uint16_t(0x3100 | code);
    // The number of paragraphs that stay allocated, counted from the PSP and including it.
    r.dx = paragraphs;
    call(r);
    program_went_on("keep resident");
}

// Reading the code clears it, so a caller that needs both the code and the way the program ended
// must take them from one answer.
uint16_t Dos::return_code() {
    Regs r = request(0x4D);
    call(r);
    return r.ax;
}

uint16_t Dos::get_psp() {
    Regs r = request(0x62);
    call(r);
    return r.bx;
}

}  // namespace kemo
