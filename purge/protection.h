// Crash protection of a real run: a change file NAME.J for each table the
// purge changes (the engine's redo record of a change) and the item journal
// VARNOLT.J (removalfile.h).  It never switches itself off: a run whose
// change file or item journal exists but cannot be opened for writing, or
// cannot be made, is refused before anything changes, unless it was asked
// to run without (--no-change-files, said on standard error).
#pragma once

// Before anything of the area dir is opened: opens each of the files (and
// makes those missing, with the owner, group and mode of MAILTOCO's data
// file) and closes them again.  False when one cannot be used: the refusal
// is printed, naming the file and the cause.
bool check_crash_protection(const char* dir);

// The refusal itself: "Unable to open DIR\MAILTOCO." and under it the file,
// the cause and how to run anyway.  what says what the file is ("the change
// file", "the item journal").
void print_protection_refusal(const char* dir, const char* what, const char* file, int error);
