// The purge command: command line, date text, output, mail item removal,
// purge loop.
#pragma once

#include "purge/cmdline.h"
#include "purge/datetext.h"
#include "purge/text.h"

// Runs the whole program for argc/argv and returns the exit code (0 or 9).
// Reads the command line and hands the request to run_purge.
int purge_main(int argc, char** argv);

// The purge walk over the mail area for a request read from the command
// line; date_text is argument 1 as typed.  Prints the report and returns the
// exit code: 0 after a normal walk, 9 after a failure.
int run_purge(const purge_request& req, const char* date_text);
