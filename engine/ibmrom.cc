// The engine's single path for writing a file: records, index blocks, the
// blocks of a new index file and the transaction log all go through here.
// It is the plain host write at a byte offset; the engine has no console
// mode of its own.
// The read cache of an update-lock hold learns every write issued here;
// within a recorded change the writes are held until it is recorded.
#include "engine/internal.h"
#include "host/host.h"

long rom_write(int fd, const void* buf, size_t n, int64_t off) {
  if (change_holds_write(fd, buf, n, off)) return static_cast<long>(n);
  long put = host::current_host().write_at(fd, buf, n, off);
  cache_written(fd, off, buf, n, put);
  return put;
}
