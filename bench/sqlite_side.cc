// The SQLite side of the comparison: the same rows in SQLite tables with
// the same keys, and the same deletions as the purge makes, one autocommit
// statement per row deleted, with the journal and syncing switched off.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/counting_host.h"
#include "engine/codec.h"
#include "host/host.h"
#include "purge/datetext.h"

namespace bench {
namespace {

// Column i of the SQLite table stands for engine field i + 1; offset and length say which bytes of
// a record hold its value.
struct column {
  std::string name;
  int16_t type;
  int16_t length;
  int16_t offset;
  bool as_text;  // a text field that is part of a key: stored as TEXT
};

// A key with no usable parts keeps its empty entry in keys, so that a position in keys stays equal
// to the engine's index number.
struct table_def {
  std::string name;
  std::vector<column> cols;
  std::vector<std::vector<int>> keys;  // per index: column numbers
};

bool is_text(int16_t type) { return type == 1 || type == 7; }
// Accepts just the widths that bind_field can decode; one of these types with another length, say
// 8, is stored as raw bytes in a BLOB column.
bool is_integer(int16_t type, int16_t length) {
  return (type == 2 || type == 4 || type == 8 || type == 9 || type == 6) &&
         (length == 1 || length == 2 || length == 4);
}

// Field numbers in the dictionary's keys count from 1 and column numbers here from 0. The keys run
// from 0 to nkeys inclusive, so nkeys = 1 gives two entries.
table_def describe(db_table* t, const char* name) {
  table_def d;
  d.name = name;
  data_dict* dict = t->dict;
  for (int i = 0; i < dict->nfields; ++i) {
    const dict_field& f = dict->fields[i];
    d.cols.push_back({f.name, f.type, f.length, f.offset, false});
  }
  for (int k = 0; k <= dict->nkeys; ++k) {
    std::vector<int> key;
    for (int j = 0; j < kMaxKeyParts; ++j) {
      int n = dict->keys[k].fields[j];
      // Zero or a number out of range ends the key; the parts before it are kept.
      if (n <= 0 || n > dict->nfields) break;
      key.push_back(n - 1);
      // SQLite never finds a BLOB equal to a TEXT value, so a key column has to be TEXT for the
      // lookups in cmd_sqlite, which bind their ids as text, to match.
      if (is_text(d.cols[n - 1].type)) d.cols[n - 1].as_text = true;
    }
    d.keys.push_back(key);
  }
  return d;
}

bool exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = "varnolt-bench: sqlite: " + std::string(err ? err : "?") + " in: " + sql + "\n";
    out(m.c_str());
    // The message was allocated by SQLite and has to be given back through its own free function.
    sqlite3_free(err);
    return false;
  }
  return true;
}

// Returns null after reporting the error; otherwise the caller owns the statement and must
// finalize it.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    std::string m = "varnolt-bench: sqlite: " + std::string(sqlite3_errmsg(db)) + " in: " + sql + "\n";
    out(m.c_str());
    return nullptr;
  }
  return s;
}

