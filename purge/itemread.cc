// The parts of a mail item, read through the access layer.
#include "purge/itemread.h"

#include <cstring>
#include <unordered_set>

#include "host/host.h"
#include "purge/removal.h"

// Gathers the parts of one mail item through open table handles. Record and enclosure reads share
// the handle's record buffer, which each scan step refills, so a record is turned into JSON before
// the next step. The note is instead collected block by block through a text stream.
json record_just_read(const table_handle* h, const std::vector<field_view>& fields) {
  return record_json(fields, db_table_record_bytes(h->table), db_table_rec_len(h->table), h->recno);
}

std::string read_item_note(table_handle* mailnote, const char* id) {
  std::string text;
  text_stream* s = open_text_stream(id, "r", mailnote);
  // Each step asks for a higher block number, and none goes past the
  // largest the key can hold: the walk ends whatever the table holds.
  for (text_stream* b = s; b != nullptr; b = next_text_block(s)) {
    // Advancing refills the block inside s, so b only tells whether there is another one.
    const uint8_t* t = s->block.bytes + kTbText;
    // The bound comes first, so a block without a NUL is taken whole.
    size_t n = 0;
    while (n < static_cast<size_t>(kTextBytes) && t[n] != 0) ++n;
    text.append(reinterpret_cast<const char*>(t), n);
  }
  close_text_stream(s);
  return text;
}

bool read_item_enclosures(table_handle* mailencl, const std::vector<field_view>& fields, const char* dir,
                          const char* id, std::vector<json>* out) {
  uint8_t* buf = mailencl->record;
  std::memset(buf, 0, kMailenclSize);
  size_t id_len = std::strlen(id);
  if (id_len > kItemIdLength) id_len = kItemIdLength;
  std::memcpy(buf + kEnclItemId, id, id_len);
  // The search id is kept apart because scanning overwrites buf; its NUL padding makes the
  // full-width compare reject longer ids that merely begin with it.
  char wanted[kEnclItemIdSize] = {};
  std::memcpy(wanted, id, id_len);
  std::unordered_set<int32_t> met;
  host::Host& os = host::current_host();
  bool seeking = true;
  while (table_scan(mailencl, seeking) == 0 && mailencl->recno >= 0 &&
         std::memcmp(buf + kEnclItemId, wanted, kEnclItemIdSize) == 0) {
    seeking = false;
    if (!met.insert(mailencl->recno).second) return false;
    json e = record_just_read(mailencl, fields);
    json file = json::object();
    // The extra byte ends a name that fills its field.
    char name[kEnclFileSize + 1] = {};
    std::memcpy(name, buf + kEnclFile, kEnclFileSize);
    file["name"] = area_text_utf8(name);
    file["size"] = nullptr;
    file["exists"] = false;
    // A name refused here is still listed, with size null and exists false.
    if (plain_file_name(buf + kEnclFile, kEnclFileSize)) {
      host::OpenInfo info;
      int fd = os.open(std::string(dir) + name, host::Access::kReadOnly, &info);
      if (fd >= 0) {
        os.close(fd);
        file["size"] = info.size;
        file["exists"] = true;
      }
    }
    e["file"] = file;
    out->push_back(e);
  }
  return true;
}
