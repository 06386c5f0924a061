// Removal of one mail item, and the open and close wrappers of the three
// tables of the mail area.
#include "purge/removal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/engine.h"
#include "host/host.h"
#include "purge/archive.h"
#include "purge/cause.h"
#include "purge/cmdline.h"
#include "purge/text.h"
#include "purge/walkguard.h"
#include "purge/removalfile.h"

// MAILNOTE's open lives in a block of its own with a reference count, so
// that nested users of the note table share one open.
struct mailnote_share {
  int16_t count = 0;
  table_handle handle{};
};

namespace {

// Why a side table could not be opened for the removal, in words.
std::string open_failure_words(const char* table, int r) {
  std::string t = table;
  if (r == kFieldListUnfit) return "the field list " + t + ".TAL is missing or does not fit";
  const db_error& e = db_error_state();
  if (e.code == kErrOpen && (e.detail == EACCES || e.detail == EPERM)) {
    return t + " cannot be opened for writing (permission denied)";
  }
  if (e.code == kErrOpen && e.detail == EROFS) return t + " is on a read-only file system";
  if (e.code == 0) return t + " is held open exclusively by another program";
  return t + " could not be opened: " + engine_failure_words(table);
}

// MAILNOTE for one item: 0 when open (the caller closes it again with
// close_mailnote).  Within a batch an open that failed is not tried again,
// and the first that succeeds takes a second count, kept until the batch
// ends.
int open_note_for_item(mail_area* a) {
  if (a->batch.active && a->batch.note_failed) return -1;
  set_db_error(0, 0, nullptr, 0);  // (a refused claim records none)
  int r = open_mailnote(a);
  if (r != 0) {
    a->batch.note_failed = a->batch.active;
    if (a->batch.active) a->batch.note_cause = open_failure_words("MAILNOTE", r);
    return r;
  }
  if (a->batch.active && !a->batch.note_kept && open_mailnote(a) == 0) a->batch.note_kept = true;
  return 0;
}

// MAILENCL for one item, as open_note_for_item; closed again by
// close_encl_for_item, which leaves it open within a batch.
int open_encl_for_item(mail_area* a) {
  if (a->batch.active && a->batch.encl_kept) return 0;
  if (a->batch.active && a->batch.encl_failed) return -1;
  set_db_error(0, 0, nullptr, 0);  // (a refused claim records none)
  int r = open_mailencl(a);
  if (r != 0) {
    a->batch.encl_failed = a->batch.active;
    if (a->batch.active) a->batch.encl_cause = open_failure_words("MAILENCL", r);
    return r;
  }
  a->batch.encl_kept = a->batch.active;
  if (a->batch.active) a->mailencl->keep_record_locks = true;
  return 0;
}

void close_encl_for_item(mail_area* a) {
  if (!a->batch.encl_kept) close_mailencl(a);
}

// Whether the MAILTOCO record r, which held the item in `was` before its
// deletion, is gone: not active, no longer in the file, or active with
// another item (another program may have taken the freed place for a new
// record at once).  A record that reads as the same item, or that cannot
// be read at all, has not been shown to be deleted.
bool record_gone(table_handle* h, int32_t r, const uint8_t* was) {
  return item_in_record(h, r, was) == kOtherItem;
}

}  // namespace

void note_remains_failure(mail_area* a, const std::string& cause) {
  a->remains_failed = true;
  if (!a->remains_cause.empty()) return;
  a->remains_cause = cause;
  a->remains_item = a->current_item;
}

std::string engine_failure_words(const char* table) {
  return engine_error_words(db_error_state(), table);
}

