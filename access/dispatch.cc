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

// The handle's own lock file becomes the current one.
void select_handle_lock_file(table_handle* h) {
  if (h->lock_slot != nullptr && h->lock_slot != current_lock_file()) select_lock_file(h->lock_slot);
}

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
  select_handle_lock_file(h);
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
  select_handle_lock_file(h);
  unlock_table_update(h);
  h->update_hold_real = false;
  return failed;
}

bool update_hold_is_real(const table_handle* h) { return h->update_holds > 0 && h->update_hold_real; }

namespace {

// The process's own counter (for tables without an entry) is seeded from
// the clock by the first command.
void seed_fallback_counter() {
  uint16_t& fallback_counter = access_layer().locks.fallback_counter;
  if (fallback_counter == 0) {
    int16_t low = static_cast<int16_t>(host::current_host().now() & 0xFFFF);
    fallback_counter = static_cast<uint16_t>(std::abs(static_cast<int32_t>(low)));
  }
}

// "t": the table's counter, stepped under the table's update lock.  The
// step comes before the handle's lock file is selected, as it always has;
// inside a hold it neither waits nor releases.
int16_t step_counter(table_handle* h) {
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

// The command's result becomes the handle's record number; its status.
int16_t finish(table_handle* h, int32_t result) {
  int16_t status = status_of(result);
  h->recno = result;
  return status;
}

bool is_find(char command) {
  switch (command) {
    case 'b': case 'e': case 'f': case 'g': case 'p': case 'r': case 'x': return true;
    default: return false;
  }
}

// The finds and the read (b e f g p r x): the record found becomes current
// and, when the argument asks for it on a handle that may write, locked.
int16_t find_command(char command, table_handle* h, int16_t argument) {
  int32_t result;
  switch (command) {
    case 'b': result = dfindpi(h->record, h->table); break;
    case 'e': result = dfindli(h->record, h->table); break;
    case 'f': result = dfindk(h->record, h->table); break;
    case 'g': result = dsetpos(h->recno, h->index_no, h->table); break;
    case 'p': result = dfindi(h->record, h->table); break;
    case 'r': result = dfindni(h->record, h->table); break;
    default:  // 'x'
      if (h->recno < 0) {
        h->recno = -1;
        return kStatusNoCurrent;
      }
      result = dread(h->record, h->recno, h->table);
      break;
  }
  if (result != -1 && !read_only(h) && argument != 0) {
    h->recno = result;
    if (lock_record_retry(h, result, argument) != 0) return kStatusBusy;
  }
  return finish(h, result);
}

// Every other command of an open handle (and "o" of a closed one).
int16_t other_command(char command, table_handle* h, int16_t argument) {
  int32_t result = h->recno;
  switch (command) {
    case 'c':
      result = dclose(h->table);
      h->table = nullptr;
      h->is_open = 0;
      release_table_slot(h);
      h->lock_slot = nullptr;
      break;
    case 'z':
      // The handle stays open with its claim and record locks; "y" opens
      // the engine table again and returns to the remembered record, so
      // recno keeps that record's number.  The old descriptor is gone
      // either way.
      result = dclose(h->table);
      h->table = nullptr;
      return status_of(result);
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
  return finish(h, result);
}

}  // namespace

int16_t table_dispatch(char command, table_handle* h, int16_t argument) {
  seed_fallback_counter();
  if (h == nullptr) return kStatusNotOpen;
  if (command == 't') return step_counter(h);
  // Opening an open handle and closing a closed one do nothing.
  if ((command == 'o' && h->is_open != 0) || (command == 'c' && h->is_open == 0)) return 0;
  if (h->is_open == 0 && command != 'o') return kStatusNotOpen;
  select_handle_lock_file(h);
  return is_find(command) ? find_command(command, h, argument) : other_command(command, h, argument);
}
