// A read-only structural check of one open table: its B-tree indexes, its
// records against their index entries, the free-block list of the index
// file and the free-record chain of the data file.  Used by the tests of
// every operation that changes a table, and by integrity checking.
//
// Nothing is written, and every walk is bounded: blocks are marked as they
// are visited (a block met twice is reported, not walked again), a descent
// stops at kMaxDepth levels, and the chains stop at the first repeat.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "engine/codec.h"
#include "engine/dixpriv.h"
#include "host/host.h"

namespace {

// Capacity of the report's fault array, taken from the array itself so that the two cannot
// disagree.
constexpr int kMaxFaults = static_cast<int>(sizeof(verify_report::faults) / sizeof(verify_fault));
constexpr uint8_t kSeenTree = 1;
constexpr uint8_t kSeenFree = 2;

// One collected entry reduced to its record number and its place, so that sorting by record moves
// small pairs and leaves the entry bytes in index order.
struct sorted_entry {
  int32_t recno;
  uint32_t at;  // position in the index's entry list
};

// The entries of one index, in index order as walked.
struct index_entries {
  int16_t index;
  int16_t entry_len;
  std::vector<uint8_t> bytes;  // room for cap entries, count of them held
  size_t count;
  size_t cap;
  std::vector<sorted_entry> by_record;
  // It only moves forward: by_record is sorted by record number and the record pass visits records
  // in ascending order.
  size_t next;   // cursor into by_record during the record pass
  // Stays false when the key is too long for a B-tree; check_records then skips the index instead
  // of reporting each active record as missing from it.
  bool usable;   // the index can hold entries at all
};

// The caller's pause between short holds (set_verify_pause); every
// kPauseEvery blocks and records read, it is asked.
verify_pause_fn g_pause = nullptr;
void* g_pause_context = nullptr;
constexpr int kPauseEvery = 64;
int g_reads_since_pause = 0;

// Called just before the block and record reads of the walks. The count is shared by all of them
// and is reset before the callback runs, so the callback comes on every 64th call.
void pause_point() {
  if (g_pause == nullptr || ++g_reads_since_pause < kPauseEvery) return;
  g_reads_since_pause = 0;
  g_pause(g_pause_context);
}

// The state the checks pass along. check_index must set cur and put leaf_depth back to -1 before
// it calls walk; seen outlives the single index, so a block shared by two trees is noticed.
struct verifier {
  db_table* t;
  verify_report* rep;
  bool out_of_memory;
  int32_t nblocks;
  std::vector<uint8_t> seen;  // per block: 0, kSeenTree or kSeenFree
  index_entries* cur;
  int leaf_depth;
};

// Faults past the capacity are counted but not stored, so fault_count can exceed the number of
// filled elements and a reader of the array must limit itself to its size. Long messages are cut
// to fit what.
void fault(verifier& v, int16_t index, int32_t block, int32_t record, const char* fmt, ...) {
  verify_report* rep = v.rep;
  if (rep->fault_count < kMaxFaults) {
    verify_fault& f = rep->faults[rep->fault_count];
    f.index = index;
    f.block = block;
    f.record = record;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(f.what, sizeof f.what, fmt, ap);
    va_end(ap);
  }
  if (rep->fault_count < INT32_MAX) ++rep->fault_count;
}

// Appends to the current index's list, whose room grows 256, 512, 1024 and so on. Growing may move
// the bytes, so no pointer into them may be kept across a call. When memory runs out the entries
// already held stay, and the flag ends the walk.
bool append_entry(verifier& v, const uint8_t* e) {
  index_entries& x = *v.cur;
  size_t L = static_cast<size_t>(x.entry_len);
  if (x.count == x.cap) {
    size_t cap = x.cap == 0 ? 256 : x.cap * 2;
    try {
      x.bytes.resize(cap * L);
    } catch (const std::bad_alloc&) {
      v.out_of_memory = true;
      return false;
    }
    x.cap = cap;
  }
  std::memcpy(x.bytes.data() + x.count * L, e, L);
  ++x.count;
  return true;
}

// Walks the subtree of block b (child of block parent, 0 for a root).
void walk(verifier& v, int32_t b, int32_t parent, int depth) {
  db_table* t = v.t;
  const int16_t idx = v.cur->index;
  if (v.out_of_memory) return;
  // Block 0 is the index header, and a tree block number starts at 2. The upper bound also keeps
  // the access to seen below within its array.
  if (b < 2 || b >= v.nblocks) {
    fault(v, idx, parent, 0, "child %ld of block %ld lies outside the index file",
          static_cast<long>(b), static_cast<long>(parent));
    return;
  }
  // The root is depth 1. Each level of the recursion keeps a whole block on the stack, so this
  // limit bounds the stack a damaged file can use.
  if (depth > kMaxDepth) {
    fault(v, idx, b, 0, "block %ld lies deeper than %d levels", static_cast<long>(b), kMaxDepth);
    return;
  }
  if (v.seen[b] != 0) {
    fault(v, idx, b, 0, "block %ld is reached twice", static_cast<long>(b));
    return;
  }
  // Marked before the read, so that a block which cannot be read is not counted as lost as well,
  // and a child that leads back here is caught.
  v.seen[b] = kSeenTree;
  uint8_t B[kBlockSize];
  pause_point();
  if (!index_read_block(t, B, b)) {
    fault(v, idx, b, 0, "block %ld cannot be read", static_cast<long>(b));
    return;
  }
  const int M = t->max_entries;
  const int count = block_count(B);
  // The count must be checked before it is used to find children and entries in the block, or a
  // damaged one would lead past the end of B.
  if (count < 1 || count > M) {
    fault(v, idx, b, 0, "block %ld holds count %d, outside 1..%d", static_cast<long>(b), count, M);
    return;
  }
  // The root may hold fewer entries. With M = 5 the limit is 2, so a count of 1 is reported; the
  // walk still goes on, since the block can be read as it stands.
  if (parent != 0 && count < M / 2) {
    fault(v, idx, b, 0, "block %ld holds %d entries, fewer than %d", static_cast<long>(b), count,
          M / 2);
  }
  // Child 0 decides for the whole block: the other children, up to number count, must agree with
  // it. In a mixed block taken as a leaf no child is followed; in one taken as inner, the zero
  // children are passed over.
  const bool leaf = block_child(B, 0) == 0;
  for (int i = 1; i <= count; ++i) {
    if ((block_child(B, i) == 0) != leaf) {
      fault(v, idx, b, 0, "block %ld mixes leaf and inner child numbers", static_cast<long>(b));
      break;
    }
  }
  if (leaf) {
    // The first leaf reached sets the depth that the other leaves of this index must have.
    if (v.leaf_depth < 0) {
      v.leaf_depth = depth;
    } else if (v.leaf_depth != depth) {
      fault(v, idx, b, 0, "leaf %ld lies at depth %d, another leaf at depth %d",
            static_cast<long>(b), depth, v.leaf_depth);
    }
  }
  const size_t L = static_cast<size_t>(t->entry_len);
  // In-order walk: a block with 2 entries gives child 0, entry 0, child 1, entry 1, child 2. The
  // last turn has a child but no entry. This is what puts the collected list in index order.
  for (int i = 0; i <= count; ++i) {
    int32_t c = block_child(B, i);
    if (!leaf && c != 0) walk(v, c, b, depth + 1);
    if (i == count || v.out_of_memory) continue;
    const uint8_t* e = entry_at(t, B, i);
    index_entries& x = *v.cur;
    // The entry before this one may come from another block, so order is checked across blocks
    // too. Two equal entries also count as a fault. The entry is collected either way, for the
    // record pass.
    if (x.count > 0 && compare_entries(t, x.bytes.data() + (x.count - 1) * L, e, true) >= 0) {
      fault(v, idx, b, get32(e), "entry %d of block %ld (record %ld) is out of order", i,
            static_cast<long>(b), static_cast<long>(get32(e)));
    }
    append_entry(v, e);
  }
}

// Comparison for qsort. Record numbers are compared, not subtracted, because a damaged entry may
// hold a value whose difference overflows. Ties go by position, as qsort does not keep the order
// of equal elements.
int by_record(const void* a, const void* b) {
  const sorted_entry* x = static_cast<const sorted_entry*>(a);
  const sorted_entry* y = static_cast<const sorted_entry*>(b);
  if (x->recno != y->recno) return x->recno < y->recno ? -1 : 1;
  return x->at < y->at ? -1 : (x->at > y->at ? 1 : 0);
}

// Checks one index's tree and collects its entries.
void check_index(verifier& v, index_entries& x, const uint8_t* header) {
  db_table* t = v.t;
  select_index(t, x.index);
  x.entry_len = t->entry_len;
  v.cur = &x;
  v.leaf_depth = -1;
  // The second limit also protects the key buffer of kSearchEntrySize bytes that check_records
  // builds keys in.
  if (t->max_entries < 2 || t->entry_len > kSearchEntrySize) {
    fault(v, x.index, 0, 0, "key of index %d is too long for a B-tree", x.index);
    return;
  }
  x.usable = true;
  // The header holds one 32-bit root per index, so index 3 has its root at byte 12. A root of 0 is
  // an empty index.
  int32_t root = get32(header + 4 * x.index);
  if (root != 0) {
    if (root < 2 || root >= v.nblocks) {
      fault(v, x.index, 0, 0, "root %ld of index %d lies outside the index file",
            static_cast<long>(root), x.index);
    } else {
      walk(v, root, 0, 1);
    }
  }
  v.rep->entries[x.index] = static_cast<int32_t>(x.count > INT32_MAX ? INT32_MAX : x.count);
  // After a memory failure by_record stays empty although count may not be 0; dverify must
  // therefore not run check_records once out_of_memory is set.
  if (v.out_of_memory || x.count == 0) return;
  if (zeroed_storage(x.by_record, x.count) == nullptr) {
    v.out_of_memory = true;
    return;
  }
  const size_t L = static_cast<size_t>(x.entry_len);
  for (size_t i = 0; i < x.count; ++i) {
    x.by_record[i] = sorted_entry{get32(x.bytes.data() + i * L), static_cast<uint32_t>(i)};
  }
  std::qsort(x.by_record.data(), x.count, sizeof(sorted_entry), by_record);
}

// Follows the list from the header word through child 0 of each free block. It must run after the
// trees are walked, since it relies on their marks. It stops at the first fault, and the blocks it
// did not reach then show up as lost.
void check_free_blocks(verifier& v, const uint8_t* header) {
  db_table* t = v.t;
  int32_t n = get32(header + 4 * kFreeHeadWord);
  uint8_t B[kBlockSize];
  while (n != 0) {
    if (n < 2 || n >= v.nblocks) {
      fault(v, -1, n, 0, "free-block list names block %ld outside the index file",
            static_cast<long>(n));
      return;
    }
    if (v.seen[n] == kSeenTree) {
      fault(v, -1, n, 0, "free block %ld is also in a tree", static_cast<long>(n));
      return;
    }
    if (v.seen[n] == kSeenFree) {
      fault(v, -1, n, 0, "free-block list returns to block %ld", static_cast<long>(n));
      return;
    }
    v.seen[n] = kSeenFree;
    pause_point();
    if (!index_read_block(t, B, n)) {
      fault(v, -1, n, 0, "free block %ld cannot be read", static_cast<long>(n));
      return;
    }
    if (block_count(B) != -1) {
      fault(v, -1, n, 0, "block %ld on the free-block list holds count %d, not -1",
            static_cast<long>(n), block_count(B));
      return;
    }
    ++v.rep->free_blocks;
    n = block_child(B, 0);
  }
}

// One pass over the records: each active record must have exactly one
// entry per index, with its key; no entry may name another record.
void check_records(verifier& v, index_entries* idx, int nidx, int32_t count, uint8_t* status) {
  db_table* t = v.t;
  uint8_t key[kSearchEntrySize];
  for (int k = 0; k < nidx; ++k) {
    index_entries& x = idx[k];
    // Sorted first, entries with record numbers below 1 would hold the cursor in place, and the
    // records after them would seem to have no entries.
    while (x.next < x.count && x.by_record[x.next].recno < 1) {
      fault(v, x.index, 0, x.by_record[x.next].recno, "entry names record %ld",
            static_cast<long>(x.by_record[x.next].recno));
      ++x.next;
    }
  }
  int32_t n = 1;
  for (; n <= count; ++n) {
    uint8_t st = 0;
    pause_point();
    if (read_record(t, n)) {
      st = t->rec_buf[0];
    } else if (db_error_state().code == kErrRecordNumber) {
      break;  // a hashed file shorter than its slot count
    } else {
      // The status stays 0, so the record is handled as not active and entries that name it are
      // reported too.
      fault(v, -1, 0, n, "record %ld cannot be read", static_cast<long>(n));
    }
    status[n] = st;
    const bool active = st == kRecActive;
    if (active) {
      ++v.rep->records;
    } else if (st != kRecDeleted && st != 0) {
      fault(v, -1, 0, n, "record %ld has status byte 0x%02x", static_cast<long>(n), st);
    }
    for (int k = 0; k < nidx; ++k) {
      index_entries& x = idx[k];
      if (!x.usable) continue;
      // Entries of lower records are already consumed, so those of record n start here. With
      // record numbers 1, 2, 2, 4, record 2 finds two, record 3 none and record 4 one.
      size_t first = x.next;
      while (x.next < x.count && x.by_record[x.next].recno == n) ++x.next;
      size_t found = x.next - first;
      if (!active) {
        if (found > 0) {
          fault(v, x.index, 0, n, "index %d names record %ld, which is not active", x.index,
                static_cast<long>(n));
        }
        continue;
      }
      if (found != 1) {
        fault(v, x.index, 0, n, "active record %ld has %lu entries in index %d",
              static_cast<long>(n), static_cast<unsigned long>(found), x.index);
      }
      if (found == 0) continue;
      select_index(t, x.index);
      // An entry is a 4-byte record number followed by the key. The selection is made anew for
      // each record because entry_len belongs to the index selected last.
      int32_t klen = t->entry_len - 4;
      build_key(t, x.index, key, true);
      for (size_t j = first; j < x.next; ++j) {
        const uint8_t* e = x.bytes.data() + static_cast<size_t>(x.by_record[j].at) * x.entry_len;
        if (std::memcmp(e + 4, key, static_cast<size_t>(klen)) != 0) {
          fault(v, x.index, 0, n, "entry of record %ld in index %d holds another key",
                static_cast<long>(n), x.index);
        }
      }
    }
  }
  // What the cursors have not passed names records beyond the last one read.
  for (int k = 0; k < nidx; ++k) {
    index_entries& x = idx[k];
    for (; x.next < x.count; ++x.next) {
      fault(v, x.index, 0, x.by_record[x.next].recno,
            "index %d names record %ld, past the records of the file", x.index,
            static_cast<long>(x.by_record[x.next].recno));
    }
  }
}

void check_free_records(verifier& v, int32_t count, const uint8_t* status) {
  db_table* t = v.t;
  if (!read_record(t, 0)) return;  // no record 0 yet: no chain
  uint8_t st = t->rec_buf[0];
  if (st != 0 && st != kRecActive) {
    fault(v, -1, 0, 0, "record 0 has status byte 0x%02x, not a chain header", st);
    return;
  }
  // The link is 4 bytes at rec_base, after the status byte; a record without room for it has no
  // chain to follow.
  if (t->rec_base < 1 || t->rec_base + 4 > t->rec_len) return;
  if (st == 0) {
    // No chain yet; but a deletion takes the head word as it stands, so a
    // head past the records of the file would be chained to.
    int32_t head = get32(t->rec_buf + t->rec_base);
    if (head < 0 || head > count) {
      fault(v, -1, 0, 0, "the free-record chain's head names record %ld outside 0..%ld",
            static_cast<long>(head), static_cast<long>(count));
    }
    return;
  }
  std::vector<uint8_t> chain_store;
  uint8_t* on_chain = zeroed_storage(chain_store, static_cast<size_t>(count) + 1);
  if (on_chain == nullptr) {
    v.out_of_memory = true;
    return;
  }
  int32_t from = 0;
  int32_t link = get32(t->rec_buf + t->rec_base);
  // Each link is checked for range, repetition and status before its record is read. A fault ends
  // the walk, and dverify then counts the deleted records not reached as lost.
  while (link != 0) {
    if (link < 1 || link > count) {
      fault(v, -1, 0, from, "free-record chain names record %ld outside 1..%ld",
            static_cast<long>(link), static_cast<long>(count));
      break;
    }
    if (on_chain[link] != 0) {
      fault(v, -1, 0, link, "free-record chain returns to record %ld", static_cast<long>(link));
      break;
    }
    on_chain[link] = 1;
    if (status[link] != kRecDeleted) {
      fault(v, -1, 0, link, "free-record chain names record %ld, which is not deleted",
            static_cast<long>(link));
      break;
    }
    ++v.rep->free_records;
    pause_point();
    if (!read_record(t, link)) {
      fault(v, -1, 0, link, "record %ld cannot be read", static_cast<long>(link));
      break;
    }
    // The read has put the linked record into rec_buf, where its own link lies at the same place.
    from = link;
    link = get32(t->rec_buf + t->rec_base);
  }
}

}  // namespace