bool delete_area_file(mail_area* a, const std::string& name) {
  if (name.empty() || !plain_file_name(reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1)) {
    return true;
  }
  char path[kMailAreaPathSize + kEnclFileSize];
  size_t n = join_strings(path, sizeof path, {a->path, name.c_str()});
  if (n >= sizeof path) return true;  // cannot happen: both parts are bounded
  // With an archive the file is copied into it first: one that cannot be
  // archived stays, and its item stays noted.
  bool copied = false;
  if (a->archive != nullptr && !a->archive->copy_enclosure(path, a->current_item, name, &copied)) {
    note_remains_failure(a, a->archive->cause());
    return false;
  }
  host::Host& os = host::current_host();
  int64_t bytes = 0;
  if (a->measure_enclosures) {
    host::OpenInfo info;
    int fd = os.open(path, host::Access::kReadOnly, &info);
    if (fd >= 0) {
      bytes = info.size > 0 ? info.size : 0;
      os.close(fd);
    }
  }
  if (os.remove(path) == 0) {
    ++a->counts.enclosure_files;
    a->counts.enclosure_bytes += static_cast<uint64_t>(bytes);
    return true;
  }
  const int e = os.last_error();
  if (e == ENOENT || e == ENOTDIR) return true;  // missing: its record goes all the same
  note_remains_failure(a, "the enclosure file " + name + " could not be deleted (" +
                              (e == EACCES || e == EPERM ? std::string("permission denied")
                                                         : std::string(std::strerror(e))) +
                              ")");
  return false;
}

int16_t item_in_record(table_handle* h, int32_t r, const uint8_t* was) {
  uint8_t now[kMailtocoSize];
  uint8_t* keep = h->record;
  h->record = now;
  h->recno = r;
  int16_t s = table_read(h);
  h->record = keep;
  if (s == kErrNotActive || s == kErrRecordNumber) return kOtherItem;
  if (s != 0) return s;
  for (const auto& f : kItemIdentity) {
    if (std::memcmp(now + f[0], was + f[0], f[1]) != 0) return kOtherItem;
  }
  return kSameItem;
}

