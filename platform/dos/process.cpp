/*
 * Starts and ends programs: exec() builds an environment block, a program block and a PSP for the
 * child, lets the backend run it, and then restores the parent. Programs nest, so a stack of
 * frames remembers each child and its parent while current_psp_ names the running one. A program
 * that ends itself goes through terminate(), which settles its DOS state and marks its frame
 * retired before the backend is told; exec() checks that mark so as not to end the child twice.
 * create_root() sets up a program in the same way but without a frame and without running it.
 */
#include "platform/dos/process.h"

#include <algorithm>
#include <filesystem>

#include "platform/dos/kernel.h"
#include "platform/dos/path_lookup.h"
#include "platform/pc.h"

namespace kemo {

namespace {

constexpr uint8_t CR = 0x0D;
constexpr uint8_t MAX_TAIL = 126;  // count byte, 126 characters, CR: 80h-FFh
constexpr uint8_t FCB_COPY = 16;
// As a paragraph count, this makes retire_current() leave the resident block at its present size.
constexpr uint16_t KEEP_AS_IS = 0xFFFF;
constexpr uint16_t MIN_RESIDENT = 6;  // DOS keeps at least this much of a resident PSP block

char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string upper(std::string s) {
    for (char& c : s) c = upper(c);
    return s;
}

void blank_fcb(Memory& mem, FarPtr at) {
    mem.fill(at, 0, FCB_COPY);
    // Drive byte 0, eleven spaces for the name and extension, and zeros in the last four bytes.
    mem.fill(at + 1, ' ', 11);
}

}  // namespace

// The strings lie end to end, each closed by a zero byte, and an empty string ends the list. For
// "A=1" and "B=2" the reads start at 0, 4 and 8, and the one at 8 is empty. Segment 0 counts as an
// empty environment, while a list with no end within ENV_MAX_BYTES is an error.
Result<std::vector<std::string>> environment_strings(const Memory& mem, uint16_t env_seg) {
    using R = Result<std::vector<std::string>>;
    std::vector<std::string> out;
    if (env_seg == 0) return R::success(out);
    uint32_t at = 0;
    while (at < ENV_MAX_BYTES) {
        const std::string s = mem.read_string(FarPtr(env_seg, uint16_t(at)), ENV_MAX_BYTES - at);
        if (s.empty()) return R::success(out);
        at += uint32_t(s.size()) + 1;
        out.push_back(s);
    }
    return R::failure(DOS_BAD_ENVIRONMENT);
}

std::string environment_program_path(const Memory& mem, uint16_t env_seg) {
    const Result<std::vector<std::string>> strings = environment_strings(mem, env_seg);
    if (!strings || env_seg == 0) return {};
    uint32_t at = 0;
    // The path follows the strings, so their lengths give its place: "A=1" and "B=2" take 8 bytes,
    // the empty string is at 8, a count word at 9 and the path at 11. This must match the layout
    // that build_environment() writes.
    for (const std::string& s : strings.value) at += uint32_t(s.size()) + 1;
    at += 1;  // the empty string
    if (mem.read16(FarPtr(env_seg, uint16_t(at))) == 0) return {};
    return mem.read_string(FarPtr(env_seg, uint16_t(at + 2)), 256);
}

std::string command_tail(const Memory& mem, uint16_t psp_seg) {
    // The count byte lies in memory that programs can change, so it is capped to keep the read
    // inside the PSP.
    const uint8_t count = std::min(mem.read8(FarPtr(psp_seg, psp::TAIL)), MAX_TAIL);
    std::string s(count, '\0');
    mem.copy_out(s.data(), FarPtr(psp_seg, psp::TAIL + 1), count);
    return s;
}

std::string DosProcess::full_path(const std::string& path) const {
    // A leading "/" marks a host path, which is returned unchanged, case included.
    if (!path.empty() && path[0] == '/') return path;
    const DosFileLayer& files = kernel_.files;
    char drive = char('A' + files.current_drive());
    std::string rest = path;
    if (path.size() >= 2 && path[1] == ':') {
        drive = upper(path[0]);
        rest = path.substr(2);
    }
    std::vector<std::string> parts;
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
        // get_directory() numbers drives from 1, so C is 3. If it fails, the path is taken from
        // the root of the drive.
        const Result<std::string> dir = files.get_directory(uint8_t(drive - 'A' + 1));
        if (dir) append_dos_components(parts, dir.value);
    }
    append_dos_components(parts, rest);
    std::string full = std::string(1, drive) + ":";
    // With components present, the loop below supplies the separators; only the bare root needs
    // its own, as in "C:\".
    if (parts.empty()) full += '\\';
    for (const std::string& p : parts) full += '\\' + p;
    return upper(full);
}

