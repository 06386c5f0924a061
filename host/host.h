// The host layer: every operating-system call of varnolt goes through here.
//
// The rest of the program speaks DOS: paths are DOS texts with backslashes
// and drive letters, file names match without regard to case, and byte
// regions of shared files are locked the way DOS region locks work.  The
// host layer maps all of that onto the system the program was built for,
// when a file is touched.  There are two native hosts, one per platform
// (the build picks one); what they share (path mapping, upper-casing, the
// process-wide host) lives in host/ itself:
//
//  * host/posix/: Linux.  A DOS path text is turned into a host path (see
//    map_path below) and resolved without regard to case (resolve_case).
//    Transfers are positioned (pread/pwrite).  Region locks are Linux
//    open-file-description locks (F_OFD_SETLK): they belong to one open
//    file, like a DOS handle, so two opens conflict even inside one
//    process, and closing one descriptor does not drop the locks of
//    another.  They never wait.
//  * host/windows/: Windows.  Paths are native (drive letters, "\", names
//    matched without regard to case by the file system itself); name texts
//    are converted between the OEM code page and UTF-16.  Files are opened
//    with full sharing, transfers carry their offset, region locks are the
//    handle's own (LockFileEx, never waiting), and a handle's locks behave
//    as this interface describes (a region held is granted again, any part
//    of it can be released).
//
// Both hosts give the callers the same handles (small non-negative ints),
// the same result codes and the same error numbers (POSIX errno values:
// the Windows host maps each system error code to one once).
//
// A Host is an interface so that tests can put a double in front of the real
// one (FaultHost, fault_host.h) that counts operations and fails or shortens
// the Nth one.  Every call is pure: a double derives from HostWrapper
// (host_wrapper.h), which passes each call to the host it was given, and
// overrides what it changes; no call reaches the native host unless the
// double was put over it.  The process-wide host is current_host();
// set_host() swaps it.
//
// Results follow one convention: a negative value is a failure, and the
// error number of the failure (an errno value such as ENOENT, EACCES,
// ENOSPC) is left in last_error() of the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Identity of an open file: two handles name the same file exactly when
// their device and inode numbers agree.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId& o) const { return dev == o.dev && ino == o.ino; }
};

// What an open tells of the file besides its handle.
struct OpenInfo {
  FileId id;
  int64_t size = -1;  // bytes, when the file was opened
};

enum class Access { kReadWrite, kReadOnly, kWriteOnly };

// Kinds of operation, as counted by the host (the benchmark reports them).
enum class OpKind : int {
  kOpen = 0,
  kClose,
  kRead,
  kWrite,
  kSize,
  kLock,
  kUnlock,
  kOther,  // create, delete, dup-close, identity, stat, output
  kCount
};

// Result codes of lock_region / unlock_region, the DOS codes the callers
// distinguish.
constexpr int kLockOk = 0;
constexpr int kLockUnavailable = 1;  // the file system has no byte-range locks
constexpr int kLockViolation = 33;   // another open file holds part of it

// The other DOS codes the hosts give (as a lock result, or from
// current_dir); the engine turns them into its errno values.
constexpr int kDosAccessDenied = 5;
constexpr int kDosInvalidHandle = 6;
constexpr int kDosInvalidDrive = 15;

class Host {
 public:
  virtual ~Host() = default;

  // Opens an existing file; never creates.  Returns a handle >= 0 or -1.
  // When info is not null it receives the opened file's identity (as
  // identity() would give it) and its size at the open, learnt with the
  // open itself: on a network file system every call is a round trip to
  // the server.
  virtual int open(const std::string& dos_path, Access access, OpenInfo* info) = 0;
  int open(const std::string& dos_path, Access access) { return open(dos_path, access, nullptr); }
  // Creates the file read-write, replacing any existing one.  A new file gets
  // its final name component in upper case (as a DOS server stores it)
  // unless a file of that name in another case exists already.
  virtual int create(const std::string& dos_path) = 0;
  // Closes a handle: 0, or -1.
  virtual int close(int fd) = 0;
  // Reads up to n bytes at byte offset off: the count read (0 at the end of
  // the file), or -1.  Fewer than n means the file ends there, as a DOS
  // read tells it: a native host asks again after a system read that a
  // network file system cut short inside the file (host/whole_read.h).
  virtual long read_at(int fd, void* buf, size_t n, int64_t off) = 0;
  // Writes n bytes at byte offset off: the count written, or -1.
  virtual long write_at(int fd, const void* buf, size_t n, int64_t off) = 0;
  // The file's current size in bytes, or -1.
  virtual int64_t size(int fd) = 0;
  // Duplicates the handle and closes the duplicate: the DOS way of making a
  // new length visible (on a network file system it flushes to the server).
  // 0, or -1.
  virtual int dup_close(int fd) = 0;
  // Makes what was written through the handle durable (fsync): 0, or -1.
  virtual int sync(int fd) = 0;
  // Deletes a file: 0, or -1.
  virtual int remove(const std::string& dos_path) = 0;
  // Whether a file of that DOS path exists.
  virtual bool exists(const std::string& dos_path) = 0;
  // Identity of an open file: 0, or -1.
  virtual int identity(int fd, FileId* id) = 0;
  // Gives the file `from` the name `to` in one step, replacing a file of
  // that name: a reader finds either the old file or the new one under
  // `to`, never neither.  The new name keeps the spelling of an entry that
  // matches it without regard to case, else its final component is stored
  // in upper case (as create names a new file).  0, or -1.
  virtual int rename(const std::string& from, const std::string& to) = 0;
  // The names of the entries of a directory (a DOS directory text; "" is
  // the current directory), without "." and "..", in byte order.  0, or -1.
  virtual int list_dir(const std::string& dos_dir, std::vector<std::string>* names) = 0;

