// The modelled PC as a whole: the machine, the BIOS, DOS, and the backend
// that makes the clock and the programs real.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/machine.h"

namespace kemo {

class BiosVideo;
class BiosKeyboard;
class DosKernel;

struct PcConfig {
    // BIOS equipment word (interrupt 11h). Bits 4-5: 10b colour 80x25,
    // 11b monochrome 80x25.
    uint16_t equipment = 0x0020;
    // Whether the video BIOS answers the EGA information request.
    bool ega_present = true;
    // Drive letter -> host directory. The current drive at start is the
    // first entry.
    std::vector<std::pair<char, std::string>> drives;
    // Size of the memory block DOS gives a program it loads (its PSP
    // included), in paragraphs; 4Bh fails with error 8 when it is not free.
    uint16_t program_paragraphs = 0x0800;
};

class Pc {
public:
    Pc(Backend& backend, PcConfig config);
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    Machine machine;
    Backend& backend;
    const PcConfig config;

    BiosVideo& video() { return *video_; }
    BiosKeyboard& keyboard() { return *keyboard_; }
    DosKernel& dos() { return *dos_; }

    // One timer interrupt (08h): the BIOS counts it and raises the user tick
    // 1Ch. Backends call this from their tick source.
    void timer_interrupt();

    // Makes a program prefix and environment for a program that the host
    // started itself (the executive), and makes it the current program.
    // env holds "NAME=value" strings; own_path is the full DOS path of the
    // program, stored after the environment as DOS 3 does.
    uint16_t create_root_program(const std::vector<std::string>& env, const std::string& own_path,
                                 const std::string& command_tail);

private:
    std::unique_ptr<BiosVideo> video_;
    std::unique_ptr<BiosKeyboard> keyboard_;
    std::unique_ptr<DosKernel> dos_;
};

}  // namespace kemo
