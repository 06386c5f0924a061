// Locating the record whose key equals the key held in the record buffer,
// for every file organisation: through the B-tree for keyed files and for
// secondary keys, by hashing with linear or quadratic probing for hashed
// files, and by scanning from record 1 for sequential files.  The walk also
// notes the first deleted record it met, where a hashed insertion may put
// its record.
#include <cstring>
#include <vector>

#include "engine/codec.h"
#include "engine/internal.h"
#include "engine/state.h"

namespace {

bool hashed_primary(const db_table* t, int16_t index) {
  return index == 0 && t->org == kOrgHashed;
}
bool sequential_primary(const db_table* t, int16_t index) {
  return index == 0 && t->org == kOrgSequential;
}
bool btree_lookup(const db_table* t, int16_t index) {
  return index > 0 || (index == 0 && t->org == kOrgIndexed);
}

// The slot 1..slots that a probe base reduces to.
int32_t slot_of(int64_t base, int32_t slots) {
  int64_t r = base % slots;
  if (r < 0) r += slots;
  return static_cast<int32_t>(r + 1);
}

// B-tree results: a damaged index leaves no current probe.
Found probe_result(db_table* t, Found f) {
  t->cur_recno = f.recno;
  return f;
}

}  // namespace

uint32_t hash_key(int16_t method, const uint8_t* key, int n) {
  uint32_t h = 0;  // the signed 32-bit value, held unsigned so that it wraps
  for (int i = 0; i < n; ++i) {
    uint32_t c = key[i] & 0x7F;
    if (method == 0) {
      h = 2 * h + c;
    } else if (method == 2) {
      h = (h << 5) | (h >> 27);
      h ^= c;
    }
  }
  // The magnitude of the signed value.  Taken as an unsigned number, so the
  // most negative value has one too (2^31) instead of staying negative.
  if (h & 0x80000000u) h = 0u - h;
  return h;
}

Found first_probe(db_table* t, const uint8_t* key, int16_t index) {
  t->probe_count = 0;
  t->probe_step = 1;
  int32_t n = key_length(t, index);
  if (hashed_primary(t, index)) {
    if (t->dict_long < 1) {
      t->cur_recno = -1;  // a hashed file without slots
      return Found::missing();
    }
    uint32_t h = hash_key(t->hash_method, key, n);
    t->cur_recno = static_cast<int32_t>(h % static_cast<uint32_t>(t->dict_long)) + 1;
    return Found::record(t->cur_recno);
  }
  if (sequential_primary(t, index)) {
    t->cur_recno = 1;
    return Found::record(1);
  }
  if (!btree_lookup(t, index)) return Found::missing();
  if (n > kSearchEntrySize - 4) {
    // No entry of such a key fits a block: the index cannot hold it.
    index_block_fault(t, kOpLoc, 0);
    return probe_result(t, Found::index_fault());
  }
  uint8_t e[kSearchEntrySize];
  std::memset(e, 0, sizeof e);
  std::memcpy(e + 4, key, static_cast<size_t>(n));
  return probe_result(t, index_descend(t, e, Descend::kAtOrAfter));
}

Found next_probe(db_table* t, const uint8_t* /*key*/, int16_t index) {
  if (hashed_primary(t, index)) {
    if (t->dict_long < 1) {
      t->cur_recno = -1;
      return Found::missing();
    }
    int64_t base = t->cur_recno;
    if (t->probe_method == 2) {
      base = static_cast<int64_t>(t->cur_recno) + t->probe_step - 1;
      t->probe_step += 2;
    }
    // Any probe method other than quadratic probes linearly.
    t->cur_recno = slot_of(base, t->dict_long);
    t->probe_count += 1;
    return Found::record(t->cur_recno);
  }
  if (sequential_primary(t, index)) {
    t->cur_recno += 1;
    return Found::record(t->cur_recno);
  }
  if (btree_lookup(t, index)) return probe_result(t, index_step(t, Step::kNext));
  return Found::missing();
}

Found dloc(db_table* t, int16_t index, int direction) {
  int32_t n = key_length(t, index);
  // Key areas: on the stack for the usual key, from the heap for a long
  // hashed key.
  uint8_t small1[kSearchEntrySize], small2[kSearchEntrySize];
  uint8_t* k1 = small1;
  uint8_t* k2 = small2;
  std::vector<uint8_t> heap_store;
  if (n > kSearchEntrySize) {
    uint8_t* heap = zeroed_storage(heap_store, 2 * static_cast<size_t>(n));
    if (heap == nullptr) {
      set_db_error(kOpLoc, kErrNoMemory, t->path, 0);
      return Found::missing();
    }
    k1 = heap;
    k2 = heap + n;
  }
  build_key(t, index, k1, true);
  std::memcpy(k2, k1, static_cast<size_t>(n));

  // A pending error of an earlier step is discarded first, so that what is
  // pending after the walk is the walk's own.
  forget_earlier_error();
  engine().first_deleted = -1;
  Found probe = direction == 1 ? first_probe(t, k1, index) : next_probe(t, k1, index);
  // A hashed walk that cannot end at the probe limit ends after as many
  // probes as there are slots.
  const int32_t limit = t->probe_limit > 0 ? t->probe_limit
                        : hashed_primary(t, index) ? t->dict_long
                                                   : 0;
  bool found = false;
  bool damaged = false;
  bool unreadable = false;
  int32_t r = -1;
  for (;;) {
    if (probe.index_damaged()) {
      damaged = true;
      break;
    }
    if (!probe.found()) break;  // no record to probe
    r = probe.recno;
    if (!read_record(t, r)) {
      // An index entry names this record: failing to read it is an error,
      // not the end of a scan or probe chain.
      unreadable = btree_lookup(t, index);
      break;
    }
    uint8_t status = t->rec_buf[0];
    if (status == 0) break;  // a slot never written
    if (status == kRecDeleted) {
      if (engine().first_deleted == -1) engine().first_deleted = r;
    } else {
      build_key(t, index, k2, true);
      if (std::memcmp(k1, k2, static_cast<size_t>(n)) == 0) {
        found = true;
        break;
      }
      if (t->org == kOrgIndexed) break;
    }
    if (limit > 0 && t->probe_count >= limit) break;
    probe = next_probe(t, k2, index);
  }
  if (damaged) return Found::index_fault();
  if (unreadable) return Found::record_fault();
  if (t->probe_limit > 0 && t->probe_count >= t->probe_limit) {
    set_db_error(kOpLoc, kErrHashFull, nullptr, 0);
    return Found::missing();
  }
  return found ? Found::record(r) : Found::missing();
}
