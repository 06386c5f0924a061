// Test support: a reference model of one table's index file and data file,
// kept in memory and changed by the B-tree and record-numbering algorithms
// written out step by step, each block read and written where the
// algorithm reads and writes it.  It is independent of the engine's own
// code: a differential test runs the same changes on both and compares the
// files byte for byte and the writes in their order.
//
//   RefTable ref(dspec);            // as after dopen "w": empty data file,
//                                  // index file of two zero blocks
//   int32_t r = ref.insert(buf);   // dinsert of an application buffer
//   ref.update(r, buf2);           // dupdate with record r current
//   ref.remove(r);                 // ddelete with record r current
//   ref.index_file(), ref.data_file(), ref.writes()
//
// The application buffer is the stored record from rec_base on (no buffer
// list).  Organisation 5, with or without reuse of deleted records; key
// parts of the types 1 to 9 (with element arrays).  Locks are left out: in
// this system they are granted at once and touch no byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/dict_writer.h"

namespace testing_support {

// One write to a file: 'i' the index file, 'd' the data file; the byte
// offset and the bytes written.
struct FileWrite {
  char file = 'i';
  int64_t off = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const FileWrite& o) const {
    return file == o.file && off == o.off && bytes == o.bytes;
  }
};
// "index block 5", "index word 127 = 9", "data record 3 (status 61)", ...
std::string describe_write(const FileWrite& w, int rec_len);

// How often the model went through each case of the algorithms, so that a
// run can show that it reached all of them.
struct RefCases {
  long first_roots = 0;      // first entry of an empty index
  long leaf_inserts = 0;     // entry put into a leaf with room
  long rotate_left = 0;      // entry passed to the left sibling
  long rotate_right = 0;     // entry passed to the right sibling
  long rotate_left_front = 0;  // ... the new entry itself becoming the separator
  long rotate_right_back = 0;  // ... the new entry itself becoming the separator
  long inner_rotations = 0;  // passing between inner blocks
  long splits = 0;           // split_block, any level
  long inner_splits = 0;     // split_block of an inner block
  long split_low = 0;        // new entry in the left half
  long split_middle = 0;     // new entry moving up itself
  long split_high = 0;       // new entry in the right half
  long cascades = 0;         // a split that found its parent full too
  long new_roots = 0;        // root split
  long leaf_deletes = 0;     // entry found in a leaf
  long inner_deletes = 0;    // entry found in an inner block
  long deep_predecessor = 0; // predecessor taken from two or more levels down
  long borrow_right = 0;
  long merge_right = 0;
  long borrow_left = 0;
  long merge_left = 0;
  long multi_borrow = 0;     // a borrow of more than one entry
  long inner_fixes = 0;      // fix_underflow of an inner block
  long root_collapses = 0;   // root emptied: its child became the root
  long emptied = 0;          // the index became empty
  long blocks_appended = 0;
  long blocks_reused = 0;    // allocation from the free-block list
  long records_appended = 0;
  long records_reused = 0;   // record number from the free-record chain
  long chain_dropped = 0;    // chain header cleared by new_record_number
};

class RefTable {
 public:
  explicit RefTable(const DictSpec& dspec);
  // Starts from given file images instead (as a later dopen "u" finds
  // them).
  void load(const std::vector<uint8_t>& index_file, const std::vector<uint8_t>& data_file);

  const std::vector<uint8_t>& index_file() const { return index_; }
  const std::vector<uint8_t>& data_file() const { return data_; }
  int rec_len() const { return rec_len_; }
  int buffer_len() const { return rec_len_ - rec_base_; }
  int nkeys() const { return nkeys_; }
  // Entry length and capacity of index i.
  int entry_len(int i) const;
  int max_entries(int i) const;

  // dinsert: the new record number, or -1.
  int32_t insert(const uint8_t* buf);
  // dupdate with record recno current: recno, or -1.
  int32_t update(int32_t recno, const uint8_t* buf);
  // ddelete with record recno current: recno, or -1.
  int32_t remove(int32_t recno);

