#include "supervisor/supervisor_reset.h"

#include "base/base_reset.h"
#include "supervisor/chains.h"
#include "supervisor/code_segment.h"
#include "supervisor/data_area.h"
#include "supervisor/interceptor.h"
#include "supervisor/interrupts.h"

namespace kemo {

void reset_supervisor() {
    reset_base();
    reset_interrupts();
    reset_interceptor();
    reset_chains();
    DATA_SEG = 0;
    CODE_SEG = 0;
}

}  // namespace kemo