// A null pause turns the calls off. The context is handed back unchanged, so it must stay valid
// for as long as the callback is set.
void set_verify_pause(verify_pause_fn pause, void* context) {
  g_pause = pause;
  g_pause_context = context;
  g_reads_since_pause = 0;
}

// Returns the number of faults, 0 when none was found, or -1 when the check could not be
// completed. Lost blocks and lost records are only counted in the report and do not add to the
// result.
int dverify(db_table* t, verify_report* rep) {
  if (rep == nullptr) return -1;
  std::memset(rep, 0, sizeof *rep);
  if (!check_table(t, 0)) return -1;
  const db_error err = save_error();
  const index_selection sel = save_selection(t);
  const size_t rec_len = static_cast<size_t>(t->rec_len > 0 ? t->rec_len : 0);
  std::vector<uint8_t> rec_store;
  std::vector<index_entries> idx_store;
  std::vector<uint8_t> status_store;
  uint8_t* rec_copy = zeroed_storage(rec_store, rec_len > 0 ? rec_len : 1);
  index_entries* idx = zeroed_storage(idx_store, kMaxIndexes);
  verifier v{t, rep, false, 0, {}, nullptr, -1};
  int nidx = 0;
  uint8_t* status = nullptr;
  int result = -1;
  bool no_memory = rec_copy == nullptr || idx == nullptr;
  if (!no_memory) {
    // The record pass reads into the table's own buffer, so its contents are kept here and put
    // back at the end.
    std::memcpy(rec_copy, t->rec_buf, rec_len);
    bool ok = true;
    if (has_index_file(t)) {
      uint8_t header[kBlockSize];
      int64_t size = host::current_host().size(t->index_fd);
      if (size < 0 || !index_read_block(t, header, 0)) {
        // No index is checked then, but the record pass still runs, with nidx 0.
        fault(v, -1, 0, 0, "index file header cannot be read");
      } else {
        // Rounded up, so a partial block at the end of the file counts as a block.
        int64_t blocks = (size + kBlockSize - 1) / kBlockSize;
        v.nblocks = blocks > INT32_MAX ? INT32_MAX : static_cast<int32_t>(blocks);
        if (zeroed_storage(v.seen, static_cast<size_t>(v.nblocks) + 1) == nullptr) ok = false;
        for (int16_t i = first_btree_index(t); ok && i <= t->nkeys && i < kMaxIndexes; ++i) {
          idx[nidx].index = i;
          check_index(v, idx[nidx++], header);
        }
        if (ok) check_free_blocks(v, header);
        // This needs both the tree and the free-list marks. Blocks below a fault that cut a walk
        // short are counted here as well.
        for (int32_t b = 2; ok && b < v.nblocks; ++b) {
          if (v.seen[b] == 0) ++rep->lost_blocks;
        }
      }
    }
    int32_t count = ok && !v.out_of_memory ? dnrec(t) : -1;
    if (count >= 0) {
      status = zeroed_storage(status_store, static_cast<size_t>(count) + 1);
      if (status != nullptr) {
        check_records(v, idx, nidx, count, status);
        if (reuse_deleted(t) && (t->org == kOrgSequential || t->org == kOrgIndexed)) {
          check_free_records(v, count, status);
          int32_t deleted = 0;
          for (int32_t n = 1; n <= count; ++n) {
            if (status[n] == kRecDeleted) ++deleted;
          }
          // With 5 deleted records and 3 on the chain, 2 are lost.
          if (deleted > rep->free_records) rep->lost_records = deleted - rep->free_records;
        }
        if (!v.out_of_memory) result = rep->fault_count;
      }
    }
    no_memory = !ok || v.out_of_memory || (count >= 0 && status == nullptr);
    std::memcpy(t->rec_buf, rec_copy, rec_len);
  }
  restore_selection(t, sel);
  // A completed check leaves the error state as it found it; a memory failure replaces it, and
  // another failure keeps the error it met.
  if (no_memory) {
    set_db_error(kOpCheck, kErrNoMemory, t->path, 0);
  } else if (result >= 0) {
    restore_error(err);
  }
  return result;
}
