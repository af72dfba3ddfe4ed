// The schedule compiler on any source: KEMO.IUS compiled into KEMO.TMP, and
// what it wrote loaded back as the schedule build would load it. The
// compiler only ever writes whole records.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "schedule/compiler.h"
#include "schedule/loader.h"

using namespace kemo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return -1;
    fuzz::begin_input();
    SimPc& sim = fuzz::sim();
    Dos dos = sim.api();
    sim.write_file(INP_FILE, fuzz::bytes(data, size));
    const Result<uint16_t> source = dos.open(INP_FILE, OPEN_READ);
    const Result<uint16_t> work = dos.create(TMP_FILE);
    if (!source || !work) __builtin_trap();
    INP_HANDLE = source.value;
    FILE_HANDLE = work.value;
    const Status compiled = SCHED_COMPILER();
    dos.close(INP_HANDLE);
    dos.close(FILE_HANDLE);
    INP_HANDLE = 0;

    const std::string records = sim.read_file(TMP_FILE).value_or("");
    if (records.size() % RECORD_SIZE != 0) __builtin_trap();
    if (!compiled.ok) return 0;

    const Result<uint16_t> again = dos.open(TMP_FILE, OPEN_READ);
    if (!again) __builtin_trap();
    FILE_HANDLE = again.value;
    STATE.DOSTIME = 0;
    (void)SCHED_UPDATE();
    dos.close(FILE_HANDLE);
    return 0;
}
