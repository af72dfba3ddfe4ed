/*
 * Defines the shared buffers, paths and flags with their load values and puts those values back on
 * request. The initialisers and reset_storage state most values separately, so a change to one
 * must be repeated in the other.
 */
#include "base/storage.h"

#include "base/hooks.h"

#include <cstring>

namespace kemo {

CSV CSV_TAB[CSV_ENTRIES];
ExecParams PARS;
FarPtr PARAM_BLOCK;
uint8_t CMDTAIL[CMDTAIL_SIZE] = {0, CR};
// Blank FCBs: drive byte 0, eleven spaces, the rest zero.
#define KEMO_BLANK_FCB {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}
uint8_t FCB1[FCB_SIZE] = KEMO_BLANK_FCB;
uint8_t FCB2[FCB_SIZE] = KEMO_BLANK_FCB;
#undef KEMO_BLANK_FCB
uint8_t PNAME[PNAME_SIZE + 1];
FarPtr COMSPEC_PNAME;

uint16_t PSPSEG = 0;
char HOME_DIR[HOME_DIR_SIZE] = "A:\\";
char TEXT_FILE[TEXT_FILE_SIZE] = "KEMO.EPD";

namespace {
constexpr char VIDEO_FILE_AT_LOAD[VIDEO_FILE_SIZE] = "A:\\KEMO.VTS";

void blank_fcb(uint8_t* fcb) {
    std::memset(fcb, 0, FCB_SIZE);
    std::memset(fcb + 1, ' ', 11);
}
}  // namespace

char VIDEO_FILE[VIDEO_FILE_SIZE] = "A:\\KEMO.VTS";

std::atomic<bool> TERMINATE_PENDING{false};

uint8_t LAST_SYM = 0;
uint16_t TOP_RIGHT = 0;

ExecutiveHooks HOOKS;

void reset_storage() {
    // Entry 0 is included, so CSV_IND, its first word, drops to 0 and no launch counts as in
    // progress.
    for (CSV& c : CSV_TAB) c = CSV{};
    PARS.ENV_SEG = 0;
    std::memset(CMDTAIL, 0, sizeof CMDTAIL);
    CMDTAIL[1] = CR;
    blank_fcb(FCB1);
    blank_fcb(FCB2);
    std::memset(PNAME, 0, sizeof PNAME);
    COMSPEC_PNAME = FarPtr();

    PSPSEG = 0;
    std::memset(HOME_DIR, 0, sizeof HOME_DIR);
    // Copies three characters without a NUL; the memset before it supplies the terminator, as it
    // does for TEXT_FILE.
    std::memcpy(HOME_DIR, "A:\\", 3);
    std::memset(TEXT_FILE, 0, sizeof TEXT_FILE);
    std::memcpy(TEXT_FILE, "KEMO.EPD", 8);

    std::memcpy(VIDEO_FILE, VIDEO_FILE_AT_LOAD, sizeof VIDEO_FILE);
    TERMINATE_PENDING.store(false);
    LAST_SYM = 0;
    TOP_RIGHT = 0;
}

}  // namespace kemo
