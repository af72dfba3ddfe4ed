#include "supervisor/launcher.h"

#include <cstring>

#include "base/state.h"
#include "base/storage.h"
#include "platform/dos_api.h"
#include "platform/machine.h"
#include "supervisor/data_area.h"
#include "supervisor/interceptor.h"

namespace kemo {

namespace {

// The launches made so far. On this platform DOS's load-and-execute returns
// to its caller like a call, so there is no stack position to resume; each
// context records the serial number of its launch instead, which makes the
// entries of nested launches tell apart.
uint32_t g_launches = 0;

// One indivisible read-modify-write of TB_FLAG.
void tb_update(uint8_t clear, uint8_t set) {
    uint8_t old = STATE.TB_FLAG.load();
    while (!STATE.TB_FLAG.compare_exchange_weak(old, uint8_t((old & ~clear) | set))) {
    }
}

void stage_param_block() {
    Memory& mem = active_machine()->mem;
    const FarPtr pars = data_ptr(data_area::PARS_OFF);
    mem.write16(pars, PARS.ENV_SEG);
    mem.write_far(pars + 2, PARS.TAIL);
    mem.write_far(pars + 6, PARS.FCB_1);
    mem.write_far(pars + 10, PARS.FCB_2);
    mem.copy_in(data_ptr(data_area::CMDTAIL_OFF), CMDTAIL, CMDTAIL_SIZE);
    mem.copy_in(data_ptr(data_area::FCB1_OFF), FCB1, FCB_SIZE);
    mem.copy_in(data_ptr(data_area::FCB2_OFF), FCB2, FCB_SIZE);
}

// DOS has returned from the load-and-execute request, after the child ended
// or after the load failed.
Status RECOVER_CHILD(Status dos_status) {
    cli();
    CSV_IND = uint16_t(CSV_IND - sizeof(CSV));
    if (CSV_IND == 0) {
        // The outermost child has ended; an abort request raised for it must
        // not end the executive's next launch.
        tb_update(TB_CHILD | TB_ABORT, TB_EXEC);
    }
    sti();
    return dos_status;
}

// program: a path already in PC memory, or null with c_path to be staged.
Status launch(FarPtr program, const char* c_path, FarPtr block) {
    const size_t path_len = c_path ? std::strlen(c_path) : 0;
    if (c_path && path_len >= data_area::PATH_ROOM) return Status::failure(DOS_PATH_NOT_FOUND);
    if (DATA_SEG == 0 || active_machine() == nullptr) return Status::failure(DOS_INSUFFICIENT_MEMORY);
    if (CSV_IND == 0) release_ended_residents();

    const bool was_enabled = interrupts_enabled();
    cli();
    if (CSV_IND >= CSV_MAX_IND) {
        if (was_enabled) sti();
        return Status::failure(DOS_INSUFFICIENT_MEMORY);
    }
    if (CSV_IND == 0) {
        // The executive gives the console to its outermost child.
        tb_update(TB_EXEC | TB_DRAWN, TB_CHILD);
    }
    CSV_IND = uint16_t(CSV_IND + sizeof(CSV));
    CSV& top = CSV_TAB[CSV_IND / sizeof(CSV)];
    ++g_launches;
    top.STKPTR = uint16_t(g_launches);
    top.STKSEG = uint16_t(g_launches >> 16);

    if (block == PARAM_BLOCK) stage_param_block();
    if (c_path) {
        active_machine()->mem.write_string(data_ptr(data_area::PATH_OFF), c_path);
        program = data_ptr(data_area::PATH_OFF);
    }
    // Issued with interrupts still disabled; the DOS service handler enables
    // them and passes the request on.
    const Status loaded = active_dos().exec_at(program, block);
    return RECOVER_CHILD(loaded);
}

}  // namespace

Status LAUNCH_CHILD(FarPtr program, FarPtr block) { return launch(program, nullptr, block); }

Status LAUNCH_CHILD(const char* program, FarPtr block) { return launch(FarPtr(), program, block); }

Status SELECT_PATH(const char* path) {
    if (path[0] == '\0') return Status::success();
    Dos dos = active_dos();
    if (path[1] == ':') {
        const char d = path[0];
        if (d >= 'A' && d <= 'Z') dos.select_disk(uint8_t(d - 'A'));
        else if (d >= 'a' && d <= 'z') dos.select_disk(uint8_t(d - 'a'));
        else return Status::failure(DOS_INVALID_DRIVE);
    }
    return dos.set_directory(path);
}

}  // namespace kemo
