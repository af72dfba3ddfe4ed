// Splitting a DOS command tail into a program's arguments, the way the
// start-up code of a DOS C program builds argv.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kemo {

// The rules (those of the Microsoft C run-time library):
// - spaces and tabs separate arguments; a carriage return ends the tail;
// - a double quote begins or ends a quoted part, in which spaces and tabs
//   are kept; quoted and unquoted parts that touch make one argument, and
//   "" on its own is an empty argument;
// - 2n backslashes followed by a double quote give n backslashes, and the
//   quote begins or ends a quoted part; 2n+1 backslashes followed by a
//   double quote give n backslashes and a literal double quote;
// - backslashes anywhere else are literal (so "C:\DIR\" stays as written
//   up to the final backslash-quote pair).
std::vector<std::string> split_command_tail(std::string_view tail);

}  // namespace kemo
