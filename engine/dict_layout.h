// The dictionary file NAME.D of a table: byte offsets inside each of its
// records, as engine/FORMAT.md tables them.  The engine reads dictionaries
// through these (dt_open, dopen), and the tools that read or write one use
// the same names.  The file is the version word, then the header record,
// one record per field and one per index (the primary key first), each
// record a 16-bit length followed by its bytes.  All words are
// little-endian (engine/codec.h).
#pragma once

namespace dict_layout {
constexpr int kVersion = 2;  // the word that begins the file
// Header record.
constexpr int kHeaderRecordCount = 0;  // 4 bytes, signed (dict_long)
constexpr int kHeaderRecLen = 4;
constexpr int kHeaderRecBase = 6;
constexpr int kHeaderOrg = 8;
constexpr int kHeaderHashMethod = 10;
constexpr int kHeaderProbeMethod = 12;
constexpr int kHeaderNkeys = 14;
constexpr int kHeaderNfields = 16;
constexpr int kHeaderFileFlags = 18;
constexpr int kHeaderRecordSize = 20;  // as written; a reader takes longer ones
// Field record.
constexpr int kFieldName = 0;          // 16 bytes, the first 15 significant
constexpr int kFieldNameLength = 15;
constexpr int kFieldWord16 = 16;
constexpr int kFieldType = 18;
constexpr int kFieldLength = 20;
constexpr int kFieldOffset = 22;
constexpr int kFieldCount = 24;
constexpr int kFieldElemLen = 26;
constexpr int kFieldFlags = 28;        // bits 0, 1, 2: flag0, flag1, flag2
constexpr int kFieldWord30 = 30;
constexpr int kFieldRecordSize = 32;
// Key record: kMaxKeyParts field numbers of 2 bytes from byte 0.
constexpr int kKeyRecordSize = 16;
}  // namespace dict_layout
