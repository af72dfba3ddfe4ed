// The reset of schedule/ and everything below it: the source reader's, the
// record file's and the editor's variables, then supervisor/ and base/
// (supervisor/supervisor_reset.h).
#pragma once

namespace kemo {

// Runs reset_supervisor, then puts the source reader (reset_source_reader),
// the record file (reset_record_file) and the editor's LAST_POINTER
// (reset_editor) back to their values at load. The table of upward calls is left empty.
void reset_schedule();

}  // namespace kemo