Result<uint16_t> DosProcess::build_environment(const std::vector<std::string>& strings, const std::string& own_path) {
    using R = Result<uint16_t>;
    // The closing empty string, the count word, and the path with its zero byte. For "A=1", "B=2"
    // and "C:\X.EXE" that is 12 + 8 = 20 bytes, or 2 paragraphs.
    uint32_t bytes = 1 + 2 + uint32_t(own_path.size()) + 1;
    for (const std::string& s : strings) bytes += uint32_t(s.size()) + 1;
    if (bytes > ENV_MAX_BYTES) return R::failure(DOS_BAD_ENVIRONMENT);
    // The block belongs at first to the current program; the caller must hand it to the new one
    // with set_owner().
    const Result<uint16_t> block = kernel_.memory.allocate(uint16_t((bytes + 15) / 16), kernel_.current_owner());
    if (!block) return R::failure(block.status.code);

    Memory& mem = pc_.machine.mem;
    uint16_t at = 0;
    for (const std::string& s : strings) {
        mem.write_string(FarPtr(block.value, at), s);
        at = uint16_t(at + s.size() + 1);
    }
    mem.write8(FarPtr(block.value, at), 0);
    mem.write16(FarPtr(block.value, uint16_t(at + 1)), 1);
    mem.write_string(FarPtr(block.value, uint16_t(at + 3)), own_path);
    return block;
}

void DosProcess::write_psp(uint16_t seg, uint16_t parent, uint16_t env_seg, FarPtr tail, FarPtr fcb1, FarPtr fcb2) {
    Memory& mem = pc_.machine.mem;
    Machine& m = pc_.machine;
    const FarPtr base(seg, 0);
    mem.fill(base, 0, psp::SIZE);
    // Stored low byte first, this is CD 20, the instruction INT 20h, so a jump to offset 0 of the
    // PSP terminates the program.
    mem.write16(base + psp::INT20, 0x20CD);
    mem.write16(base + psp::TOP, uint16_t(seg + pc_.config.program_paragraphs));
    // The present vectors are saved here so that retire_current() can put 23h and 24h back when
    // the program ends.
    mem.write_far(base + psp::TERMINATE_VEC, m.vector(0x22));
    mem.write_far(base + psp::BREAK_VEC, m.vector(0x23));
    mem.write_far(base + psp::ERROR_VEC, m.vector(0x24));
    mem.write16(base + psp::PARENT, parent);
    // Handles 0-2 the console, 3 the auxiliary port, 4 the printer, the rest unused.
    mem.fill(base + psp::HANDLES, 0xFF, 20);
    const uint8_t devices[] = {1, 1, 1, 0, 2};
    mem.copy_in(base + psp::HANDLES, devices, sizeof devices);
    mem.write16(base + psp::ENV, env_seg);
    mem.write16(base + psp::HANDLE_COUNT, 20);
    mem.write_far(base + psp::HANDLE_TABLE, base + psp::HANDLES);
    // INT 21h followed by a far return, which lets a program reach DOS by a far call into its PSP.
    const uint8_t dos_call[] = {0xCD, 0x21, 0xCB};
    mem.copy_in(base + psp::DOS_CALL, dos_call, sizeof dos_call);

    for (auto [from, to] : {std::pair{fcb1, psp::FCB1}, std::pair{fcb2, psp::FCB2}}) {
        if (from.is_null()) {
            blank_fcb(mem, base + to);
        } else {
            uint8_t fcb[FCB_COPY];
            mem.copy_out(fcb, from, FCB_COPY);
            mem.copy_in(base + to, fcb, FCB_COPY);
        }
    }

    uint8_t count = 0;
    if (!tail.is_null()) {
        count = std::min(mem.read8(tail), MAX_TAIL);
        uint8_t text[MAX_TAIL];
        mem.copy_out(text, tail + 1, count);
        mem.copy_in(base + uint16_t(psp::TAIL + 1), text, count);
    }
    mem.write8(base + psp::TAIL, count);
    // With the largest count, 126, the CR falls on the last byte of the PSP.
    mem.write8(base + uint16_t(psp::TAIL + 1 + count), CR);
}

