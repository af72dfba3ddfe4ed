// DOS programs: program segment prefixes, environment blocks, load and
// execute (4Bh/00h), the ends of programs (00h, 4Ch, 31h and the interrupts
// 20h and 27h) and the return code (4Dh).
//
// A program's memory: its environment block and its PSP block, both owned by
// its PSP. The PSP block is PcConfig::program_paragraphs long (PSP included).
// An environment block holds "NAME=value" strings, each NUL-ended, an empty
// string, the word 1 and the program's full DOS path, NUL-ended.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/machine.h"
#include "platform/types.h"

namespace kemo {

class DosKernel;

// Offsets in a program segment prefix.
namespace psp {
constexpr uint16_t INT20 = 0x00;            // CD 20
constexpr uint16_t TOP = 0x02;              // first segment beyond the program's block
constexpr uint16_t TERMINATE_VEC = 0x0A;    // vector 22h at the start
constexpr uint16_t BREAK_VEC = 0x0E;        // vector 23h at the start, put back at the end
constexpr uint16_t ERROR_VEC = 0x12;        // vector 24h at the start, put back at the end
constexpr uint16_t PARENT = 0x16;
constexpr uint16_t HANDLES = 0x18;          // 20 bytes
constexpr uint16_t ENV = 0x2C;
constexpr uint16_t HANDLE_COUNT = 0x32;
constexpr uint16_t HANDLE_TABLE = 0x34;
constexpr uint16_t DOS_CALL = 0x50;         // CD 21 CB
constexpr uint16_t FCB1 = 0x5C;
constexpr uint16_t FCB2 = 0x6C;
constexpr uint16_t TAIL = 0x80;             // count byte, text, CR
constexpr uint16_t SIZE = 0x100;
constexpr uint16_t PARAGRAPHS = SIZE / 16;
}  // namespace psp

// Environment blocks DOS builds are at most this long.
constexpr uint16_t ENV_MAX_BYTES = 0x8000;

// The strings of an environment block (without the closing empty string).
// Fails with 10 when no closing empty string is found within ENV_MAX_BYTES.
Result<std::vector<std::string>> environment_strings(const Memory& mem, uint16_t env_seg);
// The program path stored after the strings (empty when the count word is 0).
std::string environment_program_path(const Memory& mem, uint16_t env_seg);
// The command tail of a PSP: the counted text at 80h, without count and CR.
std::string command_tail(const Memory& mem, uint16_t psp_seg);

class DosProcess {
public:
    DosProcess(Pc& pc, DosKernel& kernel) : pc_(pc), kernel_(kernel) {}

    uint16_t current_psp() const { return current_psp_; }
    void set_current_psp(uint16_t psp) { current_psp_ = psp; }
    // Launches in progress (4Bh requests that have not returned).
    size_t depth() const { return frames_.size(); }

    // 4Bh/00h on a path and a parameter block: returns after the program
    // has ended, or at once with the error of the load.
    Status exec(const std::string& path, FarPtr param_block);

    // The DOS side of the current program's end: vectors 23h and 24h put
    // back from its PSP, and either (kind Resident) its PSP block cut to
    // keep_paragraphs, at least 6 (0xFFFF: left as it is), with its files
    // left open, or
    // its files closed and all its blocks released; the return code noted
    // for 4Dh and the parent made current. A backend whose programs end on
    // their own (a host process exiting) calls this before run_program
    // returns; 4Bh does it with code 0 for a program that ended otherwise.
    void retire_current(uint8_t code, EndKind kind, uint16_t keep_paragraphs);
    // 00h, 4Ch, 31h: retire_current, then the backend's end_program.
    void terminate(uint8_t code, EndKind kind, uint16_t keep_paragraphs);

    // 4Dh: AH how the last program ended, AL its code; read once, then 0.
    uint16_t take_return_code();
    // The program the last load-and-execute asked for: its host path when
    // the DOS path could be resolved, else the DOS path as given.
    const std::string& last_exec_path() const { return last_exec_path_; }

    // A PSP and environment for a program the host started itself, made the
    // current program. 0 when memory is short.
    uint16_t create_root(const std::vector<std::string>& env, const std::string& own_path,
                         const std::string& tail);

    // The full DOS path of a path as the current drive and directory make
    // it ("prog.exe" in C:\WORK gives "C:\WORK\PROG.EXE"). A host absolute
    // path (beginning with "/") stays as it is.
    std::string full_path(const std::string& path) const;

private:
    struct Frame {
        uint16_t child = 0;
        uint16_t parent = 0;
        bool retired = false;
    };

    // Builds an environment block owned by owner; 8 when memory is short.
    Result<uint16_t> build_environment(const std::vector<std::string>& strings, const std::string& own_path);
    void write_psp(uint16_t psp_seg, uint16_t parent, uint16_t env_seg, FarPtr tail, FarPtr fcb1, FarPtr fcb2);

    Pc& pc_;
    DosKernel& kernel_;
    uint16_t current_psp_ = 0;
    uint16_t last_return_ = 0;
    std::string last_exec_path_;
    std::vector<Frame> frames_;
};

}  // namespace kemo
