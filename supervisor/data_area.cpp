#include "supervisor/data_area.h"

#include "platform/dos_api.h"
#include "base/storage.h"

namespace kemo {

uint16_t DATA_SEG = 0;

Status init_data_area() {
    Dos dos = active_dos();
    const Result<uint16_t> block = dos.allocate(data_area::PARAGRAPHS);
    if (!block) return block.status;
    init_data_area_at(block.value, data_area::SIZE);
    return Status::success();
}

void init_data_area_at(uint16_t seg, uint16_t bytes) {
    // Set first, since data_ptr() builds the addresses below from it.
    DATA_SEG = seg;
    Memory& mem = active_machine()->mem;
    mem.fill(data_ptr(0), 0, bytes);
    // Dropping the NUL leaves 10 bytes at offsets 0 to 9, right up to the version.
    mem.copy_in(data_ptr(data_area::SIGNAT_OFF), SIGNAT, sizeof SIGNAT - 1);
    mem.copy_in(data_ptr(data_area::MY_VER_OFF), MY_VER, sizeof MY_VER - 1);

    PARS.TAIL = data_ptr(data_area::CMDTAIL_OFF);
    PARS.FCB_1 = data_ptr(data_area::FCB1_OFF);
    PARS.FCB_2 = data_ptr(data_area::FCB2_OFF);
    PARAM_BLOCK = data_ptr(data_area::PARS_OFF);
}

}  // namespace kemo
