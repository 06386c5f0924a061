// The exit codes of varnolt and its companion programs: the one place where
// they are given.  Scripts and schedulers act on them, so they never change.
#pragma once

// varnolt and varnolt-export: the run did all it was asked (0), or it was
// refused or a part of it failed (9; the report says what).
constexpr int kExitOk = 0;
constexpr int kExitFailed = 9;

// varnolt-check, with and without --repair: sound, faults found (or left),
// a table that could not be checked or repaired.
constexpr int kExitSound = 0;
constexpr int kExitFaults = 1;
constexpr int kExitCannot = 9;

// mkarea: the area was built (or the help or version printed); it could not
// be written (what it made is removed again); the request was refused (a
// wrong option, an unusable cipher key, an existing area without --force).
constexpr int kExitBuilt = 0;
constexpr int kExitNotWritten = 1;
constexpr int kExitRefused = 2;