  // Entry-level changes of index i (entry = record number + key).
  bool add_key(const uint8_t* entry, int i);
  bool remove_key(const uint8_t* entry, int i);

  // The entries of index i in tree order, and whether the tree is sound
  // (ascending, leaves at one depth, fill between M/2 and M below the
  // root); a check of the model itself.
  std::vector<std::vector<uint8_t>> entries(int i, std::string* fault) const;
  // compare_entries on index i.
  int compare(int i, const uint8_t* a, const uint8_t* b, bool tie) const;

  const std::vector<FileWrite>& writes() const { return writes_; }
  void clear_writes() { writes_.clear(); }
  const RefCases& cases() const { return cases_; }
  // Set when an algorithm stepped outside a block's slots (a model fault
  // or an inconsistent tree); the text says where.
  const std::string& fault() const { return fault_; }

 private:
  struct Part {
    int16_t length, offset, type, count, elem_len;
  };
  struct Block {
    uint8_t b[512];
  };

  // Index selection and block layout.
  void select_index(int n);
  int count(const Block& B) const;
  void set_count(Block& B, int v) const;
  int32_t child(const Block& B, int i);
  void set_child(Block& B, int i, int32_t v);
  uint8_t* entry(Block& B, int a);
  void set_entry(Block& B, int a, const uint8_t* e);
  void zero(Block& B) const;

  // Index file.
  bool read_block(Block& B, int32_t n);
  void write_block(const Block& B, int32_t n);
  int32_t read_root();
  void write_root(int32_t v);

  // Keys.
  int build_key(int i, uint8_t* key) const;
  int compare_parts(const std::vector<Part>& parts, const uint8_t* a, const uint8_t* b,
                    bool tie) const;
  int compare_entries(const uint8_t* a, const uint8_t* b, bool tie) const;
  int block_search(const uint8_t* key, Block& B, int* slot);
  std::vector<uint8_t> record_entry(int i);

  // Insertion.
  bool add_keys();
  int btree_insert(const uint8_t* entry);
  int insert_below(std::vector<uint8_t>& E, int32_t& R, int32_t b);
  int insert_entry(const uint8_t* E, int32_t R, int pos, Block& B);
  int rotate_into_sibling(const std::vector<uint8_t>& E, int32_t R, int32_t p, int32_t c);
  void split_block(int32_t b, std::vector<uint8_t>& E, int32_t& R);
  int child_position(int32_t c, Block& P);
  int32_t alloc_block();
  void free_block(int32_t n);

  // Deletion.
  bool remove_keys();
  bool update_keys(const uint8_t* buf);
  int btree_delete(const uint8_t* entry);
  int delete_below(const uint8_t* E, int32_t b);
  void take_predecessor(int32_t t, int32_t c, int& r, int pos, int depth);
  void fix_underflow(int32_t p, int32_t c, int k, int& r);

  // Data file.
  int64_t seek_record(int32_t n, bool must_exist) const;
  bool read_record(int32_t n);
  bool write_record(int32_t n);
  int32_t dnrec();
  int32_t new_record_number();
  void move_fields_in(const uint8_t* buf);
  void clear_rec_buf();

  void note_fault(const std::string& what);
  void walk(int32_t b, int depth, std::vector<std::vector<uint8_t>>* out, int* leaf_depth,
            std::string* fault, int guard) const;

  int rec_len_;
  int rec_base_;
  int org_;
  bool reuse_;
  int nkeys_;
  std::vector<std::vector<Part>> parts_;

  std::vector<uint8_t> index_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> rec_buf_;
  int32_t cur_recno_ = 1;
  int32_t dict_long_ = 0;

  int cur_index_ = -1;
  int L_ = 0;
  int M_ = 0;

  std::vector<FileWrite> writes_;
  RefCases cases_;
  std::string fault_;
};

}  // namespace testing_support
