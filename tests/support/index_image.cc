/*
 * Lays out index files in memory as 512-byte blocks, and data files as fixed-length records. Block
 * 0 holds the root words and the free-list head; a node holds its entry count, then the child
 * numbers, then the entries. build_tree stacks such nodes from the leaves up through set_node and
 * records the root, after which write puts the image on disk. The low-level setters check little,
 * so that a test can also make damaged blocks.
 */
#include "tests/support/index_image.h"

#include <algorithm>
#include <cstring>

#include "engine/codec.h"
#include "tests/support/dict_writer.h"

namespace testing_support {

IndexGeometry geometry_for_key(int key_len) {
  int l = 4 + key_len;
  // The 506 bytes are a block less the count (2) and the one extra child (4); each entry then
  // costs its own length plus a 4-byte child. The result is rounded down to even: an 8-byte key
  // gives 506 / 16 = 31, so 30.
  return IndexGeometry{l, 506 / (l + 4) / 2 * 2};
}

Entry entry(int32_t rec, const std::vector<uint8_t>& key) {
  Entry e(4 + key.size(), 0);
  put32(e.data(), rec);
  for (size_t i = 0; i < key.size(); ++i) e[4 + i] = key[i];
  return e;
}

Entry entry(int32_t rec, const std::string& key, int key_len) {
  std::vector<uint8_t> k(key.begin(), key.end());
  if (key_len > 0) k.resize(static_cast<size_t>(key_len), ' ');
  return entry(rec, k);
}

IndexImage::IndexImage(int blocks) : bytes_(static_cast<size_t>(std::max(blocks, 2)) * 512, 0) {}

void IndexImage::ensure(int32_t n) {
  size_t need = (static_cast<size_t>(n) + 1) * 512;
  if (bytes_.size() < need) bytes_.resize(need, 0);
}

uint8_t* IndexImage::block(int32_t n) {
  // Growing may move the buffer, so a pointer returned earlier is not valid after a call that
  // enlarges the image.
  ensure(n);
  return bytes_.data() + static_cast<size_t>(n) * 512;
}

void IndexImage::set_root(int index, int32_t b) { put32(bytes_.data() + 4 * index, b); }
int32_t IndexImage::root(int index) const { return get32(bytes_.data() + 4 * index); }
// The head is the last word of block 0, so a root word for index 127 would overlap it.
void IndexImage::set_free_head(int32_t b) { put32(bytes_.data() + 508, b); }

void IndexImage::set_node(int32_t n, IndexGeometry g, const std::vector<Entry>& entries,
                          const std::vector<int32_t>& children) {
  uint8_t* b = block(n);
  put16(b, static_cast<int32_t>(entries.size()));
  // A node has one more child than entries, hence max_entries + 1 slots. Those without a given
  // child are zeroed, so no stale link survives when a block is rewritten.
  for (int i = 0; i <= g.max_entries; ++i) {
    int32_t c = i < static_cast<int>(children.size()) ? children[static_cast<size_t>(i)] : 0;
    put32(b + 2 + 4 * i, c);
  }
  for (size_t a = 0; a < entries.size(); ++a) {
    // Entries start after the full child array, however many are in use: for 42 entries of 8 bytes
    // the first is at 6 + 168 = 174 and the second at 182.
    size_t off = 6 + 4 * static_cast<size_t>(g.max_entries) + a * static_cast<size_t>(g.entry_len);
    size_t len = std::min(entries[a].size(), static_cast<size_t>(g.entry_len));
    if (off + len > 512) break;  // a test writing more than fits: truncated
    std::memset(b + off, 0, std::min(static_cast<size_t>(g.entry_len), 512 - off));
    std::memcpy(b + off, entries[a].data(), len);
  }
}

void IndexImage::set_count(int32_t n, int16_t count) { put16(block(n), count); }
void IndexImage::set_child(int32_t n, int i, int32_t child) { put32(block(n) + 2 + 4 * i, child); }

void IndexImage::set_free(int32_t n, int32_t next) {
  uint8_t* b = block(n);
  std::memset(b, 0, 512);
  // A count of -1 marks the block as free, and the link takes the place of the first child.
  put16(b, -1);
  put32(b + 2, next);
}

Entry IndexImage::entry_of(int32_t n, IndexGeometry g, int a, int len) const {
  // Unlike block(), this does not grow the image, so the whole range must already lie inside it.
  size_t off = static_cast<size_t>(n) * 512 + 6 + 4 * static_cast<size_t>(g.max_entries) +
               static_cast<size_t>(a) * static_cast<size_t>(g.entry_len);
  return Entry(bytes_.begin() + static_cast<long>(off), bytes_.begin() + static_cast<long>(off) + len);
}

bool IndexImage::write(const std::string& host_path) const { return write_file(host_path, bytes_); }

BuiltTree build_tree(IndexImage* img, int index, IndexGeometry g, const std::vector<Entry>& sorted,
                     int fill) {
  BuiltTree out;
  if (sorted.empty()) {
    img->set_root(index, 0);
    return out;
  }
  // At least 2, because the step below may take one entry off a full node and must not leave it
  // empty.
  fill = std::max(2, std::min(fill, g.max_entries));
  std::vector<Entry> items = sorted;
  std::vector<int32_t> kids;  // empty at the leaf level
  // Each round builds one level. Five entries with fill 2 give leaves {1, 2} and {4, 5} with 3
  // moved up; the next round makes {3} the root, so levels is 2.
  for (;;) {
    ++out.levels;
    std::vector<Entry> up;
    std::vector<int32_t> nodes;
    size_t i = 0;
    while (i < items.size()) {
      size_t rem = items.size() - i;
      size_t take = std::min(rem, static_cast<size_t>(fill));
      // Never leave a lone separator without a node after it.
      if (rem > take && rem - take == 1) take -= 1;
      int32_t n = img->blocks();
      img->ensure(n);
      std::vector<Entry> es(items.begin() + static_cast<long>(i),
                            items.begin() + static_cast<long>(i + take));
      std::vector<int32_t> cs;
      // There is always one more child than items on a level. The separator skipped after each
      // node keeps i in step with both lists.
      if (!kids.empty()) cs.assign(kids.begin() + static_cast<long>(i),
                                   kids.begin() + static_cast<long>(i + take + 1));
      img->set_node(n, g, es, cs);
      out.blocks.push_back(n);
      nodes.push_back(n);
      i += take;
      // The separator moves up and is not kept in the lower node, so each entry occurs once in the
      // tree.
      if (i < items.size()) up.push_back(items[i++]);
    }
    if (nodes.size() == 1) {
      out.root = nodes[0];
      img->set_root(index, out.root);
      return out;
    }
    items = up;
    kids = nodes;
  }
}

std::vector<uint8_t> data_file_bytes(int rec_len, int rec_base, const std::vector<DataRecord>& records,
                                     bool reserve_zero) {
  std::vector<uint8_t> v;
  if (reserve_zero) v.resize(static_cast<size_t>(rec_len), 0);
  for (const DataRecord& r : records) {
    std::vector<uint8_t> rec(static_cast<size_t>(rec_len), 0);
    rec[0] = r.status;
    // Field bytes that would run past rec_len are dropped.
    for (size_t i = 0; i < r.fields.size() && static_cast<int>(i) + rec_base < rec_len; ++i) {
      rec[static_cast<size_t>(rec_base) + i] = r.fields[i];
    }
    v.insert(v.end(), rec.begin(), rec.end());
  }
  return v;
}

}  // namespace testing_support
