// The schedule loader on any record file. The first four bytes set DOSTIME
// (the load counts first delays from it); the rest is KEMO.RTS.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "schedule/loader.h"

using namespace kemo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 256 * RECORD_SIZE + 4) return -1;
    fuzz::begin_input();
    SimPc& sim = fuzz::sim();
    Dos dos = sim.api();
    uint32_t now = 0;
    std::memcpy(&now, data, 4);
    sim.write_file(SCH_FILE, fuzz::bytes(data + 4, size - 4));
    const Result<uint16_t> file = dos.open(SCH_FILE, OPEN_READ);
    if (!file) __builtin_trap();
    FILE_HANDLE = file.value;
    STATE.DOSTIME = now;
    STATE.REMAIN = 0;
    (void)SCHED_UPDATE();
    dos.close(FILE_HANDLE);

    // Every time part on its own, as the editor checks them.
    for (size_t at = 4; at + TIME_PART <= size; at += RECORD_SIZE) (void)CHECK_RECORD(data + at);
    return 0;
}
