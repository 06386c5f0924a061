// The archive a purge writes before it deletes (varnolt --archive DIR):
// nothing is deleted that is not archived first.
//
// DIR/varnolt-YYYYMMDD-HHMMSS.jsonl (the run's start, UTC) holds one line
// per recipient record the run removes, in the --items form of
// varnolt-export with that one recipient: the item's identifier, date and
// time, the record, the note text and the enclosure records as they stand
// when it goes.  When an item's last recipient record goes, its enclosure
// files are copied to DIR/enclosures/ITEM_ID/ before they are unlinked.
//
// Durability.  The lines are written at once and made durable (fsync of
// the file; of DIR too for a new file) by sync(), which the purge calls
// before the first deletion that the lines written since cover: with
// deletions grouped in holds, once per hold.  A copied enclosure file is
// made durable (file, then its directories) before the original goes.
//
// Interrupted runs.  While a run writes its archive, DIR/VARNOLT-ARCHIVE.RUN
// names the file (and the files of interrupted runs before it); a run
// that ends in order removes it.  The next run that finds it reads those
// files: a last line cut short (no line feed) does not count, and the
// recipients the complete lines hold are known as archived, so that a
// record archived but not yet deleted when the earlier run was killed is
// not archived a second time when this run deletes it.
//
// Failure.  Once a write, a sync or a copy fails, failed() stays true with
// the cause in words; the purge must then delete nothing more.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "purge/recordjson.h"

class purge_archive {
 public:
  // Starts the archive of a run in the host directory dir (which must
  // exist), at the time now_s (seconds since the Unix epoch).  False, with
  // the cause, when it cannot be written.
  bool open(const std::string& dir, int64_t now_s);
  bool is_open() const { return fd_ >= 0; }

  // Whether the recipient record (an object of item.recipients) was
  // archived by an interrupted earlier run; the record is then not
  // archived again.
  bool archived_before(const std::string& item_id, const json& recipient) const;
  // Writes the line of an item with the recipient records it loses now.
  // Not yet durable: see sync.  False once the archive failed.
  bool add(const item_record& item);
  // Makes every line written so far durable.  Nothing to do: true.
  bool sync();
  // Copies the enclosure file src (a DOS path of the mail area) to
  // DIR/enclosures/ITEM_ID/NAME and makes the copy durable.  False when it
  // cannot be (the archive has failed); a source that cannot be opened is
  // no failure (there is nothing to delete either): *copied tells.
  bool copy_enclosure(const std::string& src, const std::string& item_id, const std::string& name, bool* copied);
  // The end of a run in order: the last sync, and the run marker removed.
  bool close();

  bool failed() const { return !cause_.empty(); }
  const std::string& cause() const { return cause_; }
  // The archive file's host path.
  const std::string& file() const { return path_; }
  uint64_t items() const { return lines_; }
  uint64_t enclosure_bytes() const { return enclosure_bytes_; }
  uint64_t enclosure_files() const { return enclosure_files_; }

  ~purge_archive();

 private:
  bool fail(const std::string& what, int error);
  bool write_all(int fd, const std::string& bytes, int64_t* offset);
  void load_interrupted_run();
  static std::string key_of(const std::string& item_id, const json& recipient);

  std::string dir_;
  std::string path_;
  std::string name_;
  int fd_ = -1;
  int64_t offset_ = 0;
  int64_t synced_ = 0;
  bool dir_synced_ = false;
  std::string cause_;
  uint64_t lines_ = 0;
  uint64_t enclosure_bytes_ = 0;
  uint64_t enclosure_files_ = 0;
  std::set<std::string> before_;  // recipients an interrupted run archived
  std::vector<std::string> earlier_;  // the archives of interrupted runs
};