Status DosProcess::exec(const std::string& path, FarPtr block) {
    // Recorded before any check, so even a failed request leaves its path here; the host path
    // replaces it once it is resolved.
    last_exec_path_ = path;
    if (path.empty()) return Status::failure(DOS_FILE_NOT_FOUND);
    const Result<std::string> host = kernel_.files.resolve(path);
    if (host) last_exec_path_ = host.value;
    if (!host) return host.status;
    std::error_code ec;
    const auto kind = std::filesystem::status(host.value, ec).type();
    if (kind == std::filesystem::file_type::not_found || kind == std::filesystem::file_type::none)
        return Status::failure(DOS_FILE_NOT_FOUND);
    if (kind == std::filesystem::file_type::directory) return Status::failure(DOS_ACCESS_DENIED);
    if (const uint16_t e = pc_.backend.check_loadable(host.value)) return Status::failure(e);

    Memory& mem = pc_.machine.mem;
    // The parameter block holds the environment segment at 0 and far pointers to the command tail
    // at 2 and the two FCBs at 6 and 10. An environment segment of 0 means the child gets a copy
    // of its parent's.
    const uint16_t given_env = mem.read16(block);
    const FarPtr tail = mem.read_far(block + 2);
    const FarPtr fcb1 = mem.read_far(block + 6);
    const FarPtr fcb2 = mem.read_far(block + 10);

    const uint16_t parent = current_psp_;
    const uint16_t source_env = given_env ? given_env : (parent ? mem.read16(FarPtr(parent, psp::ENV)) : 0);
    const Result<std::vector<std::string>> strings = environment_strings(mem, source_env);
    if (!strings) return strings.status;
    const std::string own_path = full_path(path);

    const Result<uint16_t> env = build_environment(strings.value, own_path);
    if (!env) return env.status;
    const Result<uint16_t> child = kernel_.memory.allocate(pc_.config.program_paragraphs, kernel_.current_owner());
    if (!child) {
        // The environment is the only thing taken so far, so releasing it undoes the whole
        // attempt.
        kernel_.memory.release(env.value);
        return Status::failure(DOS_INSUFFICIENT_MEMORY);
    }
    // Both blocks were allocated in the parent's name. Once the child owns them,
    // release_owned_by() frees the pair when it ends, and the parent's own end doesn't touch them.
    kernel_.memory.set_owner(env.value, child.value);
    kernel_.memory.set_owner(child.value, child.value);
    write_psp(child.value, parent, env.value, tail, fcb1, fcb2);

    // The frame must be in place before the program runs, because retire_current() marks the top
    // frame.
    frames_.push_back(Frame{child.value, parent, false});
    current_psp_ = child.value;
    const ProgramStart start{path, host.value, child.value, env.value};
    const Status ran = pc_.backend.run_program(pc_, start);

    const Frame frame = frames_.back();
    frames_.pop_back();
    // Not retired means that the backend came back without terminate(). After a successful run
    // this counts as a normal end with code 0; after a failed one only files and memory are given
    // back, and the last return code stays as it was.
    if (!frame.retired) {
        current_psp_ = frame.child;
        if (ran) {
            retire_current(0, EndKind::Normal, 0);
        } else {
            kernel_.close_files_of(frame.child);
            kernel_.memory.release_owned_by(frame.child);
        }
    }
    // The parent comes from the frame, not from the PSP, whose copy lies in memory that the child
    // could have overwritten.
    current_psp_ = frame.parent;
    return ran ? Status::success() : ran;
}

