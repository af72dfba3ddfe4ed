/*
 * Assembles the PC: the BIOS and DOS parts are built on one machine, then installed, and only then
 * are the video mode, the drives and the clock hooks set. Later calls are passed to the part
 * concerned.
 */
#include "platform/pc.h"

#include "platform/bios/keyboard.h"
#include "platform/bios/services.h"
#include "platform/bios/video.h"
#include "platform/dos/kernel.h"
#include "platform/layout.h"

namespace kemo {

namespace {

// The video mode the BIOS starts in, from the equipment word's bits 4-5.
uint8_t start_mode(uint16_t equipment) {
    // The default equipment word 0020h gives 2 here, hence mode 3.
    switch ((equipment >> 4) & 3) {
        case 1: return 1;  // 40x25 colour
        case 3: return 7;  // 80x25 monochrome
        default: return 3; // 80x25 colour
    }
}

}  // namespace

// The argument c is moved from, so the body reads the member config.
Pc::Pc(Backend& b, PcConfig c) : backend(b), config(std::move(c)) {
    video_ = std::make_unique<BiosVideo>(machine, config);
    keyboard_ = std::make_unique<BiosKeyboard>(machine);
    dos_ = std::make_unique<DosKernel>(*this);

    install_bios_services(machine, config);
    video_->install();
    keyboard_->install();
    dos_->install();
    video_->set_mode(start_mode(config.equipment));
    for (const auto& [letter, root] : config.drives) dos_->files.map_drive(letter, root);
    machine.set_clock_watch([this] { dos_->clock.mark(); }, [this] { return dos_->clock.moved(); });
}

// Defined here because unique_ptr needs the complete types to delete them.
Pc::~Pc() = default;

void Pc::timer_interrupt() {
    Regs r;
    machine.raise(0x08, r);
}

uint16_t Pc::create_root_program(const std::vector<std::string>& env, const std::string& own_path,
                                 const std::string& command_tail) {
    return dos_->process.create_root(env, own_path, command_tail);
}

}  // namespace kemo
