// Why something failed, in words: the one place where the engine's error
// codes, the host's system error numbers and the table they concern become
// the text the purge prints in parentheses under a failure, e.g.
//
//     08/14/93 10:05:00 To:BOB@SALES@ACME - Budget/NOT DELETED
//       (no space left on the device writing MAILNOTE)
//
// No engine error number reaches the administrator without words beside
// it, and files are named as they stand in the area, in upper case
// ("MAILTOCO.I"), never by the spelling the program builds its paths with.
#pragma once

#include <cstdint>
#include <string>

#include "engine/engine.h"

// The words of a system error number ("no space left on the device",
// "permission denied"); an unknown one as "system error N".
std::string system_error_words(int error);

// The name of a file in messages: the last component of a DOS or host
// path, upper case ("C:\MAIL\mailtoco.i" gives "MAILTOCO.I").
std::string file_name_of(const char* path);

// The words of an engine failure (an error state recorded by the engine,
// or a status code alone with table naming the table it concerns): what
// failed and why, with what to do where there is something to do.
std::string engine_error_words(const db_error& e, const std::string& table);
std::string status_words(int16_t status, const std::string& table);

// Watching a sequence of operations (one item's removal): start_failure_watch
// before it; failure_words after it tells why it failed, in words, from the
// first failure the engine recorded meanwhile ("" when it recorded none).
void start_failure_watch();
std::string failure_words(const std::string& table);

// The cause line under a failed item, printed only when its cause differs
// from the one printed last: a full disk or a damaged table fails every
// item the same way, and is said once, under the first.  With an empty
// cause nothing is printed.  forget_printed_cause starts a run afresh.
void print_cause_once(const std::string& cause);
void forget_printed_cause();

// The words of the lock wait this run gave up last ("gave up waiting 5 s
// for MAILTOCO's update lock, held by another program"), or "".
std::string lock_give_up_words();

// Crash protection: a real run uses a change file for each table and the
// item journal VARNOLT.J, and refuses to run when one of them exists but
// cannot be opened for writing or cannot be made.  The line under
// "Unable to open ...": the file, the cause and the way to go on anyway.
std::string unusable_protection_words(const std::string& file, const char* what, bool exists, int error);
