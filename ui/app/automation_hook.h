// The end-to-end tests' way into the running program: with
// TROVEX_AUTOMATION naming a private folder, the program reads one command
// at a time from it (describe the windows on screen, click, type, press a
// key, make a device's reads slow) and answers beside it. Without the variable nothing of it runs.
#pragma once

// Starts the hook when the environment asks for it; false when it does not
// or the folder is refused (not a folder of this user's alone). With the
// hook on, a failed assertion is also written to the standard error as
// "trovex: assertion failed: ...", for the test to see.
bool StartAutomationHook();

// While the test holds the program ("hold" in the folder, for at most a
// minute), waits here answering its commands: a window shown just before,
// the splash, is seen and pictured before the program goes on.
void HoldForAutomation();

// Ends it before the toolkit goes.
void StopAutomationHook();
