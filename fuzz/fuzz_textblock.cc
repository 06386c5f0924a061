// Fuzz target: text blocks.  A MAILNOTE table in the scratch directory is
// emptied and filled through the dispatcher with the input's text blocks
// (511-byte application records, at most kMostBlocks); then the text of
// the first block's identifier is read line by line, sought in and
// deleted through text streams, and a text of the script is written under
// an identifier of its own and read back.
//
// Besides memory errors the target fails on: a read that does not end, a
// deleted text whose blocks are still found, a written text that reads
// back differently, and a table that the verifier finds faulty after all
// of it went through the engine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/access.h"
#include "engine/codec.h"
#include "engine/engine.h"
#include "fuzz/fuzz_common.h"
#include "tests/support/dict_writer.h"
#include "tests/support/sample_tables.h"

namespace {

constexpr int kMostBlocks = 8;
constexpr int kMostLines = 20000;
constexpr char kOwnId[] = "ZZTEXT01";

std::string g_path;
std::string g_dir;

bool make_table_files() {
  g_path = fuzzing::scratch_file("MAILNOTE");
  g_dir = fuzzing::scratch_dos_dir();
  return fuzzing::put_file(g_path + ".d",
                           testing_support::dictionary_bytes(testing_support::mailnote_dict())) &&
         fuzzing::put_file(g_path + ".TAL",
                           testing_support::field_list_bytes(testing_support::mailnote_field_list()));
}

// Empties the table: the engine's "w" open makes fresh data and index files.
bool empty_table() {
  db_table* t = dopen(g_path.c_str(), "w");
  if (t == nullptr) return false;
  dclose(t);
  fuzzing::forget_input_error();
  return true;
}

// Reads the whole text of id: its characters, or false when the stream
// cannot be opened.
bool read_text(const char* id, table_handle* h, std::string* out) {
  text_stream* s = open_text_stream(id, "R", h);
  if (s == nullptr) return false;
  char line[81];
  int lines = 0;
  while (read_text_line(line, 80, s) != nullptr) {
    if (++lines > kMostLines) fuzzing::fail("reading a text does not end");
    out->append(line);
  }
  close_text_stream(s);
  return true;
}

// Whether any block of the identifier can still be found.
bool any_block(const char* id, table_handle* h) {
  text_stream* s = open_text_stream(id, "R", h);
  if (s == nullptr) return false;
  close_text_stream(s);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    fuzzing::install_quiet_host();
    if (!make_table_files()) fuzzing::fail("cannot write the sample dictionary");
    ready = true;
  }
  if (!empty_table()) fuzzing::fail("cannot empty the table");

  fuzzing::Sections s = fuzzing::split_input(data, size, 1);
  const std::vector<uint8_t>& blocks = s.parts[0];
  fuzzing::Script script(s.tail);

  uint8_t* record = static_cast<uint8_t*>(std::calloc(kTextBlockSize, 1));
  table_handle h{};
  h.name = "MAILNOTE";
  h.dir = g_dir.c_str();
  h.mode = "u";
  h.record = record;
  h.recno = -1;
  if (table_open(&h) != 0 || h.is_open == 0) fuzzing::fail("cannot open the table");

  char first_id[9] = {};
  int n = 0;
  for (size_t at = 0; at < blocks.size() && n < kMostBlocks; at += kTextBlockSize, ++n) {
    std::memset(record, 0, kTextBlockSize);
    size_t take = blocks.size() - at < static_cast<size_t>(kTextBlockSize) ? blocks.size() - at
                                                                            : static_cast<size_t>(kTextBlockSize);
    std::memcpy(record, blocks.data() + at, take);
    // The script's own identifier stays the script's.
    if (record[0] == 'Z' && record[1] == 'Z') record[1] = 'z';
    if (n == 0) std::memcpy(first_id, record, 8);
    table_insert(&h);
  }

  // Read, seek in and delete the text of the first block's identifier.
  if (n > 0) {
    std::string text;
    read_text(first_id, &h, &text);
    text_stream* st = open_text_stream(first_id, "R", &h);
    if (st != nullptr) {
      for (int i = 0; i < 4; ++i) {
        int32_t p = static_cast<int32_t>(script.u32());
        int whence = script.byte() % 4;
        if (seek_text(st, p, whence) == 0) {
          char line[41];
          read_text_line(line, 40, st);
        }
        tell_text(st);
      }
      close_text_stream(st);
    }
    delete_text(first_id, &h);
    // Blocks numbered below 1 are not part of a text, and blocks whose
    // identifier differs from the stored key only past the identifier's
    // 8 characters are another identifier's; the numbered blocks 1 and up
    // of this identifier must all be gone.
    text_stream* left = open_text_stream(first_id, "R", &h);
    if (left != nullptr) {
      int16_t b = get16(left->block.bytes + kTbBlockNo);
      bool own = std::memcmp(left->block.bytes, left->note_id, sizeof left->note_id) == 0;
      close_text_stream(left);
      if (own && b >= 1) {
        std::fprintf(stderr, "block %d of \"%.8s\" is left\n", b, first_id);
        fuzzing::fail("a deleted text still has blocks");
      }
    }
  }

  // Write a text of the script and read it back.
  std::string wanted;
  while (!script.done() && wanted.size() < 1500) {
    char c = static_cast<char>(script.byte());
    if (c != '\0') wanted.push_back(c);
  }
  text_stream* w = open_text_stream(kOwnId, "W", &h);
  if (w == nullptr) fuzzing::fail("cannot open a stream for writing");
  write_text(wanted.c_str(), w);
  close_text_stream(w);
  std::string back;
  bool found = read_text(kOwnId, &h, &back);
  if (!wanted.empty() && (!found || back != wanted)) fuzzing::fail("a written text reads back differently");
  delete_text(kOwnId, &h);
  if (any_block(kOwnId, &h)) fuzzing::fail("a deleted text still has blocks");

  verify_report* rep = static_cast<verify_report*>(std::calloc(1, sizeof(verify_report)));
  int faults = dverify(h.table, rep);
  fuzzing::forget_input_error();
  if (faults != 0) {
    fuzzing::fail(rep->fault_count > 0 ? rep->faults[0].what : "the table cannot be checked");
  }
  std::free(rep);
  table_close(&h);
  fuzzing::forget_input_error();
  std::free(record);
  return 0;
}