  // Locks n bytes at off for this handle without waiting: kLockOk,
  // kLockViolation when another open file holds some byte of the region,
  // kLockUnavailable when the file system has no locks, or another nonzero
  // code.  A region this handle already holds is granted again.
  virtual int lock_region(int fd, int64_t off, int64_t n) = 0;
  // Releases a region: 0, or a nonzero code (kLockUnavailable as above).
  virtual int unlock_region(int fd, int64_t off, int64_t n) = 0;
  // Whether one unlock_region gives back every lock this handle holds
  // within its range, however they were taken (POSIX record locks do);
  // false where an unlock must name exactly one region that was locked.
  virtual bool unlock_spans_locks() = 0;

  // The current drive (0 = A) and the current directory of a drive without
  // its leading separator ("" for the root), as DOS reports them; served
  // from the process's working directory.  current_dir returns 0 or a DOS
  // error code.
  virtual int current_drive() = 0;
  virtual int current_dir(int drive, std::string* out) = 0;

  // The current time in seconds since the Unix epoch.
  virtual int64_t now() = 0;
  // Milliseconds of a clock that only moves forward (how long a run took,
  // how long a lock has been held or waited for), not the time of day.
  virtual int64_t monotonic_ms() = 0;
  // The same clock in microseconds (how long one request took, such as
  // the round trip of a lock request to a network share).
  virtual int64_t monotonic_us() = 0;
  // Pauses the process for about ms milliseconds (between repeated lock
  // requests, so a waiting program does not spin a CPU).
  virtual void pause_ms(int ms) = 0;
  // Pauses for about us microseconds (between the few quick attempts a
  // record lock gets inside a hold, which must not stall the hold).
  virtual void pause_us(int us) = 0;
  // Writes text to standard output unchanged; the count written or -1.
  virtual long write_stdout(const void* buf, size_t n) = 0;
  // Writes text to standard error unchanged (warnings and notices, never
  // the report); the count written or -1.
  virtual long write_stderr(const void* buf, size_t n) = 0;
  // Whether standard error is a terminal (isatty): only then is the
  // progress of a long run shown there.
  virtual bool stderr_is_terminal() = 0;
  // The same of standard output: a progress line on standard error is
  // erased before the report writes only when both share the terminal.
  virtual bool stdout_is_terminal() = 0;

  // Tells, without taking anything, whether another open file holds a lock
  // on some byte of n bytes at off (an open-file-description lock query):
  // kLockOk when the region is free, kLockViolation when another open file
  // holds part of it, kLockUnavailable when the file system has no locks,
  // or another nonzero code.  Works on a handle opened read-only, where a
  // lock itself cannot be taken.
  virtual int test_region(int fd, int64_t off, int64_t n) = 0;

  // Files outside the mail area (an export's output, an archive): host
  // paths, used as given (no drive mapping, no case resolution, the name
  // kept in the case it was given).  On Windows a host path is in the code
  // page of the program's arguments (the ANSI one), and a directory's
  // entries are made durable with the flush of the file itself (sync_dir
  // only tells that it is there).
  //
  // Creates the file read-write: with fresh, only when no file of that
  // name exists (an existing one is an error, EEXIST); otherwise an
  // existing file is emptied.  A handle >= 0, or -1.
  virtual int create_local(const std::string& path, bool fresh) = 0;
  // Creates a directory (an existing one is an error, EEXIST): 0, or -1.
  virtual int make_dir(const std::string& path) = 0;
  // Makes the entries of a directory durable (fsync of the directory: a
  // file created in it is then found after a power cut): 0, or -1.
  virtual int sync_dir(const std::string& path) = 0;

