#include "supervisor/exec_image.h"

#include "platform/machine.h"
#include "supervisor/code_segment.h"
#include "supervisor/launcher.h"

namespace kemo::exec_image {

void place_image(uint16_t psp) {
    DATA_SEG = uint16_t(psp + PSP_PARAGRAPHS);
    CODE_SEG = uint16_t(psp + CODE_FROM_PSP);
    Memory& mem = active_machine()->mem;
    mem.fill(data_ptr(0), 0, DATA_BYTES);
    mem.copy_in(data_ptr(data_area::SIGNAT_OFF), SIGNAT, sizeof SIGNAT - 1);
    mem.copy_in(data_ptr(data_area::MY_VER_OFF), MY_VER, sizeof MY_VER - 1);
    PARS.TAIL = data_ptr(data_area::CMDTAIL_OFF);
    PARS.FCB_1 = data_ptr(data_area::FCB1_OFF);
    PARS.FCB_2 = data_ptr(data_area::FCB2_OFF);
    PARAM_BLOCK = data_ptr(data_area::PARS_OFF);
}

}  // namespace kemo::exec_image
