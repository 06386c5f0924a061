// The engine's I/O counters: index block, header word and data record
// transfers, counted where they happen (index_read_block, index_write_block,
// index_read_root_word, index_write_root, read_record, write_record) so that
// a caller can see how much file work an operation needed.
#include "engine/engine.h"
#include "engine/state.h"

db_io_counts db_io_counters() { return engine().io; }

void reset_db_io_counters() { engine().io = db_io_counts{}; }
