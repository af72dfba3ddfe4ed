// The file copy that gives the editor its working copy.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace kemo {

// The copy's block size: it goes through PNAME.
constexpr uint16_t COPY_BLOCK = 80;

// Copies source into a new or emptied destination in blocks of 80 bytes.
// Failure when the source cannot be opened; otherwise the status of
// closing the source.
Status COPY_FILE(const char* source, const char* destination);

}  // namespace kemo
