// Waits for the locks of the lock file that other workstations hold only
// for a moment (a header, an open count, a table's update lock): asked for
// again about every millisecond, without limit unless a limit is set.  A
// wait that lasts is told once on standard error, so that an administrator
// sees why the run stands still.  The limit is the run's: the time of all
// its waits adds up, and the wait that reaches the limit is given up; from
// then on no write starts and no wait lasts longer than a moment (the
// program is to stop, and its clean-up must not wait again).
#include <cstdio>
#include <cstring>

#include "access/access.h"
#include "access/state.h"
#include "host/host.h"

namespace {

// Milliseconds of refusals before a wait is told.
constexpr int64_t kTellAfterMs = 2000;

// After a give-up: how long one wait may last, and all of them together.
constexpr int64_t kMomentAfterGiveUpMs = 20;
constexpr int64_t kAllAfterGiveUpMs = 300;

lock_wait_state& state() { return access_layer().wait; }

void tell(const char* text) { host::current_host().write_stderr(text, std::strlen(text)); }

void note_give_up(const char* what, const char* table, int64_t waited_ms) {
  lock_wait_state& s = state();
  std::snprintf(s.given_up_what, sizeof s.given_up_what, "%s", what != nullptr ? what : "");
  size_t n = 0;
  for (const char* c = table != nullptr ? table : ""; *c != '\0' && n + 1 < sizeof s.given_up_table; ++c) {
    s.given_up_table[n++] = host::upper_ascii(*c);
  }
  s.given_up_table[n] = '\0';
  s.given_up_ms = waited_ms;
}

}  // namespace

void set_lock_wait_limit(int32_t seconds) { state().limit_s = seconds; }
int32_t lock_wait_limit() { return state().limit_s; }
void set_lock_wait_program(const char* name) { state().program = name != nullptr ? name : "varnolt"; }
uint32_t lock_wait_give_ups() { return state().give_ups; }
void clear_lock_wait_give_ups() {
  lock_wait_state& s = state();
  s.give_ups = 0;
  s.given_up_ms = -1;
  s.spent_ms = 0;
  s.after_give_up_ms = 0;
}
int64_t lock_wait_spent_ms() { return state().spent_ms; }

bool last_lock_give_up(const char** what, const char** table, int64_t* waited_ms) {
  const lock_wait_state& s = state();
  if (s.given_up_ms < 0) return false;
  *what = s.given_up_what;
  *table = s.given_up_table;
  *waited_ms = s.given_up_ms;
  return true;
}

bool keep_waiting(lock_wait* w, const char* what, const char* table) {
  // The time since the first refusal, by a clock that only goes forward
  // (a busy machine stretches the pauses, not the limits).
  host::Host& os = host::current_host();
  lock_wait_state& s = state();
  int64_t now = os.monotonic_ms();
  if (w->attempts++ == 0) {
    w->since_ms = now;
    w->last_ms = now;
  }
  int64_t waited = now - w->since_ms;
  int64_t step = now > w->last_ms ? now - w->last_ms : 0;
  s.spent_ms += step;
  w->last_ms = now;
  if (s.limit_s >= 0 && s.give_ups == 0 && s.spent_ms >= static_cast<int64_t>(s.limit_s) * 1000) {
    ++s.give_ups;
    s.after_give_up_ms = 0;
    note_give_up(what, table, s.spent_ms);
    return false;
  }
  if (s.give_ups != 0) {
    // The clean-up of a run that gave up: a lock another program holds for
    // a moment (its own claim) is still waited out, so that the run does
    // not leave its open count behind for a moment's hold; anything longer
    // is not, and all of these together stay within a bound.
    s.after_give_up_ms += step;
    if (waited >= kMomentAfterGiveUpMs || s.after_give_up_ms >= kAllAfterGiveUpMs) {
      ++s.give_ups;
      return false;
    }
  }
  if (!w->told && waited >= kTellAfterMs) {
    w->told = true;
    tell(s.program);
    tell(": waiting for ");
    tell(what);
    if (table != nullptr && table[0] != '\0') {
      // The table as the lock file names it: upper case.
      char name[16] = " ";
      size_t n = 1;
      for (const char* c = table; *c != '\0' && n + 1 < sizeof name; ++c) {
        name[n++] = host::upper_ascii(*c);
      }
      name[n] = '\0';
      tell(name);
    }
    tell(" (another workstation holds it)...\n");
  }
  os.pause_ms(1);
  return true;
}
