// Views of a table handle's state that only tests (and the test helpers)
// take, as the engine's db_table accessors are of a descriptor: each reads
// or sets the member as it stands, with no command and no check.  The
// program itself works on a handle only through the table commands.
#pragma once

#include <cstdint>

#include "access/access.h"

// The record of the last command (-1 none); a command by record number
// ('x', 'g', 'l', ...) works on the one set here.
inline int32_t table_handle_recno(const table_handle* h) { return h->recno; }
inline void set_table_handle_recno(table_handle* h, int32_t recno) { h->recno = recno; }
// The index of "s", "g" and the opens.
inline int16_t table_handle_index_no(const table_handle* h) { return h->index_no; }
inline void set_table_handle_index_no(table_handle* h, int16_t index_no) { h->index_no = index_no; }
// 1 while the table is open, else 0.
inline int16_t table_handle_is_open(const table_handle* h) { return h->is_open; }
