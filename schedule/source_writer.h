// Schedule sources that kemo writes itself: the editor's schedule as a
// source a Linux editor reads (one line per job, ended by LF), and the copy
// of the user's last good source.
#pragma once

#include <string>

#include "platform/types.h"

namespace kemo {

// The first line of a source the editor wrote; such a source is never kept
// as the user's own (KEMO.SRC).
inline constexpr char EDITOR_HEADING[] =
    "; Written by the KEMO schedule editor. Your own last good source is KEMO.SRC.";

// Writes the records of the file `records` (140-byte schedule records) into
// a new or emptied `source`: the heading, then each record in use as one
// line, its time part and its command without the padding, ended by LF.
// The source compiles to the same records (up to blank records after the
// last job). Failure with DOS's code when a file cannot be opened, read or
// written whole.
Status WRITE_SOURCE(const char* records, const char* source);

// Whether a source text was written by the editor (it begins with the
// heading).
bool written_by_editor(const std::string& text);

// Writes text into a new or emptied file; failure unless all of it was
// written and the file closed.
Status WRITE_TEXT_FILE(const char* path, const std::string& text);

}  // namespace kemo
