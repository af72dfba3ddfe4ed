#include "core/start_up.h"

#include "core/executive.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "console/screen_save.h"
#include "base/screen_util.h"
#include "core/foreground.h"
#include "base/state.h"
#include "platform/dos_api.h"
#include "platform/layout.h"
#include "platform/machine.h"
#include "schedule/schedule_maker.h"
#include "supervisor/data_area.h"
#include "supervisor/exec_image.h"
#include "supervisor/interrupts.h"
#include "supervisor/launcher.h"
#include "base/storage.h"

namespace kemo {


namespace {

constexpr uint16_t NO_CODE = 0;  // a failure of the executive's own, no DOS code
constexpr uint16_t NO_COMSPEC = 0xEC;  // the environment in use names no command interpreter
constexpr uint16_t PSP_TAIL_COUNT = 0x80;
constexpr uint16_t PSP_TAIL_TEXT = 0x81;
constexpr uint16_t PSP_ENV_SEG = 0x2C;
constexpr uint16_t ENV_SCAN_LIMIT = 0x8000;
constexpr char COM_STR[] = "COMSPEC=";
constexpr int COM_STR_LEN = 8;
constexpr uint8_t CTRL_Z = 0x1A;

Memory& mem() { return active_machine()->mem; }

[[noreturn]] void end_start_up() { active_dos().terminate(0); }

// Names the installed copy's version (and, when it differs, both versions)
// and ends.
[[noreturn]] void report_installed_copy(uint16_t data_seg) {
    char version[VERSION_CHARS];
    mem().copy_out(version, FarPtr(data_seg, data_area::MY_VER_OFF), VERSION_CHARS);
    Dos dos = active_dos();
    std::string busy = KEMO_BUSY;
    busy.replace(KEMO_VER1_OFF, VERSION_CHARS, version, VERSION_CHARS);
    dos.print(busy);
    if (std::memcmp(version, MY_VER, VERSION_CHARS) != 0) {
        std::string diff = KEMO_DIFF;
        diff.replace(KEMO_VER2_OFF, VERSION_CHARS, version, VERSION_CHARS);
        dos.print(diff);
    }
    end_start_up();
}

// The "bo" option: exactly "bo" or "BO" after the leading spaces.
bool boot_option_given() {
    const FarPtr psp(PSPSEG, 0);
    const uint8_t count = mem().read8(psp + PSP_TAIL_COUNT);
    int i = 0;
    while (i < count && mem().read8(psp + uint16_t(PSP_TAIL_TEXT + i)) == ' ') ++i;
    if (count - i < 2) return false;
    const char a = char(mem().read8(psp + uint16_t(PSP_TAIL_TEXT + i)));
    const char b = char(mem().read8(psp + uint16_t(PSP_TAIL_TEXT + i + 1)));
    return (a == 'b' && b == 'o') || (a == 'B' && b == 'O');
}

// Offset of the value of the first string that begins with "COMSPEC=", or
// failure at the empty string that ends the environment or after 32 KiB.
Result<uint16_t> find_comspec(uint16_t env) {
    uint16_t at = 0;
    while (at < ENV_SCAN_LIMIT) {
        if (mem().read8(FarPtr(env, at)) == 0) break;
        char head[COM_STR_LEN];
        mem().copy_out(head, FarPtr(env, at), COM_STR_LEN);
        if (std::memcmp(head, COM_STR, COM_STR_LEN) == 0) return Result<uint16_t>::success(uint16_t(at + COM_STR_LEN));
        while (at < ENV_SCAN_LIMIT && mem().read8(FarPtr(env, at)) != 0) ++at;
        ++at;
    }
    return Result<uint16_t>::failure(NO_COMSPEC);
}

// Offset of the program's own path: behind the NUL NUL that ends the
// strings and the 16-bit count after it, scanning from `from`.
Result<uint16_t> find_own_path(uint16_t env, uint16_t from) {
    for (uint32_t at = from; at < uint32_t(from) + ENV_SCAN_LIMIT; ++at) {
        const FarPtr p(env, uint16_t(at));
        if (mem().read8(p) == 0 && mem().read8(p + 1) == 0) return Result<uint16_t>::success(uint16_t(at + 4));
    }
    return Result<uint16_t>::failure(NO_CODE);
}

// TEXT_FILE becomes the own path with "EPD" for its last three characters.
Status derive_help_file(FarPtr own_path) {
    char path[OWN_PATH_ROOM];
    mem().copy_out(path, own_path, OWN_PATH_ROOM);
    const void* nul = std::memchr(path, 0, OWN_PATH_ROOM);
    if (nul == nullptr) return Status::failure(NO_CODE);
    const size_t length = size_t(static_cast<const char*>(nul) - path);
    if (length < 3) return Status::failure(NO_CODE);  // no name with an extension to change
    std::memcpy(path + length - 3, "EPD", 3);
    std::memcpy(TEXT_FILE, path, length + 1);
    return Status::success();
}

}  // namespace

Status GET_ENVIR() {
    Dos dos = active_dos();
    const Result<uint16_t> file = dos.open(BOOT_FILE, OPEN_READ);
    if (!file) return file.status;
    const FarPtr block(exec_image::boot_env_seg(), 0);
    const Result<uint16_t> got = dos.read_to(file.value, block, exec_image::BOOT_ENV_SIZE);
    if (!got || got.value == 0) {
        dos.close(file.value);
        return got ? Status::failure(NO_CODE) : got.status;
    }

    uint8_t raw[exec_image::BOOT_ENV_SIZE];
    uint8_t text[exec_image::BOOT_ENV_SIZE] = {};
    mem().copy_out(raw, block, got.value);
    size_t n = 0;
    for (size_t i = 0; i < got.value; ++i) {
        const uint8_t c = raw[i];
        if (c == CTRL_Z) break;
        if (c == CR) {
            text[n++] = 0;
            ++i;  // the line feed after it
        } else if (c == LF) {
            text[n++] = 0;  // a line ended by LF alone ends it all the same
        } else {
            text[n++] = c;
        }
    }
    // Leave room for the two NULs that close the environment.
    n = std::min(n, size_t(exec_image::BOOT_ENV_SIZE - 2));
    text[n] = 0;
    text[n + 1] = 0;
    mem().copy_in(block, text, sizeof text);
    dos.close(file.value);
    return Status::success();
}

Status CMD_DECODER() {
    const uint16_t own_env = mem().read16(FarPtr(PSPSEG, PSP_ENV_SEG));
    const bool boot = boot_option_given() && GET_ENVIR();
    if (boot) PARS.ENV_SEG = exec_image::boot_env_seg();
    const uint16_t env = boot ? PARS.ENV_SEG : own_env;

    const Result<uint16_t> comspec = find_comspec(env);
    if (!comspec) return comspec.status;
    COMSPEC_PNAME = FarPtr(env, comspec.value);

    const Result<uint16_t> own_path = find_own_path(own_env, boot ? uint16_t(0) : comspec.value);
    if (!own_path) return own_path.status;
    return derive_help_file(FarPtr(own_env, own_path.value));
}

void START_UP() {
    connect_hooks();
    Dos dos = active_dos();
    Bios bios = active_bios();

    if (bios.shift_flags() & SHIFT_ALT) end_start_up();

    // The own prefix and data area are taken over only once the residency
    // check has passed: a copy that ends because another is installed must
    // leave that copy's state as it found it.
    const uint16_t psp = dos.get_psp();
    Regs query;
    make_residency_query(query);
    bios.system_services(query);
    const uint16_t installed = installed_copy_segment(query);
    if (installed != 0) report_installed_copy(installed);
    PSPSEG = psp;
    exec_image::place_image(PSPSEG);

    CSV& fg = CSV_TAB[0];
    const VideoMode video = bios.get_mode();
    fg.VID_MODE = video.mode;
    fg.VID_PAGE = video.page;
    fg.VID_SEG = video.mode == 7 ? layout::MONO_SEG : layout::COLOUR_SEG;

    if (const Status decoded = CMD_DECODER(); !decoded) {
        // Without a command interpreter there is nothing to run the shell
        // or the start batch with: said, and a failure (the boot
        // environment KEMO.IBE most likely lacks it).
        if (decoded.code == NO_COMSPEC) {
            dos.print(NO_COMSPEC_MSG);
            dos.terminate(1);
        }
        end_start_up();
    }
    if (!CAPTURE_PATH(HOME_DIR)) end_start_up();
    SCHEDULE_MAKER();
    LOAD_INTERRUPTS();

    VIDEO_FILE[0] = HOME_DIR[0];
    cli();
    mem().write8(layout::KBD_FLAGS, uint8_t(mem().read8(layout::KBD_FLAGS) | SCROLL_LOCK));
    sti();

    if (PARS.ENV_SEG != 0 && PARS.ENV_SEG == exec_image::boot_env_seg()) {
        std::memcpy(CMDTAIL, AUTOBAT, sizeof AUTOBAT);
        const char* batch = reinterpret_cast<const char*>(CMDTAIL + AUTOBAT_NAME_OFF);
        const Result<uint16_t> file = dos.open(batch, OPEN_READ);
        if (file && dos.close(file.value)) {
            CMDTAIL[sizeof AUTOBAT - 1] = CR;
            MAIN();
        }
    }
    MAIN1();
}

}  // namespace kemo
