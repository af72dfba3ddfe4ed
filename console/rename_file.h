// Rename with replacement, used to move the schedule files into place.
#pragma once

#include <string>

#include "platform/types.h"

namespace kemo {

// Gives file old_path the name new_path, deleting an existing new_path
// first, but only when old_path exists: failure when old_path cannot be
// opened or closed (new_path is then left alone), otherwise the status of
// the rename. Goes through DOS on the active machine.
Status RENAME_FILE(const std::string& old_path, const std::string& new_path);

}  // namespace kemo
