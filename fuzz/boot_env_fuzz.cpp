// The KEMO.IBE reader on any file, through the command decoder in boot mode
// as start-up runs it: the file becomes the boot environment block, which is
// then searched for COMSPEC. Nothing may be written past the block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/storage.h"
#include "fuzz/fuzz_support.h"
#include "supervisor/exec_image.h"
#include "supervisor/launcher.h"
#include "core/start_up.h"

using namespace kemo;

namespace {
constexpr char OWN_PATH[] = "C:\\KEMO.EXE";
constexpr char SENTINEL[] = "SENTINEL";
bool guest_ran = false;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return -1;
    SimPc& sim = fuzz::sim();
    static const bool installed = [&] {
        sim.create_root_program({"PATH=C:\\", "COMSPEC=C:\\COMMAND.COM"}, "C:\\COMMAND.COM", "");
        sim.install_guest(OWN_PATH, [](Guest& g) {
            Memory& mem = g.machine().mem;
            PSPSEG = g.psp();
            exec_image::place_image(PSPSEG);
            const FarPtr block(exec_image::boot_env_seg(), 0);
            mem.copy_in(block + exec_image::BOOT_ENV_SIZE, SENTINEL, 8);
            const Status st = CMD_DECODER();
            char after[8];
            mem.copy_out(after, block + exec_image::BOOT_ENV_SIZE, 8);
            if (std::memcmp(after, SENTINEL, 8) != 0) __builtin_trap();
            if (st) (void)mem.read_string(COMSPEC_PNAME);
            guest_ran = true;
        });
        return true;
    }();
    (void)installed;
    fuzz::begin_input();
    sim.write_file("C:\\KEMO.IBE", fuzz::bytes(data, size));
    guest_ran = false;
    if (!sim.run(OWN_PATH, " bo") || !guest_ran) __builtin_trap();
    return 0;
}