void DosProcess::retire_current(uint8_t code, EndKind kind, uint16_t keep_paragraphs) {
    // The kind goes in the high byte and the code in the low one: kind 3 with code 5 would give
    // 0305h. It is recorded even when no program is current.
    last_return_ = uint16_t((uint16_t(kind) << 8) | code);
    const uint16_t seg = current_psp_;
    if (seg == 0) return;
    Machine& m = pc_.machine;
    const FarPtr base(seg, 0);
    const uint16_t parent = m.mem.read16(base + psp::PARENT);
    m.set_vector(0x23, m.mem.read_far(base + psp::BREAK_VEC));
    m.set_vector(0x24, m.mem.read_far(base + psp::ERROR_VEC));
    if (kind == EndKind::Resident) {
        // A resident program keeps its open files and its environment; only its PSP block is cut,
        // to no less than MIN_RESIDENT.
        if (keep_paragraphs != KEEP_AS_IS) kernel_.memory.resize(seg, std::max(keep_paragraphs, MIN_RESIDENT));
    } else {
        kernel_.close_files_of(seg);
        kernel_.memory.release_owned_by(seg);
    }
    if (!frames_.empty() && frames_.back().child == seg) frames_.back().retired = true;
    // A PSP that names itself as parent is the root of the chain, so no program is current after
    // it.
    current_psp_ = parent == seg ? 0 : parent;
}

void DosProcess::terminate(uint8_t code, EndKind kind, uint16_t keep_paragraphs) {
    retire_current(code, kind, keep_paragraphs);
    pc_.backend.end_program(pc_, code, kind);
}

uint16_t DosProcess::take_return_code() {
    const uint16_t code = last_return_;
    // The code can be read once; a second request gets 0.
    last_return_ = 0;
    return code;
}

uint16_t DosProcess::create_root(const std::vector<std::string>& env, const std::string& own_path,
                                 const std::string& tail) {
    const Result<uint16_t> block = build_environment(env, own_path);
    if (!block) return 0;
    const Result<uint16_t> seg = kernel_.memory.allocate(pc_.config.program_paragraphs, kernel_.current_owner());
    if (!seg) {
        kernel_.memory.release(block.value);
        return 0;
    }
    kernel_.memory.set_owner(block.value, seg.value);
    kernel_.memory.set_owner(seg.value, seg.value);
    // The tail goes through the PSP's own tail area: count, text.
    Memory& mem = pc_.machine.mem;
    // Capped before narrowing to a byte: a tail of 300 characters gives 126, where a plain cast
    // would give 44.
    const uint8_t count = uint8_t(std::min<size_t>(tail.size(), MAX_TAIL));
    // Without a current program the new PSP becomes its own parent, which retire_current() takes
    // as the end of the chain. The null tail writes an empty one, replaced just below.
    write_psp(seg.value, current_psp_ ? current_psp_ : seg.value, block.value, FarPtr(), FarPtr(), FarPtr());
    mem.write8(FarPtr(seg.value, psp::TAIL), count);
    mem.copy_in(FarPtr(seg.value, psp::TAIL + 1), tail.data(), count);
    mem.write8(FarPtr(seg.value, uint16_t(psp::TAIL + 1 + count)), CR);
    current_psp_ = seg.value;
    return seg.value;
}

}  // namespace kemo
