// The mail area as data for other tools: a stored record decoded field by
// field under its dictionary names, the texts of the area converted from
// its code page to UTF-8, dates and times as ISO 8601 text, and one mail
// item (recipients, note text, enclosures) as one JSON object.  The export
// program and the purge's archive write the same forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine.h"

using json = nlohmann::ordered_json;

// The code page of the area's texts: VARNOLT_CODEPAGE, or "CP437".  0
// when the system can convert from it; -1 when it cannot (*why tells).
int load_area_codepage(std::string* why);
const std::string& area_codepage();
// Area text bytes as UTF-8 (through the host's converter).
std::string area_text_utf8(const std::string& bytes);

// The ISO 8601 texts of an item's day number ("1993-12-31"; day 1 is
// 1 January 1800) and time value ("09:05:00"; seconds since midnight plus
// 1): null when there is none (day 0; time 0 or less, or past the last
// second of a day).
json iso_date(int32_t day);
json iso_time(int32_t time);

// One field of a table, as its dictionary describes it.
struct field_view {
  std::string key;   // its dictionary name (made unique when two share one)
  int16_t type = 0;
  int16_t offset = 0;  // in the stored record, engine bytes included
  int16_t length = 0;
  int16_t count = 1;
  int16_t elem_len = 0;
  bool iso = false;  // a date or time the purge reads: ISO text beside it
  bool is_time = false;
};
// The fields of an open table, in dictionary order.  item_dates: the table
// is MAILTOCO, whose ITEM_DATE and ITEM_TIME the purge reads as a date and
// a time.
std::vector<field_view> table_fields(db_table* t, bool item_dates);

// A stored record of rec_len bytes as one object: "record" (its record
// number), then every field under its name (texts as strings, numbers as
// numbers, other bytes and arrays as arrays; a date or time the purge
// reads followed by NAME_ISO).  A field that would reach past the record
// is null.
json record_json(const std::vector<field_view>& fields, const uint8_t* stored, int16_t rec_len, int32_t recno);
// The CSV column names of those fields ("record" first), and one record
// as CSV cells in the same order (arrays as JSON text).
std::vector<std::string> csv_header(const std::vector<field_view>& fields);
std::vector<std::string> csv_cells(const json& record, const std::vector<std::string>& header);
// One CSV line of cells, RFC 4180: a cell holding a comma, a quote, CR or
// LF is quoted, its quotes doubled; lines end with CR LF.
std::string csv_line(const std::vector<std::string>& cells);

// One mail item as the export's --items form: item_id, date, time (ISO, or
// null), recipients (their record objects), note (the note text,
// deciphered, as UTF-8; "" without one), enclosures (record objects each
// with "file": {name, size, exists}).
struct item_record {
  std::string id;
  int32_t day = 0;
  int32_t time = 0;
  std::vector<json> recipients;
  std::string note;  // the note text's bytes, deciphered, in the area's code page
  std::vector<json> enclosures;
};
json item_json(const item_record& item);
// A JSON value as one line of text (no line feed), UTF-8.
std::string json_line(const json& j);
