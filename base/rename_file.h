// Rename with replacement, used to move the schedule files into place.
#pragma once

#include <string>

#include "platform/types.h"

namespace kemo {

// Gives file old_path the name new_path, replacing an existing new_path,
// but only when old_path exists: failure when old_path cannot be opened or
// closed (new_path is then left alone), otherwise the status of the rename.
// An existing new_path is moved aside (last character '~') for the rename
// and comes back when the rename is refused, so a failure never leaves
// new_path missing. Goes through DOS on the active machine.
Status RENAME_FILE(const std::string& old_path, const std::string& new_path);

}  // namespace kemo
