// The purge command: command line, date text, mail item removal, purge loop.
#pragma once

// Runs the whole program for argc/argv and returns the exit code (0 or 9).
int purge_main(int argc, char** argv);
