// The purge's archiving of what it removes (purge/archiving.h).
#include "purge/archiving.h"

#include <cstring>

#include "engine/codec.h"
#include "host/host.h"
#include "purge/itemread.h"

bool open_run_archive(run_archive* ar, const char* dir) {
  return ar->file.open(dir, host::current_host().now());
}

bool archive_recipient(run_archive* ar, mail_area* a) {
  if (ar->file.failed()) return false;
  table_handle* h = a->mailtoco;
  if (!ar->fields_read) {
    ar->to_fields = table_fields(h->table, true);
    ar->fields_read = true;
  }
  // The stored record read again, every field of the dictionary.
  const int32_t r = h->recno;
  uint8_t scratch[kMailtocoSize];
  uint8_t* kept = h->record;
  h->record = scratch;
  int16_t st = table_read(h);
  h->record = kept;
  json recipient = st == 0 ? record_just_read(h, ar->to_fields) : json(nullptr);
  h->recno = r;
  if (st != 0) return true;  // nothing there to delete: the removal finds that out
  const uint8_t* buf = a->mailtoco_record;
  item_record item;
  size_t n = 0;
  while (n < kItemIdLength && buf[kToItemId + n] != 0) ++n;
  item.id.assign(reinterpret_cast<const char*>(buf + kToItemId), n);
  if (ar->file.archived_before(item.id, recipient)) return true;
  item.day = get32(buf + kToItemDate);
  item.time = get32(buf + kToItemTime);
  item.recipients.push_back(recipient);
  if (open_mailnote(a) == 0) {
    item.note = read_item_note(a->mailnote, item.id.c_str());
    close_mailnote(a);
  }
  // A handle of its own on MAILENCL (pushed on the one a batch keeps).
  if (open_mailencl(a) == 0) {
    if (ar->encl_fields.empty()) ar->encl_fields = table_fields(a->mailencl->table, false);
    read_item_enclosures(a->mailencl, ar->encl_fields, a->path, item.id.c_str(), &item.enclosures);
    close_mailencl(a);
  }
  return ar->file.add(item);
}

std::string archive_summary(const run_archive& ar) {
  return "    archive: " + ar.file.file() + ": " + std::to_string(ar.file.items()) + " recipient record" +
         (ar.file.items() == 1 ? "" : "s") + ", " + std::to_string(ar.file.enclosure_files()) + " enclosure file" +
         (ar.file.enclosure_files() == 1 ? "" : "s") + " (" + std::to_string(ar.file.enclosure_bytes()) + " bytes)\n";
}
