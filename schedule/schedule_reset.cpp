/*
 * Returns the schedule layer to its load-time state by running each module's own reset, supervisor
 * first.
 */
#include "schedule/schedule_reset.h"

#include "schedule/editor.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"
#include "supervisor/supervisor_reset.h"

namespace kemo {

void reset_schedule() {
    reset_supervisor();
    reset_source_reader();
    reset_record_file();
    reset_editor();
}

}  // namespace kemo
