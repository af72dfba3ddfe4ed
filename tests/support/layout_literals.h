// The sizes and limits the tests expect, written as numbers. A test that
// computed its expectation from the product's own constant would pass
// whatever that constant became.
#pragma once

#include <cstdint>

namespace kemo::test {

inline constexpr uint16_t RECORD_BYTES = 140;        // one schedule record: time part, command part
inline constexpr uint16_t TIME_PART_BYTES = 60;      // the time part, "nnn MM/DD/YYYY,..." up to ">"
inline constexpr uint16_t COMMAND_PART_BYTES = 80;   // the command part, ending in CR
inline constexpr uint16_t SCREEN_IMAGE_BYTES = 4000; // an 80x25 text page: character and attribute
inline constexpr int RESIDENTS_MAX = 255;            // residents the executive records
inline constexpr uint16_t DEEPEST_CONTEXT = 504;     // top context offset at 63 launches, 8 bytes each
inline constexpr uint8_t ABORTED_CODE = 0xFE;        // the return code of a program the executive ended
inline constexpr uint8_t RUN_TIME_USED_CODE = 0xF0;  // ... of one ended because its run time was used up
inline constexpr uint16_t PROMPT_TICKS = 190;        // the break prompt's ten seconds, in ticks
inline constexpr uint16_t BOOT_ENV_BYTES = 1024;     // the boot environment block
inline constexpr int PROGRAM_NAME_BYTES = 80;        // PNAME, before its closing NUL
inline constexpr int LAST_JOB = 255;                 // the highest job number
// The time part of a blank record: each underscore a digit position.
inline constexpr char BLANK_TIME_PART[] = "    __/__/____,__:__:__ _____,__:__:__ _____,__:__:__      >";
// What follows it in a blank record: 79 underscores and CR.
inline constexpr char BLANK_COMMAND_PART[] =
    "_______________________________________________________________________________\r";

}  // namespace kemo::test
