/*
 * Resets state and storage, then replaces HOOKS with a default-constructed table.
 */
#include "base/base_reset.h"

#include "base/hooks.h"
#include "base/state.h"
#include "base/storage.h"

namespace kemo {

void reset_base() {
    reset_state();
    reset_storage();
    HOOKS = ExecutiveHooks{};
}

}  // namespace kemo
