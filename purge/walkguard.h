// Guards of the purge walk over MAILTOCO: what the walk has met so far,
// and steps made again under the update lock.
//
// The walk goes strictly backwards through index 1: the engine refuses any
// step or search that does not land strictly before the entry it started
// from (by key, then record number).  Where the index's keys compare as a
// total order, the walk therefore never meets the same item in the same
// record twice: a repetition would need a step upwards.  Another program
// that takes a freed record place puts another item there.  Meeting the
// same item again means that the walk came round, and the run must stop
// instead of going round for ever.
//
// Keys with a floating-point part can order inconsistently (a NaN compares
// equal to every value), and a walk over such an index can come round
// without any single step going upwards.  For such an index the guard keeps,
// for each MAILTOCO record number, a 16-bit digest of the item the record
// held when the walk last stood on it (two bytes a record, in pages made
// as the walk reaches them).  Two items with the same digest in one record
// are taken for one: a record place that another program reused is met
// again only when its new item sorts below where the walk stands, and then
// one time in 65535 it would end the run as a loop instead of being
// walked; a loop that is real is always caught at its first repetition.
//
// For every index the guard also catches the same item in the same record
// twice in a row, and a walk that has made many more visits than the
// records it met can account for (more than four times the highest record
// number read, and ten thousand more): the record numbers come from records
// read from the data file, so the bound is the file's own size.  That
// memory is constant, whatever the size of the table.
#pragma once

#include <cstdint>
#include <vector>

#include "access/access.h"
#include "purge/removal.h"

class walk_guard {
 public:
  // keep_items: remember the item of every record met (an index whose keys
  // may not order totally); else only the constant-memory checks.
  explicit walk_guard(bool keep_items = true) : keep_items_(keep_items) {}
  void keep_items(bool keep) { keep_items_ = keep; }

  // Notes that the walk stands on record recno holding the MAILTOCO
  // application buffer buf.  True when the walk came round: it stood on
  // the same item in that record before (remembered items), or just
  // before, or the visits outnumber what the records met can account for.
  bool met_again(int32_t recno, const uint8_t* buf);

  // The bound on visits beyond the records met (see above).
  static constexpr int64_t kSpareVisits = 10000;
  static constexpr int64_t kVisitsPerRecord = 4;

 private:
  static constexpr size_t kPage = 4096;  // digests a page
  bool keep_items_;
  std::vector<std::vector<uint16_t>> pages_;  // by record number / kPage; 0 not met
  int32_t last_recno_ = -1;
  uint16_t last_digest_ = 0;
  int64_t visits_ = 0;
  int64_t highest_recno_ = 0;
};

// ---------------------------------------------------------------------------
// Steps made again under the update lock.
//
// The walk reads MAILTOCO without the table's update lock, so it can meet
// an index block, a record or a key in the middle of another program's
// change: a block that looks damaged (1042), an entry whose record is
// already deleted (1016) or not yet in the file (1017, 1018).  Such a step
// is made again from the root under the update lock, while no other
// program changes the table; only a fault that is met there too is the
// table's own.
// ---------------------------------------------------------------------------

// The entry the walk stands on before a step: its record number and its
// record as read, from which the step can be made again.
struct walk_origin {
  int32_t recno;
  uint8_t record[kMailtocoSize];
};
walk_origin origin_of(const table_handle* h);

// The step back from an origin, made from the root: the entry just before
// (its key, its record number), as position_before finds it.
int16_t step_before(table_handle* h, const walk_origin& from);

// Whether a read without the update lock can give this status because
// another program is changing the table at that moment.
bool change_in_progress_can_give(int16_t status);

// When status is such a status and no real hold of h's update lock is in
// force: takes the hold, makes the step again (again() returns its
// status), and gives the hold back at once.  Otherwise status as it is:
// under a real hold a fault is the table's own, and a table used without
// a claim in the lock file (there was none to make) has no update lock to
// take.
template <typename Again>
int16_t again_under_hold(table_handle* h, int16_t status, Again again) {
  if (h->lock_slot == nullptr) return status;
  if (!change_in_progress_can_give(status) || update_hold_is_real(h)) return status;
  begin_update_hold(h);
  int16_t s = again();
  end_update_hold(h);
  return s;
}

// For a step or positioning of the walk over index 1: as again_under_hold,
// and also when the step went well but could not confirm that no entry
// lies between where it started and where it arrived (dstep_confirmed:
// its blocks were read at different moments, and another program's change
// may have moved entries between them), or when it found nothing more.
// Made again under a real hold, the step reads a tree that no other
// program changes.
template <typename Again>
int16_t walk_step(table_handle* h, int16_t status, Again again) {
  if (h->lock_slot == nullptr || update_hold_is_real(h)) return status;
  if (status == 0 && dstep_confirmed()) return status;
  const bool ended = status == kErrNotFound || status == kErrIndexEmpty;
  if (status != 0 && !ended && !change_in_progress_can_give(status)) return status;
  begin_update_hold(h);
  int16_t s = again();
  end_update_hold(h);
  return s;
}
