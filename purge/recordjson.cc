// Stored records, texts, dates and mail items as JSON and CSV.
#include "purge/recordjson.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include "engine/codec.h"
#include "host/host.h"

namespace {

// Turns raw table records, area texts and mail items into JSON values and CSV lines. table_fields
// reads a table's dictionary into a list of field_view; record_json applies that list to the
// stored bytes, and csv_header and csv_cells flatten the result, so the same list should feed
// both. Text passes through area_text_utf8, which reads the shared g_codepage, so
// load_area_codepage must run first for the environment's choice to count.
std::string g_codepage = "CP437";

// Field type codes of the dictionary.
constexpr int16_t kText = 1;
constexpr int16_t kEndedText = 7;
constexpr int16_t kSignedByte = 6;

bool integer_type(int16_t type) { return type == 2 || type == 4 || type == 8 || type == 9; }
bool float_type(int16_t type) { return type == 3 || type == 5; }

json bytes_array(const uint8_t* p, int16_t n) {
  json a = json::array();
  for (int16_t i = 0; i < n; ++i) a.push_back(p[i]);
  return a;
}

// One value of a field (or one element of an array field) of n bytes.
json decode_value(int16_t type, const uint8_t* p, int16_t n) {
  if (type == kText || type == kEndedText) {
    // The text ends at its first NUL; a text padded with blanks (type 1)
    // ends before its trailing blanks, as the engine compares it.
    int16_t len = 0;
    while (len < n && p[len] != 0) ++len;
    // With "AB" and two blanks before the NUL, type 1 gives "AB" while type 7 keeps the blanks.
    if (type == kText) {
      while (len > 0 && p[len - 1] == ' ') --len;
    }
    return area_text_utf8(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(len)));
  }
  if (integer_type(type) && n == 2) return get16(p);
  if (integer_type(type) && n == 4) return get32(p);
  if (type == kSignedByte && n == 1) return static_cast<int8_t>(p[0]);
  if (float_type(type) && (n == 4 || n == 8)) {
    // A 4-byte float is widened, so a stored 0.1 prints with its float error, as
    // 0.10000000149011612.
    double v = n == 4 ? static_cast<double>(get_f32(p)) : get_f64(p);
    if (!std::isfinite(v)) return nullptr;  // JSON has no NaN or infinity
    return v;
  }
  // A known type with an unexpected width also lands here: an integer field of 3 bytes becomes an
  // array of three numbers.
  return bytes_array(p, n);
}

// The civil date of a day number (day 1 = 1 January 1800) on the
// proleptic Gregorian calendar.
std::string date_text(int32_t day) {
  using namespace std::chrono;
  // Counting from the day before day 1 avoids a subtraction: day 365 is 1800-12-31 and day 366 is
  // 1801-01-01, as 1800 was no leap year.
  const sys_days d = sys_days{year{1799} / December / 31} + days{day};
  const year_month_day ymd{d};
  char out[24];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

}  // namespace

int load_area_codepage(std::string* why) {
  const char* value = std::getenv("VARNOLT_CODEPAGE");
  // An empty variable counts as unset. The name is stored before the probe and stays after a
  // failure, so area_codepage then returns the refused name.
  g_codepage = value != nullptr && value[0] != '\0' ? value : "CP437";
  std::string probe;
  if (host::current_host().to_utf8(g_codepage, "A", &probe) != 0) {
    if (why != nullptr) *why = "VARNOLT_CODEPAGE names a code page this system cannot convert from: " + g_codepage;
    return -1;
  }
  return 0;
}

const std::string& area_codepage() { return g_codepage; }

std::string area_text_utf8(const std::string& bytes) {
  bool ascii = true;
  // Pure ASCII skips the converter, which relies on the code page agreeing with ASCII below 0x80.
  for (unsigned char c : bytes) ascii = ascii && c < 0x80;
  if (ascii) return bytes;
  std::string out;
  if (host::current_host().to_utf8(g_codepage, bytes, &out) != 0) {
    // Checked at the start: only a converter that went away meanwhile.
    out.clear();
    // Each high byte becomes one U+FFFD and the ASCII around it survives, so the result is still
    // valid UTF-8.
    for (unsigned char c : bytes) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "\xEF\xBF\xBD";
  }
  return out;
}

json iso_date(int32_t day) {
  // Beyond about 5.8 million years the calendar types of the library end.
  if (day <= 0 || day > 2000000000 / 366) return nullptr;
  return date_text(day);
}

json iso_time(int32_t time) {
  // The value is one-based: 1 is 00:00:00 and 86400 is 23:59:59. For 32701, s is 32700, which
  // gives 09:05:00.
  if (time <= 0 || time > 86400) return nullptr;
  int32_t s = time - 1;
  char out[16];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d", s / 3600, s / 60 % 60, s % 60);
  return std::string(out);
}

