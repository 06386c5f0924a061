// The command dispatcher: everything the application does to a table is one
// call of table_dispatch with a one-letter command.  The dispatcher maps the
// command to an engine operation or a lock-file operation, keeps the
// handle's current record number, takes record locks for the caller when
// asked, serialises writes with the other workstations through the table's
// update lock, and turns every outcome into one 16-bit status.
#include <cstdlib>

#include "access/access.h"
#include "access/state.h"
#include "host/host.h"

namespace {

bool read_only(const table_handle* h) { return h->mode != nullptr && h->mode[0] == 'r'; }

// The write commands' update lock, as a hold (begin_update_hold).  Another
// workstation holds it only for the length of one insert, update, delete
// or counter step, so the wait has no limit; a short pause between the
// attempts keeps the waiting program from spinning a CPU.
void take_update_lock(table_handle* h) { begin_update_hold(h); }
void give_update_lock(table_handle* h) { end_update_hold(h); }

// The write path of "d", "u" and "w": the engine operation runs under the
// table's update lock; "d" and "u" give the current record's lock back
// afterwards, whatever the engine did.  Returns the result to record.
int32_t write_path(char command, table_handle* h) {
  if (read_only(h)) return h->recno;
  int32_t before = h->recno;
  take_update_lock(h);
  // After a wait that was given up nothing more is written: the lock may
  // not be held, and the program is about to stop.
  if (lock_wait_give_ups() != 0) {
    give_update_lock(h);
    return -2;
  }
  int32_t result;
  switch (command) {
    case 'd': result = ddelete(h->table); break;
    case 'u': result = dupdate(h->record, h->table); break;
    default: result = dinsert(h->record, h->table); break;
  }
  if (command != 'w' && !h->keep_record_locks && unlock_record(h, before) != 0) result = -2;
  give_update_lock(h);
  return result;
}

int16_t status_of(int32_t result) {
  if (result == -1) return derror();
  if (result == -2) return kStatusBusy;
  return 0;
}

}  // namespace

bool begin_update_hold(table_handle* h) {
  if (h->update_holds++ > 0) return h->update_hold_real;
  if (h->lock_slot != nullptr && h->lock_slot != current_lock_file()) select_lock_file(h->lock_slot);
  bool held = false;
  // A lock file opened only to look cannot be locked at all: such a hold
  // holds nothing (and the program that opened it that way writes nothing).
  if (h->lock_slot != nullptr && h->lock_slot->read_only) {
    h->update_hold_real = false;
    return false;
  }
  lock_wait w;
  for (;;) {
    int16_t r = lock_table_update_held(h, &held);
    // Only another program's hold is waited out: any other refusal would
    // be given again for ever, and is no hold.
    if (r != host::kLockViolation) break;
    if (!keep_waiting(&w, "the update lock of", h->name)) break;
  }
  h->update_hold_real = held;
  // Only a region truly locked lets the engine keep what it reads until
  // the hold ends.
  if (held) dhold(h->table, true);
  return held;
}

int16_t end_update_hold(table_handle* h) {
  if (h->update_holds <= 0) return 0;
  if (--h->update_holds > 0) return 0;
  // What the hold changed reaches the files, and what the engine kept goes,
  // before the lock does.
  int16_t failed = 0;
  if (h->update_hold_real) {
    if (dcommit(h->table) < 0) failed = derror();
    dhold(h->table, false);
  }
  if (h->lock_slot != nullptr && h->lock_slot != current_lock_file()) select_lock_file(h->lock_slot);
  unlock_table_update(h);
  h->update_hold_real = false;
  return failed;
}

bool update_hold_is_real(const table_handle* h) { return h->update_holds > 0 && h->update_hold_real; }

int16_t table_dispatch(char command, table_handle* h, int16_t argument) {
  uint16_t& fallback_counter = access_layer().locks.fallback_counter;
  if (fallback_counter == 0) {
    int16_t low = static_cast<int16_t>(host::current_host().now() & 0xFFFF);
    fallback_counter = static_cast<uint16_t>(std::abs(static_cast<int32_t>(low)));
  }
  if (h == nullptr) return kStatusNotOpen;
  int32_t result = h->recno;

  if (command == 't') {
    // The counter step comes before the handle's lock file is selected, as
    // it always has; inside a hold it neither waits nor releases.
    bool outer = h->update_holds > 0;
    lock_wait w;
    if (!outer) {
      while (lock_table_update(h) != 0) {
        if (!keep_waiting(&w, "the update lock of", h->name)) return kStatusBusy;
      }
    }
    uint16_t v = next_table_counter(h);
    if (!outer) unlock_table_update(h);
    return static_cast<int16_t>(std::abs(static_cast<int32_t>(static_cast<int16_t>(v))));
  }

  if ((command == 'o' && h->is_open != 0) || (command == 'c' && h->is_open == 0)) {
    h->recno = result;
    return 0;
  }
  if (h->is_open == 0 && command != 'o') return kStatusNotOpen;
  if (h->lock_slot != nullptr && h->lock_slot != current_lock_file()) select_lock_file(h->lock_slot);

  bool find = false;
  switch (command) {
    case 'b': result = dfindpi(h->record, h->table); find = true; break;
    case 'e': result = dfindli(h->record, h->table); find = true; break;
    case 'f': result = dfindk(h->record, h->table); find = true; break;
    case 'g': result = dsetpos(h->recno, h->index_no, h->table); find = true; break;
    case 'p': result = dfindi(h->record, h->table); find = true; break;
    case 'r': result = dfindni(h->record, h->table); find = true; break;
    case 'x':
      if (h->recno < 0) {
        h->recno = -1;
        return kStatusNoCurrent;
      }
      result = dread(h->record, h->recno, h->table);
      find = true;
      break;
    case 'c':
      result = dclose(h->table);
      h->table = nullptr;
      h->is_open = 0;
      release_table_slot(h);
      h->lock_slot = nullptr;
      break;
    case 'z': {
      // The handle stays open with its claim and record locks; "y" opens
      // the engine table again and returns to the remembered record, so
      // recno keeps that record's number.  The old descriptor is gone
      // either way.
      int32_t closed = dclose(h->table);
      h->table = nullptr;
      return closed == -1 ? derror() : 0;
    }
    case 'd':
    case 'u':
    case 'w':
      result = write_path(command, h);
      break;
    case 'k':
      if (!read_only(h)) unlock_all_records(h);
      break;
    case 'l':
      if (!read_only(h) && lock_record_retry(h, h->recno, argument == 0 ? 1 : argument) != 0) {
        return kStatusBusy;
      }
      break;
    case 'n':
      if (!read_only(h) && unlock_record(h, h->recno) != 0) return kStatusBusy;
      break;
    case 'o':
    case 'y':
      result = open_engine_table(command, h, argument);
      break;
    case 's':
      result = dseti(h->index_no, h->table);
      break;
    default:
      break;
  }

  if (find && result != -1 && !read_only(h) && argument != 0) {
    h->recno = result;
    if (lock_record_retry(h, result, argument) != 0) return kStatusBusy;
  }
  int16_t status = status_of(result);
  h->recno = result;
  return status;
}
