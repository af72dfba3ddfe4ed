#include "console/break_option.h"

#include "core/state.h"

namespace kemo {

// For now the prompt resumes the program at once; the prompt with its
// abort, DOS shell and menu choices takes this routine's place later.
uint8_t BREAK_OPTION() { return uint8_t(STATE.TB_FLAG.load() & TB_ABORT); }

}  // namespace kemo
