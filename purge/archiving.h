// What the purge loop does with an archive (--archive DIR): the line of
// each recipient record before it is deleted, read from the tables of the
// mail area as the export reads them, and the end of the archive with the
// run.  The enclosure copies are made by the removal itself, through
// mail_area::archive (purge/removal.h).
#pragma once

#include <string>
#include <vector>

#include "purge/archive.h"
#include "purge/recordjson.h"
#include "purge/removal.h"

struct run_archive {
  purge_archive file;
  std::vector<field_view> to_fields;
  std::vector<field_view> encl_fields;
  bool fields_read = false;
};

// Opens the archive in dir (a host path) for a run starting now: false,
// with the cause in ar->file.cause().
bool open_run_archive(run_archive* ar, const char* dir);

// Writes the line of the MAILTOCO record the handle of a->mailtoco stands
// on (its buffer holds it, this program holds its record lock), with the
// item's note text and enclosure records as they stand: before the record
// is deleted.  A record that an interrupted earlier run archived is not
// written again.  MAILTOCO's handle, buffer and record number are left as
// they were.  False when the archive failed: nothing more may be deleted.
bool archive_recipient(run_archive* ar, mail_area* a);

// The summary lines of the archive (-s): its file, the recipient records
// archived and the enclosure files and bytes copied.
std::string archive_summary(const run_archive& ar);