std::vector<field_view> table_fields(db_table* t, bool item_dates) {
  std::vector<field_view> out;
  data_dict* d = db_table_dict(t);
  if (d == nullptr) return out;
  // Reserved because record_json stores the record number under this key.
  std::set<std::string> used = {"record"};
  for (int n = 1; n <= d->nfields; ++n) {
    std::optional<dict_field> f = dtfindn(d, n);
    if (!f.has_value()) continue;
    field_view v;
    v.key = f->name;
    // The suffix is the field's dictionary number: a second NAME at position 5 becomes "NAME#5",
    // an unnamed field there "#5".
    if (v.key.empty() || used.count(v.key) != 0) v.key += "#" + std::to_string(n);
    used.insert(v.key);
    v.type = f->type;
    v.offset = static_cast<int16_t>(f->offset + db_table_rec_base(t));
    v.length = f->length;
    v.count = f->count;
    v.elem_len = f->elem_len;
    if (item_dates && integer_type(f->type) && (v.key == "ITEM_DATE" || v.key == "ITEM_TIME")) {
      v.iso = true;
      v.is_time = v.key == "ITEM_TIME";
      // Reserves the derived key, so a later field of that name gets a suffix instead of being
      // overwritten.
      used.insert(v.key + "_ISO");
    }
    out.push_back(v);
  }
  return out;
}

json record_json(const std::vector<field_view>& fields, const uint8_t* stored, int16_t rec_len, int32_t recno) {
  json j = json::object();
  j["record"] = recno;
  for (const field_view& f : fields) {
    // Summed in 32 bits, since two int16_t values such as 32000 and 1000 would overflow 16.
    if (f.offset < 0 || f.length < 0 || static_cast<int32_t>(f.offset) + f.length > rec_len) {
      j[f.key] = nullptr;
      continue;
    }
    const uint8_t* p = stored + f.offset;
    // If the elements don't fit the field, it is decoded as one value: 3 elements of 2 bytes in a
    // length of 4 fail this test.
    if (f.count > 1 && f.elem_len > 0 && static_cast<int32_t>(f.count) * f.elem_len <= f.length) {
      json a = json::array();
      for (int16_t i = 0; i < f.count; ++i) a.push_back(decode_value(f.type, p + i * f.elem_len, f.elem_len));
      j[f.key] = a;
    } else {
      j[f.key] = decode_value(f.type, p, f.length);
    }
    if (f.iso) {
      const json& raw = j[f.key];
      // Copied out before the insertion below, because ordered_json keeps its members in a vector
      // and adding one can invalidate raw. A value that is no integer counts as 0 and gives a null
      // ISO text.
      int32_t v = raw.is_number_integer() ? raw.get<int32_t>() : 0;
      j[f.key + "_ISO"] = f.is_time ? iso_time(v) : iso_date(v);
    }
  }
  return j;
}

std::vector<std::string> csv_header(const std::vector<field_view>& fields) {
  std::vector<std::string> h = {"record"};
  for (const field_view& f : fields) {
    h.push_back(f.key);
    if (f.iso) h.push_back(f.key + "_ISO");
  }
  return h;
}

std::vector<std::string> csv_cells(const json& record, const std::vector<std::string>& header) {
  std::vector<std::string> cells;
  for (const std::string& name : header) {
    auto it = record.find(name);
    // Missing and null both give an empty cell, which keeps the columns aligned when record_json
    // skipped the _ISO member of a field outside the record.
    if (it == record.end() || it->is_null()) {
      cells.emplace_back();
    } else if (it->is_string()) {
      // Strings go in without JSON quotes; csv_line adds the quoting CSV needs.
      cells.push_back(it->get<std::string>());
    } else {
      cells.push_back(json_line(*it));
    }
  }
  return cells;
}

std::string csv_line(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& c = cells[i];
    if (c.find_first_of(",\"\r\n") == std::string::npos) {
      line += c;
      continue;
    }
    line += '"';
    for (char ch : c) {
      if (ch == '"') line += '"';
      line += ch;
    }
    line += '"';
  }
  line += "\r\n";
  return line;
}

json item_json(const item_record& item) {
  json j = json::object();
  j["item_id"] = area_text_utf8(item.id);
  j["date"] = iso_date(item.day);
  j["time"] = iso_time(item.time);
  // Set before the loop so that an item without recipients yields [] and not null.
  j["recipients"] = json::array();
  for (const json& r : item.recipients) j["recipients"].push_back(r);
  j["note"] = area_text_utf8(item.note);
  j["enclosures"] = json::array();
  for (const json& e : item.enclosures) j["enclosures"].push_back(e);
  // The raw numbers stay beside the ISO texts, so a value iso_date or iso_time turns into null is
  // still visible.
  j["day"] = item.day;
  j["time_value"] = item.time;
  return j;
}

// Invalid UTF-8 is replaced, where the default handler would throw; field names, for one, come
// from the dictionary without passing through area_text_utf8.
std::string json_line(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
