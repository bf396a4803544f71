// Makes writes fail as a full disk would, for in-process tests of what the
// daemon does when its store or its files cannot be written.
//
// SqliteWriteFault: SQLite's unix VFS (the one the store's own VFS wraps)
// makes its system calls through a table that sqlite3_vfs::xSetSystemCall
// can change; while one lives, its "pwrite64" and "write" entries go through
// a counter. FileWriteFault: the same counter in front of the write call of
// the daemon's own file writes (fs::append_line for journals,
// fs::write_file_atomic for whole files; fs::set_write_call_for_testing).
//
// The counter lets the first `pass` writes through and then fails writes
// with `error` (ENOSPC by default, which SQLite reports as SQLITE_FULL,
// "database or disk is full", and the file writes as "No space left on
// device (os error 28)"; EIO gives SQLITE_IOERR). Only writes to files whose
// path contains `path_part` count and fail when it is given (say "-wal" for
// the store's write-ahead log, or "memories.jsonl"); others go through.
//
// SqliteReadFault: the same counter in front of the unix VFS's reads
// ("pread64", "pread" and "read"), for a store that cannot read what it
// holds. Give it an `error`: EIO, which SQLite's unix VFS takes for a
// damaged file system (SQLITE_CORRUPT, "database disk image is malformed"),
// or another (ENOMEM, say: SQLITE_IOERR, "disk I/O error"). With
// `path_end` and `ranges` it fails the reads of some pages of
// one file only: those of one table, say (its pages from SQLite's `dbstat`,
// read from the main file once the log is checkpointed and the connection's
// page cache emptied, PRAGMA shrink_memory).
//
// The swaps are process-wide: every connection and file write of the
// process, on any thread, is affected. Construct and destroy them while no
// write runs; the counters themselves are thread-safe. At most one of each
// kind may live at a time.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvend::testing {

struct WriteFaultOptions {
  // Writes that go through before the first failure.
  std::uint64_t pass = 0;
  // How many writes fail after those; 0 means every one from then on.
  std::uint64_t fail = 0;
  int error = ENOSPC;
  // When not empty, only writes to files whose path contains it count.
  std::string path_part;
  // When not empty, only files whose path ends with it count ("korvend.sqlite"
  // for the store's main file, not its log).
  std::string path_end = {};
  // When not empty, only reads or writes that touch one of these byte ranges
  // of the file, [first, second), count.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {};
};

// What both kinds share: the counter's controls.
class WriteFault {
 public:
  WriteFault(const WriteFault&) = delete;
  WriteFault& operator=(const WriteFault&) = delete;

  // Counted writes so far, and how many of them failed.
  std::uint64_t writes() const;
  std::uint64_t failed() const;
  // From now on every write goes through: the disk has room again.
  void heal();
  // Fails every counted write from now on.
  void fail_all();
  // Counting again: lets the next `after` counted writes through, then fails
  // `count` of them (0: every one from then on). Safe while writes run, for a
  // fault armed in a running process.
  void fail_next(std::uint64_t after, std::uint64_t count);
  // Makes each counted write take `each` longer, as on a slow disk (0: back
  // to its own time); the writes go through or fail as before.
  void slow_down(std::chrono::microseconds each);

  // The shared counter of one kind (defined in the source file).
  struct Counter;

 protected:
  explicit WriteFault(Counter& counter, WriteFaultOptions options);
  ~WriteFault();
  Counter& counter_;
};

class SqliteWriteFault : public WriteFault {
 public:
  explicit SqliteWriteFault(WriteFaultOptions options = {});
  ~SqliteWriteFault();
};

class SqliteReadFault : public WriteFault {
 public:
  explicit SqliteReadFault(WriteFaultOptions options = {});
  ~SqliteReadFault();
};

class FileWriteFault : public WriteFault {
 public:
  explicit FileWriteFault(WriteFaultOptions options = {});
  ~FileWriteFault();
};

}  // namespace korvend::testing
