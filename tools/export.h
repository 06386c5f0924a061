// varnolt-export: the contents of a mail area as JSON lines or CSV, for
// searching, comparing and loading with ordinary tools.  A library of its
// own, so that tests can run it in their process through a host double.
//
//   varnolt-export [--items | --table NAME] [--format jsonl|csv]
//                  [--cutoff DATE] [--user USERID@WORKGROUP@DOMAIN]
//                  [-o FILE] [--] [MAILDIR]
#pragma once

// Runs the whole export for argc/argv: the lines on standard output (or
// -o FILE), messages on standard error.  Exit code 0 when everything was
// written, 9 after a failure (named), an interruption or a closed pipe
// (quietly).
int export_main(int argc, char** argv);
