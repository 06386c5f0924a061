// Test support: index files and data files built byte by byte, so that the
// index search and navigation can be tested on exactly the blocks a test
// wants (damaged ones included), independently of the insertion code.
//
//   IndexImage img;                                  // blocks 0 and 1, zero
//   IndexGeometry g = geometry_for_key(4);           // L = 8, M = 42
//   img.set_node(2, g, {entry(1, "A"), entry(5, "B")});
//   img.set_root(0, 2);
//   img.write(table + ".i");
//
//   BuiltTree tree = build_tree(&img, 0, g, sorted_entries, 2);  // many levels
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Entry length L and capacity M of an index whose key is key_len bytes.
struct IndexGeometry {
  int entry_len;
  int max_entries;
};
IndexGeometry geometry_for_key(int key_len);

using Entry = std::vector<uint8_t>;
// An entry: the record number (4 bytes) and then the key bytes.
Entry entry(int32_t rec, const std::vector<uint8_t>& key);
// An entry whose key is the text padded with blanks to key_len bytes (0:
// the text's own length).
Entry entry(int32_t rec, const std::string& key, int key_len = 0);

class IndexImage {
 public:
  // A file of `blocks` zero blocks (the header and block 1 at least).
  explicit IndexImage(int blocks = 2);
  int blocks() const { return static_cast<int>(bytes_.size() / 512); }
  // Grows the file to hold block n.
  void ensure(int32_t n);
  uint8_t* block(int32_t n);
  void set_root(int index, int32_t block);
  int32_t root(int index) const;
  void set_free_head(int32_t block);
  // Writes block n as a node of geometry g: count = entries.size(), the
  // entries from slot 0, children child[0..] (none: a leaf, all zero).
  // Other bytes of the block are left as they were.
  void set_node(int32_t n, IndexGeometry g, const std::vector<Entry>& entries,
                const std::vector<int32_t>& children = {});
  void set_count(int32_t n, int16_t count);
  void set_child(int32_t n, int i, int32_t child);
  // Writes block n as a free block linking to next.
  void set_free(int32_t n, int32_t next);
  // The entry in slot a of block n under geometry g.
  Entry entry_of(int32_t n, IndexGeometry g, int a, int len) const;
  std::vector<uint8_t>& bytes() { return bytes_; }
  bool write(const std::string& host_path) const;

 private:
  std::vector<uint8_t> bytes_;
};

// Result of build_tree: the root block and the blocks used, in order.
struct BuiltTree {
  int32_t root = 0;
  std::vector<int32_t> blocks;
  int levels = 0;
};
// Builds a B-tree of the sorted entries for index `index` in new blocks
// appended to the image, at most `fill` entries per node (2 <= fill <= M),
// and sets the root word.  No entries: root word 0.
BuiltTree build_tree(IndexImage* img, int index, IndexGeometry g, const std::vector<Entry>& sorted,
                     int fill);

// The bytes of a data file: record n (from 1) at (n - 1) * rec_len, or at
// n * rec_len with `reserve_zero`.  Each record is status byte then `rec_base - 1`
// zero bytes then the field bytes given (zero-filled to rec_len).
struct DataRecord {
  uint8_t status = 0x61;
  std::vector<uint8_t> fields;  // from rec_base on
};
std::vector<uint8_t> data_file_bytes(int rec_len, int rec_base, const std::vector<DataRecord>& records,
                                     bool reserve_zero = false);

}  // namespace testing_support
