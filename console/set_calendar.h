// The date and time dialogue of the menu: shows the system date and time
// and sets new ones through the guarded set requests, which are the only
// ones the DOS service interceptor lets through. Afterwards the executive's
// clock is restarted from the DOS date and time.
#pragma once

#include <cstdint>

#include "supervisor/date_guard.h"

namespace kemo {

// The dialogue's messages, each with the "$" of the DOS string output.
inline constexpr char DATE1[] = "Current date is $";
inline constexpr char DATE2[] = "\r\nEnter new date (mm-dd-yy): $";
inline constexpr char DATE3[] = "\r\n\nInvalid date\r\n$";
inline constexpr char TIME1[] = "\r\n\nCurrent time is  $";
inline constexpr char TIME4[] = "\n\nInvalid time\r\n$";

// TIME2 is the one letter "a" or "p" of the time shown; TIME3, the time
// question, follows it directly, so that writing from TIME2 shows the
// letter and the question as one string.
constexpr int TIME2_SIZE = sizeof "a\r\nEnter new time: $";
extern char TIME2[TIME2_SIZE];
inline const char* const TIME3 = TIME2 + 1;

// Day names as DOS numbers the days of the week (0 = Sunday): seven entries
// of five bytes, three letters, a space and "$".
constexpr int DAY_NAME_SIZE = 5;
inline constexpr char DAY_TAB[] = "Sun $Mon $Tue $Wed $Thu $Fri $Sat $";
static_assert(sizeof DAY_TAB - 1 == 7 * DAY_NAME_SIZE);

// Runs the dialogue at the cursor, then NEW_CLK.
void SET_CALENDAR();

// Writes a value from 0 to 99 as exactly two decimal digits (DOS character
// output).
void OUT_BINASC(uint8_t value);

// The guarded form of a set-date or set-time request's two value words: the
// masked words (CX, DX) and the check byte (AL).
date_guard::Guarded BLOCK_CHECK(uint16_t first, uint16_t second);

}  // namespace kemo
