// Reading what makes up one mail item, for the export and the archive: its
// recipient records as read, its note text deciphered, its enclosure
// records with what is known of their files.  Only reads.
#pragma once

#include <string>
#include <vector>

#include "access/access.h"
#include "purge/recordjson.h"

// The record the handle's last command read (recno), every field of its
// table's dictionary, as record_json gives it.
json record_just_read(const table_handle* h, const std::vector<field_view>& fields);

// The note text of item id (8 characters at most) through an open MAILNOTE
// handle whose layout fits (mailnote_layout_fits): the text bytes of its
// blocks in order, each block's text up to its first NUL, deciphered.
// Empty when the item has none.
std::string read_item_note(table_handle* mailnote, const char* id);

// The enclosure records of item id through an open MAILENCL handle whose
// layout fits (mailencl_layout_fits), each as record_just_read gives it
// plus "file": {"name", "size" (bytes, null when the file cannot be
// opened), "exists"}, the file looked for in the mail-area directory dir.
// False when the walk of MAILENCL's index led back to a record already
// met (a damaged index); what was read before stays in *out.
bool read_item_enclosures(table_handle* mailencl, const std::vector<field_view>& fields, const char* dir,
                          const char* id, std::vector<json>* out);
