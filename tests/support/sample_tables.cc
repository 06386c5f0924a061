/*
 * Lays out an empty mail area for tests. Dictionaries and field lists are written straight to
 * disk, while data and index files come from opening each table through the engine in "w" mode and
 * closing it again. The SampleArea constructor runs these steps table by table and keeps one
 * success flag. Paths stay host paths until they are handed to the engine as DOS text.
 */
#include "tests/support/sample_tables.h"

#include "engine/engine.h"

namespace testing_support {

// {"AB", "C"} gives 41 42 00 43 00 00, and no names at all a lone 00. An empty name among the
// others would read as the end of the list.
std::vector<uint8_t> field_list_bytes(const std::vector<std::string>& names) {
  std::vector<uint8_t> v;
  for (const std::string& n : names) {
    v.insert(v.end(), n.begin(), n.end());
    v.push_back(0);
  }
  v.push_back(0);
  return v;
}

bool write_field_list(const std::string& table_path, const std::vector<std::string>& names) {
  return write_file(table_path + ".TAL", field_list_bytes(names));
}

std::vector<std::string> mailtoco_field_list() {
  return {"ITEM_DATE",   "ITEM_TIME", "ITEM_TYPE", "ITEM_FLAGS", "SUBJECT",
          "TO_DOMAIN",   "TO_WORKGROUP", "TO_USERID", "ITEM_STATUS", "PRIVATE",
          "PRIORITY",    "FROM_NAME", "ITEM_ID",   "ITEM_SIZE",  "FILLER"};
}

std::vector<std::string> mailencl_field_list() {
  return {"ENCL_DATE", "ENCL_SIZE", "ENCL_DESC", "ENCL_FILE", "ENCL_ITEM_ID", "ENCL_TYPE", "FILLER"};
}

std::vector<std::string> mailnote_field_list() {
  return {"NOTE_ID", "BLOCK_NO", "CIPHER_STATE", "PREV_BLOCK", "TEXT"};
}

std::vector<LockEntrySpec> sample_lock_entries() {
  // The position is the slot number counted from 0, on which kMailenclSlot and the like depend:
  // HOSTS is 7, so MAILENCL is 8.
  const char* const names[] = {"ADDRBOOK", "CALENDAR", "DISTLIST", "DOMAINS",  "FOLDERS",
                               "GATEWAYS", "GROUPS",   "HOSTS",    "MAILENCL", "MAILFLDR",
                               "MAILNOTE", "MAILTOCO", "NOTICES",  "OFFICES",  "PHONEMSG",
                               "POSTOFF",  "RESOURCE", "RULES",    "USERLIST"};
  std::vector<LockEntrySpec> v;
  for (const char* n : names) v.push_back({n, 0, 0});
  return v;
}

std::string dos_path_of(const std::string& host_path) {
  std::string d = host_path;
  for (char& c : d) {
    if (c == '/') c = '\\';
  }
  return d;
}

std::string dos_dir_of(const std::string& host_dir) {
  std::string d = dos_path_of(host_dir);
  // "/tmp" and "/tmp/" both give "\tmp\"; an empty path gives "\".
  if (d.empty() || d.back() != '\\') d += '\\';
  return d;
}

bool create_empty_table(const std::string& table_path, const DictSpec& dspec) {
  // dopen gets only a path and a mode, so the dictionary must be there first.
  if (!write_file(table_path + ".D", dictionary_bytes(dspec))) return false;
  db_table* t = dopen(dos_path_of(table_path).c_str(), "w");
  if (t == nullptr) {
    forget_handled_error();  // the answer is false
    return false;
  }
  return dclose(t) == 1;
}

// tmp_ is declared before dos_, so its path exists here. The first step that fails ends the chain
// and leaves ok_ false.
SampleArea::SampleArea() : dos_(dos_dir_of(tmp_.path())) {
  ok_ = create_empty_table(tmp_.file("MAILTOCO"), mailtoco_dict()) &&
        write_field_list(tmp_.file("MAILTOCO"), mailtoco_field_list()) &&
        create_empty_table(tmp_.file("MAILENCL"), mailencl_dict()) &&
        write_field_list(tmp_.file("MAILENCL"), mailencl_field_list()) &&
        create_empty_table(tmp_.file("MAILNOTE"), mailnote_dict()) &&
        write_field_list(tmp_.file("MAILNOTE"), mailnote_field_list());
}

}  // namespace testing_support