// The text of a field up to its first NUL.
std::string field_text(const uint8_t* p, int16_t length) {
  size_t n = 0;
  while (n < static_cast<size_t>(length) && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Picks the storage by the same tests, in the same order, as the column types in load's CREATE
// TABLE. Parameter positions (at) count from 1.
void bind_field(sqlite3_stmt* s, int at, const column& c, const uint8_t* row) {
  const uint8_t* p = row + c.offset;
  if (c.as_text) {
    std::string v = field_text(p, c.length);
    // v ends with this block, so SQLite is told to take its own copy.
    sqlite3_bind_text(s, at, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  } else if (is_integer(c.type, c.length)) {
    // The signed casts keep negative values: a two-byte field of FF FF reads as 65535 and becomes
    // -1.
    int64_t v = c.length == 1 ? static_cast<int8_t>(p[0])
                : c.length == 2 ? static_cast<int16_t>(get16(p))
                                : static_cast<int32_t>(get32(p));
    sqlite3_bind_int64(s, at, v);
  } else {
    sqlite3_bind_blob(s, at, p, c.length, SQLITE_TRANSIENT);
  }
}

// Creates the table and its indexes and loads every row, read through the
// engine in the order of index 0.  Returns the row count, or -1.
int64_t load(sqlite3* db, const char* area, const char* name, table_def* def) {
  rows r;
  if (!open_rows(area, name, "r", &r)) return -1;
  *def = describe(r.t, name);
  std::string sql = "CREATE TABLE " + def->name + " (";
  for (size_t i = 0; i < def->cols.size(); ++i) {
    const column& c = def->cols[i];
    sql += (i ? ", " : "") + c.name + (c.as_text ? " TEXT" : is_integer(c.type, c.length) ? " INTEGER" : " BLOB");
  }
  sql += ")";
  if (!exec(db, sql)) {
    close_rows(&r);
    return -1;
  }
  for (size_t k = 0; k < def->keys.size(); ++k) {
    // CREATE INDEX without columns is a syntax error, so an empty key gets no index; the others
    // keep their number in the name, as in MAILTOCO_K1.
    if (def->keys[k].empty()) continue;
    std::string ix = "CREATE INDEX " + def->name + "_K" + std::to_string(k) + " ON " + def->name + " (";
    for (size_t j = 0; j < def->keys[k].size(); ++j) ix += (j ? ", " : "") + def->cols[def->keys[k][j]].name;
    ix += ")";
    if (!exec(db, ix)) {
      close_rows(&r);
      return -1;
    }
  }
  std::string ins = "INSERT INTO " + def->name + " VALUES (";
  for (size_t i = 0; i < def->cols.size(); ++i) ins += i ? ", ?" : "?";
  ins += ")";
  sqlite3_stmt* s = prepare(db, ins);
  // One transaction around all the inserts, so that loading doesn't commit once per row.
  if (s == nullptr || !exec(db, "BEGIN")) {
    close_rows(&r);
    return -1;
  }
  int64_t n = 0;
  bool stored = true;
  // A failed insert doesn't end the loop; it is remembered in stored and fails the load at the
  // end.
  bool ok = for_each_row(&r, [&](int32_t, const uint8_t* row) {
    for (size_t i = 0; i < def->cols.size(); ++i) bind_field(s, static_cast<int>(i + 1), def->cols[i], row);
    if (sqlite3_step(s) != SQLITE_DONE) stored = false;
    // A statement that has been stepped must be reset before it can take new bindings for the next
    // row.
    sqlite3_reset(s);
    ++n;
  });
  sqlite3_finalize(s);
  close_rows(&r);
  // COMMIT stands first in the condition so that it runs, and closes the transaction, even when
  // reading or storing failed.
  if (!exec(db, "COMMIT") || !ok || !stored) return -1;
  return n;
}

std::string column_named(const table_def& d, const char* name) {
  for (const column& c : d.cols) {
    if (c.name == name) return c.name;
  }
  return name;
}

// A new database in db_file (an old one is removed first), with the
// journal and syncing switched off; null when it cannot be had.
sqlite3* open_fresh(const char* db_file) {
  host::current_host().remove(db_file);
  sqlite3* db = nullptr;
  if (sqlite3_open(db_file, &db) != SQLITE_OK) {
    out("varnolt-bench: cannot create the SQLite database\n");
    return nullptr;
  }
  if (!exec(db, "PRAGMA journal_mode=OFF") || !exec(db, "PRAGMA synchronous=OFF")) return nullptr;
  return db;
}

// The statements of the purge: the walk, and the look-ups and deletions
// of each item's rows.
struct purge_statements {
  sqlite3_stmt* walk = nullptr;
  sqlite3_stmt* del_toco = nullptr;
  sqlite3_stmt* other = nullptr;
  sqlite3_stmt* notes = nullptr;
  sqlite3_stmt* del_note = nullptr;
  sqlite3_stmt* encls = nullptr;
  sqlite3_stmt* del_encl = nullptr;
};

// Prepares the statements of the purge: the walk goes over index 1 of
// MAILTOCO (toco) from its last entry backwards, as the purge goes.
// False when one cannot be prepared.
bool prepare_purge(sqlite3* db, const table_def& toco, purge_statements* s) {
  const std::vector<int>& k1 = toco.keys[1];
  std::string order;
  for (size_t j = 0; j < k1.size(); ++j) order += (j ? ", " : "") + toco.cols[k1[j]].name + " DESC";
  std::string item_id = column_named(toco, "ITEM_ID");
  std::string item_date = column_named(toco, "ITEM_DATE");
  s->walk = prepare(db, "SELECT rowid, " + item_id + ", " + item_date + " FROM MAILTOCO ORDER BY " + order);
  s->del_toco = prepare(db, "DELETE FROM MAILTOCO WHERE rowid = ?");
  s->other = prepare(db, "SELECT 1 FROM MAILTOCO WHERE " + item_id + " = ? LIMIT 1");
  s->notes = prepare(db, "SELECT rowid FROM MAILNOTE WHERE NOTE_ID = ? ORDER BY BLOCK_NO");
  s->del_note = prepare(db, "DELETE FROM MAILNOTE WHERE rowid = ?");
  s->encls = prepare(db, "SELECT rowid FROM MAILENCL WHERE ENCL_ITEM_ID = ? ORDER BY ENCL_FILE");
  s->del_encl = prepare(db, "DELETE FROM MAILENCL WHERE rowid = ?");
  return s->walk && s->del_toco && s->other && s->notes && s->del_note && s->encls && s->del_encl;
}

struct victim {
  int64_t rowid;
  std::string id;
};

// The walk: every MAILTOCO row dated on or before the cut-off, in the
// walk's order; *examined counts the rows walked.  The walk is finalized.
std::vector<victim> find_victims(sqlite3_stmt* walk, int32_t cutoff, int64_t* examined) {
  std::vector<victim> victims;
  while (sqlite3_step(walk) == SQLITE_ROW) {
    ++*examined;
    if (sqlite3_column_int64(walk, 2) > cutoff) continue;
    const unsigned char* id = sqlite3_column_text(walk, 1);
    victims.push_back({sqlite3_column_int64(walk, 0), id ? reinterpret_cast<const char*>(id) : ""});
  }
  sqlite3_finalize(walk);
  return victims;
}

// Deletes the rows that sel finds for item id, one statement del each;
// *gone counts them.  ids is room for their row ids.
void delete_rows(sqlite3* db, sqlite3_stmt* sel, sqlite3_stmt* del, const std::string& id, int64_t* gone,
                 std::vector<int64_t>* ids) {
  ids->clear();
  sqlite3_bind_text(sel, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(sel) == SQLITE_ROW) ids->push_back(sqlite3_column_int64(sel, 0));
  sqlite3_reset(sel);
  for (int64_t r : *ids) {
    sqlite3_bind_int64(del, 1, r);
    if (sqlite3_step(del) == SQLITE_DONE) *gone += sqlite3_changes(db);
    sqlite3_reset(del);
  }
}

struct purge_counts {
  int64_t gone_toco = 0;
  int64_t gone_note = 0;
  int64_t gone_encl = 0;
  int64_t items = 0;  // items no MAILTOCO row names any more
};

// Deletes each victim's row; an item no other row names loses its note
// and enclosure rows too.
purge_counts delete_victims(sqlite3* db, const purge_statements& s, const std::vector<victim>& victims) {
  purge_counts n;
  std::vector<int64_t> ids;
  for (const victim& v : victims) {
    sqlite3_bind_int64(s.del_toco, 1, v.rowid);
    if (sqlite3_step(s.del_toco) == SQLITE_DONE) n.gone_toco += sqlite3_changes(db);
    sqlite3_reset(s.del_toco);
    sqlite3_bind_text(s.other, 1, v.id.data(), static_cast<int>(v.id.size()), SQLITE_TRANSIENT);
    bool more = sqlite3_step(s.other) == SQLITE_ROW;
    sqlite3_reset(s.other);
    if (more) continue;
    ++n.items;
    delete_rows(db, s.notes, s.del_note, v.id, &n.gone_note, &ids);
    delete_rows(db, s.encls, s.del_encl, v.id, &n.gone_encl, &ids);
  }
  return n;
}

}  // namespace

int cmd_sqlite(const char* area, const char* date, const char* db_file) {
  int32_t cutoff = parse_date_text(date);
  sqlite3* db = open_fresh(db_file);
  if (db == nullptr) return 1;

  table_def toco, note, encl;
  uint64_t l0 = now_ns();
  int64_t n_toco = load(db, area, "MAILTOCO", &toco);
  int64_t n_note = load(db, area, "MAILNOTE", &note);
  int64_t n_encl = load(db, area, "MAILENCL", &encl);
  uint64_t l1 = now_ns();
  if (n_toco < 0 || n_note < 0 || n_encl < 0 || toco.keys.size() < 2) return 1;

  purge_statements s;
  if (!prepare_purge(db, toco, &s)) return 1;
  uint64_t t0 = now_ns();
  int64_t examined = 0;
  const std::vector<victim> victims = find_victims(s.walk, cutoff, &examined);
  const purge_counts n = delete_victims(db, s, victims);
  uint64_t t1 = now_ns();
  for (sqlite3_stmt* st : {s.del_toco, s.other, s.notes, s.del_note, s.encls, s.del_encl}) sqlite3_finalize(st);
  sqlite3_close(db);

  std::string line = "sqlite";
  kv(&line, "load_s", static_cast<double>(l1 - l0) / 1e9);
  kv(&line, "rows_mailtoco", n_toco);
  kv(&line, "rows_mailnote", n_note);
  kv(&line, "rows_mailencl", n_encl);
  kv(&line, "examined", examined);
  kv(&line, "wall_s", static_cast<double>(t1 - t0) / 1e9);
  kv(&line, "removed", n.gone_toco);
  kv(&line, "items", n.items);
  kv(&line, "left_mailtoco", n_toco - n.gone_toco);
  kv(&line, "left_mailnote", n_note - n.gone_note);
  kv(&line, "left_mailencl", n_encl - n.gone_encl);
  line += "\n";
  out(line.c_str());
  return 0;
}

}  // namespace bench
