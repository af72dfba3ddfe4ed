// The foreground loop: after start-up the executive either runs the command
// interpreter as its child and waits for it, or idles: halts until the next
// interrupt, polls the idle screen, acts on "!", "M" and "D", and otherwise
// lets the active list manager start the next due job. The loop is left only
// by terminating the executive.
#pragma once

namespace kemo {

// Runs the command interpreter (COMSPEC_PNAME) from the home directory with
// the tail in CMDTAIL, keeps the screen it leaves, then idles.
[[noreturn]] void MAIN();

// The head of the idle loop.
[[noreturn]] void MAIN1();

// Terminates: deletes the screen-save file, returns to the home directory,
// restores the vectors and ends the executive with exit code 0.
[[noreturn]] void MAIN3();

}  // namespace kemo