  // Converts text in the named code page (such as "CP437") to UTF-8 with
  // the system's converter, into *out.  A byte the code page does not
  // define becomes U+FFFD.  0, or -1 when the system cannot convert from
  // that code page at all.
  virtual int to_utf8(const std::string& codepage, const std::string& in, std::string* out) = 0;

  // Takes a shared lock on n bytes at off: held by any number of open
  // files at once, refused (kLockViolation) only while some open file
  // holds part of the region exclusively; given back with unlock_region.
  // test_region sees it as held.  The programs of this system mark each
  // table open with one (see the lock file's claims).  A host without
  // shared locks answers kLockUnavailable: it marks nothing, so that
  // nothing is told from marks.
  virtual int lock_region_shared(int fd, int64_t off, int64_t n) = 0;

  // What changes whenever any program writes the file: its size and the
  // times of its last change (nanoseconds; as exact as the file system
  // keeps them).  0, or -1 when the host cannot tell, in which case a
  // caller must take the file for changed.
  struct FileStamp {
    int64_t size = -1;
    int64_t modified_ns = -1;
    int64_t changed_ns = -1;
    bool operator==(const FileStamp&) const = default;
  };
  virtual int stamp(int fd, FileStamp* out) = 0;

  // Gives the file open as fd, which this program has just made in the
  // mail area, the owner, group and permission bits of the file `model` (a
  // DOS path: the table's data file, or the file the new one replaces), so
  // that the programs of the area's other accounts can open it as they open
  // the model.  The owner only where the process may give a file away, the
  // group where it belongs to it; the mode always.  When model cannot be
  // looked at, the new file takes the mode of model's directory without its
  // execute bits, less the process's umask.  0 when the mode was set, or
  // -1.  On Windows a new file takes the permissions its directory passes
  // on, as the other programs' files there do: nothing is copied, and the
  // answer is 0 for an open file.
  virtual int take_owner(int fd, const std::string& model) = 0;

  // The system error number of the last failed operation.
  virtual int last_error() const = 0;
};

// The process-wide host: the native host unless a test installed another.
Host& current_host();
// Installs h as the process-wide host (nullptr restores the native host);
// returns the previous one.  The caller keeps ownership.
Host* set_host(Host* h);
// The native host itself: the POSIX host on Linux, the Windows host on
// Windows.
Host& native_host();
// The name the callers written before the Windows host use for it.
inline Host& posix_host() { return native_host(); }

// Turns a DOS path text into a host path:
//  * every backslash becomes "/";
//  * a leading drive "X:" (either case) becomes the directory named by the
//    environment variable VARNOLT_DRIVE_X (upper-case letter); "X:" without
//    a separator after it means that directory itself; a drive without such
//    a variable maps to nothing: *ok is set false;
//  * no case folding happens here: see resolve_case.
std::string map_path(const std::string& dos_path, bool* ok);

// Resolves the components of a host path without regard to the case of
// A-Z, as a DOS file system matches names: a component that does not exist
// with its exact spelling is replaced by the directory entry that matches
// it case-insensitively.  When several entries match, the exact spelling
// wins, else the first in byte order.  Components that match nothing are
// left as they are (so the final open fails as for a missing file).
// On Windows the file system matches names this way itself: a path
// resolves to itself.
std::string resolve_case(const std::string& host_path);

// Upper-cases A-Z of a byte string.
std::string upper_ascii(std::string s);
// The upper-case form of one byte: a-z become A-Z, every other byte stays.
constexpr char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// Upper-cases A-Z of a NUL-ended text in place.
void upper_ascii_in_place(char* s);
// Whether two NUL-ended texts are equal without regard to the case of A-Z;
// a null pointer reads as the empty text.
bool same_text_nocase(const char* a, const char* b);
// Whether a name cell of `size` bytes holds the NUL-ended name, without
// regard to the case of A-Z.  The cell's name ends at its first NUL, or at
// the end of the cell when it has none: nothing beyond the cell is ever
// read.  A null name reads as the empty text.
bool cell_holds_name(const uint8_t* cell, size_t size, const char* name);

// Interruption.  install_stop_signals makes SIGINT, SIGTERM and SIGHUP only
// note that the program is asked to stop (the program then finishes what it
// is doing and ends in order; a second signal changes nothing), and ignores
// SIGPIPE, so that writing to a closed pipe is an error of the write
// (EPIPE) instead of the end of the process.  On Windows the console's
// Ctrl-C (SIGINT), Ctrl-Break (SIGBREAK) and the closing of the console,
// a log-off or a shut-down (SIGTERM) are the stop requests, and a write to
// a closed pipe fails with EPIPE by itself.  0, or -1 when a handler could
// not be installed.
int install_stop_signals();
// The number of the first stop signal received since the start (or the
// last clear_stop_signal), or 0.
int stop_signal();
// Forgets a stop signal received (tests run several purges in one process).
void clear_stop_signal();

}  // namespace host
