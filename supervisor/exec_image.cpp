/*
 * Derives both segments from the prefix: psp 1000h gives DATA_SEG 1010h and CODE_SEG 107Ch.
 */
#include "supervisor/exec_image.h"

#include "supervisor/code_segment.h"

namespace kemo::exec_image {

void place_image(uint16_t psp) {
    CODE_SEG = uint16_t(psp + CODE_FROM_PSP);
    init_data_area_at(uint16_t(psp + PSP_PARAGRAPHS), DATA_BYTES);
}

}  // namespace kemo::exec_image