namespace {

// The enclosures of item id: MAILENCL's update lock is held once around
// the whole loop (the deletes nest in it), and within a batch until the
// batch ends.  The other programs take one update lock at a time, so
// holding it while the purge holds MAILTOCO's forms no cycle.  Outside a
// batch the files go once the records' deletion is committed.
// The plain file names of item id's enclosure records, as {id, name}:
// read only (under the caller's hold of MAILENCL's update lock), bounded
// by the records met (a record met twice ends the look).
std::vector<std::pair<std::string, std::string>> enclosure_files_of(table_handle* h, const char* id) {
  std::vector<std::pair<std::string, std::string>> out;
  uint8_t* record = h->record;
  std::vector<int32_t> met;
  std::memset(record, 0, kMailenclSize);
  std::memcpy(record + kEnclItemId, id, std::strlen(id) + 1);
  bool seeking = true;
  while (table_scan(h, seeking) == 0 && h->recno >= 0 &&
         std::strncmp(reinterpret_cast<const char*>(record + kEnclItemId), id, kEnclItemIdSize) == 0) {
    if (std::find(met.begin(), met.end(), h->recno) != met.end()) break;
    met.push_back(h->recno);
    seeking = false;
    if (plain_file_name(record + kEnclFile, kEnclFileSize)) {
      out.emplace_back(id, reinterpret_cast<const char*>(record + kEnclFile));
    }
  }
  return out;
}

bool remove_enclosures(mail_area* a, const char* id) {
  if (a->batch.active) a->batch.needed = true;
  int r = open_encl_for_item(a);
  if (r != 0) {
    note_remains_failure(a, "the enclosures of item " + std::string(id) + " stay: " +
                                (a->batch.encl_failed && !a->batch.encl_cause.empty()
                                     ? a->batch.encl_cause
                                     : open_failure_words("MAILENCL", r)));
    return false;
  }
  const bool batch = a->batch.active;
  if (!batch || !a->batch.encl_held) begin_update_hold(a->mailencl);
  if (batch) a->batch.encl_held = true;
  // The files are noted before any record naming them is deleted: a run
  // killed once the records' deletion is on disk leaves the files to the
  // next run, which deletes them as it finishes the item.
  note_removal_files(enclosure_files_of(a->mailencl, id), !db_gathers_changes(a->mailencl->table));
  const size_t first = a->batch.files.size();
  bool ok = remove_item_enclosures(a, id, a->mailencl);
  if (batch) {
    a->batch.encl_items.emplace_back(id);
    return ok;
  }
  std::vector<std::pair<std::string, std::string>> files(a->batch.files.begin() + static_cast<std::ptrdiff_t>(first),
                                                        a->batch.files.end());
  a->batch.files.resize(first);
  if (end_update_hold(a->mailencl) != 0) {
    note_remains_failure(a, engine_failure_words("MAILENCL"));
    ok = false;
  } else {
    for (const auto& f : files) {
      a->current_item = f.first;  // a hold that ended meanwhile named its own items
      ok = delete_area_file(a, f.second) && ok;
    }
  }
  close_encl_for_item(a);
  return ok;
}

// The note text of item id: one hold of MAILNOTE's update lock for the
// whole text (its block deletes nest in it), and within a batch until the
// batch ends.
bool remove_note_text(mail_area* a, const char* id) {
  if (a->batch.active) a->batch.needed = true;
  int r = open_note_for_item(a);
  if (r != 0) {
    note_remains_failure(a, "the note text of item " + std::string(id) + " stays: " +
                                (a->batch.note_failed && !a->batch.note_cause.empty()
                                     ? a->batch.note_cause
                                     : open_failure_words("MAILNOTE", r)));
    return false;
  }
  const bool batch = a->batch.active;
  if (!batch || !a->batch.note_held) begin_update_hold(a->mailnote);
  if (batch) a->batch.note_held = true;
  int32_t failed = 0;
  int32_t blocks = delete_text(id, a->mailnote, &failed);
  bool ok = true;
  if (blocks < 0 || failed != 0) {
    note_remains_failure(a, blocks < 0 ? "the index of MAILNOTE is damaged: run varnolt-check --repair"
                                       : engine_failure_words("MAILNOTE"));
    ok = false;
  }
  if (blocks > 0) {
    ++a->counts.note_texts;
    a->counts.note_blocks += static_cast<uint32_t>(blocks);
  }
  if (batch) {
    a->batch.note_items.emplace_back(id);
  } else if (end_update_hold(a->mailnote) != 0) {
    note_remains_failure(a, engine_failure_words("MAILNOTE"));
    ok = false;
  }
  close_mailnote(a);
  return ok;
}

// Where the purge expects a field in a table's application buffer.
struct field_place {
  const char* name;
  int16_t offset;
  int16_t length;
};

const field_place kMailtocoPlaces[] = {
    {"ITEM_DATE", kToItemDate, 4},
    {"ITEM_TIME", kToItemTime, 4},
    {"SUBJECT", kToSubject, kToSubjectSize},
    {"TO_DOMAIN", kToDomain, kToAddressSize},
    {"TO_WORKGROUP", kToWorkgroup, kToAddressSize},
    {"TO_USERID", kToUserid, kToAddressSize},
    {"PRIVATE", kToPrivate, 1},
    {"ITEM_ID", kToItemId, kItemIdLength},
};
const field_place kMailenclPlaces[] = {
    {"ENCL_FILE", kEnclFile, kEnclFileSize},
    {"ENCL_ITEM_ID", kEnclItemId, kEnclItemIdSize},
};
const field_place kMailnotePlaces[] = {
    {"NOTE_ID", kTbNoteId, 10},
    {"BLOCK_NO", kTbBlockNo, 2},
    {"CIPHER_STATE", kTbCipherState, 2},
    {"PREV_BLOCK", kTbPrevBlock, 2},
    {"TEXT", kTbText, kTextBytes},
};

// Whether the field list the open installed lays out the application
// buffer as this program reads it: every field within the buffer's size,
// and each field the program uses at its place with its length.  Without
// a usable field list (missing, unreadable, naming unknown fields) the
// engine would fill the buffer in another layout, and dates, addresses or
// identifiers would be read from the wrong bytes.
bool field_list_fits(const table_handle* h, const field_place* places, size_t n, size_t size) {
  db_table* t = h->table;
  if (t == nullptr || db_table_blist(t) == nullptr) return false;
  data_dict* d = table_dictionary(t);
  if (d == nullptr) return false;
  for (const blist_entry* e = db_table_blist(t); e->length != 0; ++e) {
    if (e->length < 0 || e->app_offset < 0 ||
        static_cast<size_t>(e->app_offset) + static_cast<size_t>(e->length) > size) {
      return false;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    std::optional<dict_field> f = dtfind(d, places[i].name);
    if (!f.has_value() || f->length != places[i].length) return false;
    bool placed = false;
    for (const blist_entry* e = db_table_blist(t); e->length != 0; ++e) {
      if (e->rec_offset == f->offset + db_table_rec_base(t) && e->length == f->length &&
          e->app_offset == places[i].offset) {
        placed = true;
        break;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace

// Every table of the purge lives in the mail-area directory.
int open_mailtoco(mail_area* a) {
  set_catalogue_dir(a->path);
  int r = open_table(&a->mailtoco, &a->mailtoco_record, kMailtocoSize, "mailtoco");
  if (r != 0) return r;
  if (!field_list_fits(a->mailtoco, kMailtocoPlaces, std::size(kMailtocoPlaces), kMailtocoSize)) {
    close_mailtoco(a);
    return kFieldListUnfit;
  }
  return 0;
}

int16_t close_mailtoco(mail_area* a) { return close_table(&a->mailtoco, &a->mailtoco_record); }

int open_mailencl(mail_area* a) {
  set_catalogue_dir(a->path);
  int r = open_table(&a->mailencl, &a->mailencl_record, kMailenclSize, "mailencl");
  if (r != 0) return r;
  if (!field_list_fits(a->mailencl, kMailenclPlaces, std::size(kMailenclPlaces), kMailenclSize)) {
    close_mailencl(a);
    return kFieldListUnfit;
  }
  return 0;
}

int16_t close_mailencl(mail_area* a) { return close_table(&a->mailencl, &a->mailencl_record); }

int open_mailnote(mail_area* a) {
  if (a->note_share != nullptr) {
    ++a->note_share->count;
    return 0;
  }
  auto b = std::make_unique<mailnote_share>();
  b->count = 1;
  b->handle.name = "MAILNOTE";
  b->handle.record = nullptr;
  b->handle.mode = catalogue_mode();  // "u"; "r" for a dry run's read-only look
  b->handle.dir = a->path;
  if (table_open(&b->handle) != 0) return -2;
  if (!field_list_fits(&b->handle, kMailnotePlaces, std::size(kMailnotePlaces), kTextBlockSize)) {
    table_close(&b->handle);
    return kFieldListUnfit;
  }
  a->mailnote = &b->handle;
  a->note_share = b.release();
  return 0;
}

int close_mailnote(mail_area* a) {
  if (a->note_share == nullptr) return -1;
  if (--a->note_share->count <= 0) {
    table_close(&a->note_share->handle);
    delete a->note_share;
    a->note_share = nullptr;
    a->mailnote = nullptr;
  }
  return 0;
}

// Each enclosure record of the item: locked with retries, then deleted;
// its file (a plain name) waits in a->batch.files for the commit of the
// records' deletion.  An enclosure that another program holds stays whole.
// Another purge may be removing the same item's enclosures at the same
// time: a step that meets its change in progress is made again from the
// root under MAILENCL's update lock, on the item's first enclosure record
// not handled here yet.
bool remove_item_enclosures(mail_area* a, const char* id, table_handle* h) {
  uint8_t* record = h->record;
  std::vector<int32_t> handled;  // deleted, or passed over as held elsewhere
  bool ok = true;
  auto is_handled = [&](int32_t r) { return std::find(handled.begin(), handled.end(), r) != handled.end(); };
  auto of_item = [&] {
    const char* found = reinterpret_cast<const char*>(record + kEnclItemId);
    return std::strncmp(found, id, kEnclItemIdSize) == 0;
  };
  auto first_not_handled = [&] {
    std::memcpy(record + kEnclItemId, id, std::strlen(id) + 1);
    int16_t s = table_seek(h);
    while (s == 0 && of_item() && is_handled(h->recno)) s = table_find_next(h);
    return s;
  };
  std::memset(record, 0, kMailenclSize);
  std::memcpy(record + kEnclItemId, id, std::strlen(id) + 1);
  bool seeking = true;
  for (;;) {
    if (again_under_hold(h, table_scan(h, seeking), first_not_handled) != 0) break;
    seeking = false;
    if (!of_item() || is_handled(h->recno)) break;
    handled.push_back(h->recno);
    if (table_goto(h, LockMode::Retry) != 0) {
      note_remains_failure(a, "an enclosure record of item " + std::string(id) +
                                  " is locked by another program");
      ok = false;
      continue;
    }
    std::string name;
    if (plain_file_name(record + kEnclFile, kEnclFileSize)) {
      name.assign(reinterpret_cast<const char*>(record + kEnclFile));
    }
    if (table_delete(h) == 0) {
      ++a->counts.enclosure_records;
      if (!name.empty()) a->batch.files.emplace_back(id, name);
    } else {
      note_remains_failure(a, engine_failure_words("MAILENCL"));
      ok = false;
    }
  }
  return ok;
}

bool mailencl_layout_fits(const table_handle* h) {
  return field_list_fits(h, kMailenclPlaces, std::size(kMailenclPlaces), kMailenclSize);
}

bool mailnote_layout_fits(const table_handle* h) {
  return field_list_fits(h, kMailnotePlaces, std::size(kMailnotePlaces), kTextBlockSize);
}

void begin_side_batch(mail_area* a) {
  if (a->batch.active) end_side_batch(a);
  a->batch = side_batch{};
  a->batch.active = true;
}

void open_side_tables(mail_area* a) {
  if (!a->batch.active) return;
  if (!a->batch.note_kept && !a->batch.note_failed && open_note_for_item(a) == 0) close_mailnote(a);
  if (!a->batch.encl_kept && !a->batch.encl_failed) open_encl_for_item(a);
}

namespace {

// Commits what the batch changed in MAILNOTE, then MAILENCL (ending their
// holds when `ends`), gives back every record lock, deletes the files
// whose records' deletion is then durable, and forgets the batch's items.
void commit_side_batch(mail_area* a, bool ends) {
  side_batch& b = a->batch;
  auto commit = [&](table_handle* h) {
    if (ends) return end_update_hold(h);
    return static_cast<int16_t>(update_hold_is_real(h) && dcommit(h->table) < 0 ? derror() : 0);
  };
  if (b.note_held) {
    if (!b.note_items.empty()) a->current_item = b.note_items.front();
    if (commit(a->mailnote) != 0) {
      note_remains_failure(a, engine_failure_words("MAILNOTE"));
      for (const std::string& id : b.note_items) keep_removal_note(id.c_str());
    }
  }
  bool files_go = false;
  if (b.encl_held) {
    if (!b.encl_items.empty()) a->current_item = b.encl_items.front();
    if (commit(a->mailencl) != 0) {
      note_remains_failure(a, engine_failure_words("MAILENCL"));
      for (const std::string& id : b.encl_items) keep_removal_note(id.c_str());
    } else {
      files_go = true;
    }
  }
  // Every change of the batch is committed: the record locks of its
  // deletions go back (see release_record_locks), before the files, which
  // need none.
  if (a->mailtoco != nullptr) release_record_locks(a->mailtoco);
  if (files_go) {
    for (const auto& [id, name] : b.files) {
      a->current_item = id;
      if (!delete_area_file(a, name)) keep_removal_note(id.c_str());
    }
  }
  b.files.clear();
  b.note_items.clear();
  b.encl_items.clear();
}

}  // namespace

void commit_within_batch(mail_area* a) {
  if (a->batch.active) commit_side_batch(a, false);
}

void end_side_batch(mail_area* a) {
  side_batch& b = a->batch;
  if (!b.active) return;
  commit_side_batch(a, true);
  if (a->mailencl != nullptr) a->mailencl->keep_record_locks = false;
  if (b.note_kept) close_mailnote(a);
  if (b.encl_kept) close_mailencl(a);
  a->batch = side_batch{};
}

bool plain_file_name(const uint8_t* name, size_t size) {
  size_t n = 0;
  while (n < size && name[n] != 0) ++n;
  if (n == 0 || n == size) return false;  // empty, or not ended within the field
  if (n == 1 && name[0] == '.') return false;
  if (n == 2 && name[0] == '.' && name[1] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    if (name[i] == '\\' || name[i] == '/' || name[i] == ':') return false;
  }
  return true;
}

int16_t remove_mail_item(mail_area* a, bool* deleted, removal_hooks* hooks) {
  table_handle* h = a->mailtoco;
  uint8_t saved[kMailtocoSize];
  std::memcpy(saved, a->mailtoco_record, kMailtocoSize);
  int16_t walk_index = h->index_no;
  int32_t removed = h->recno;
  char id[kItemIdLength + 1];
  std::memcpy(id, saved + kToItemId, kItemIdLength);
  id[kItemIdLength] = '\0';
  a->current_item = id;

  // Written at once when the deletion is (no group commit); else with the
  // first commit that follows (db_on_pre_commit), before it.
  if (!note_removal_start(id, !db_gathers_changes(h->table))) {
    // Without its note the deletion would not be finished after a kill:
    // the record stays.
    *deleted = false;
    const int e = removal_file_error();
    a->delete_cause = e != 0 ? system_error_words(e) + " writing VARNOLT.J"
                             : std::string("the item journal VARNOLT.J could not be written");
    std::memcpy(a->mailtoco_record, saved, kMailtocoSize);
    return position_before(h, removed);
  }
  set_db_error(0, 0, nullptr, 0);
  const int16_t status = table_delete(h);
  a->delete_cause = status == 0 ? std::string() : engine_failure_words("MAILTOCO");
  *deleted = record_gone(h, removed, saved);

  // Another recipient record of the item?  Only a look-up that positively
  // found nothing lets the shared note text and enclosures go; a look-up
  // that failed for another reason keeps them.
  h->index_no = 0;
  table_set_index(h);
  auto look_up = [&] {
    std::memcpy(a->mailtoco_record, saved, kMailtocoSize);
    return table_find_key(h);
  };
  if (again_under_hold(h, look_up(), look_up) == kErrNotFound) {
    bool ok = hooks == nullptr || hooks->before_remains();
    if (ok) {
      a->current_item = id;  // a hold ended by before_remains named its own items
      ok = remove_note_text(a, id);
      ok = remove_enclosures(a, id) && ok;
    }
    if (!ok) keep_removal_note(id);
    removal_note_done(id);
    if (!a->batch.active) settle_removal_notes();
    if (hooks != nullptr) hooks->after_remains();
  } else {
    removal_note_done(id);
    if (!a->batch.active) settle_removal_notes();
  }

  // Back on the walk's index, just before the removed entry (its key and
  // record number), so that records with the same key are not skipped.
  h->index_no = walk_index;
  table_set_index(h);
  std::memcpy(a->mailtoco_record, saved, kMailtocoSize);
  return position_before(h, removed);
}

bool remove_item_remains(mail_area* a, const char* id) {
  a->current_item = id;
  bool ok = remove_note_text(a, id);
  return remove_enclosures(a, id) && ok;
}
