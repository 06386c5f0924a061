// Which recipient records a purge takes: the rule of the purge walk, in one
// place for the purge and for the programs that show what a purge would
// take (the export's --cutoff and --user).
#pragma once

#include <cstdint>

#include "purge/cmdline.h"

// Whether the address parts of the MAILTOCO buffer buf (the purge's
// layout, purge/removal.h) are the requested user's: each part equal
// without regard to case, trailing blanks not counting (as in the index's
// own comparison of text fields).
bool addressed_to(const uint8_t* buf, const purge_request& req);

// Whether the purge of req removes the MAILTOCO record in buf: dated on or
// before the cut-off day (an item without a date, day 0, always is), and in
// the address mode addressed to the requested user.
bool purge_takes_record(const uint8_t* buf, const purge_request& req);
