#include "tests/support/write_fault.hpp"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

#include "base/src/fs.hpp"
#include "tests/support/fd_path.hpp"

namespace korvend::testing {

// `kCounting` fails the accesses whose number lies in the window, `kHealed` lets them through but
// still counts them, and `kFailAll` fails each counted access whatever its number.
enum class FaultMode { kCounting, kHealed, kFailAll };

// The offset of an access without one (read, write): where the file's
// position is, looked up only when it matters.
constexpr off64_t kAtCurrentOffset = -2;

// State of one kind of fault. The atomics can change while other threads do I/O; `options` is a
// plain member, written while the counter is inactive.
struct WriteFault::Counter {
  std::atomic<bool> active{false};
  std::atomic<FaultMode> mode{FaultMode::kCounting};
  WriteFaultOptions options;
  std::atomic<std::uint64_t> writes{0};
  std::atomic<std::uint64_t> failed{0};
  // The counted writes [fail_begin, fail_end) fail while counting.
  std::atomic<std::uint64_t> fail_begin{0};
  std::atomic<std::uint64_t> fail_end{0};
  // How long each counted write takes beyond its own time (a slow disk).
  std::atomic<std::int64_t> delay_us{0};

  // Whether the access of `size` bytes at `offset` of `fd` counts.
  bool counts(int fd, off64_t offset, size_t size) const {
    // Without a filter each access counts, and the path lookup is saved.
    if (options.path_part.empty() && options.path_end.empty() && options.ranges.empty()) {
      return true;
    }
    const std::string path = fd_path(fd);
    // The filters add up: an access has to pass both path tests and, when ranges are given, touch
    // at least one of them.
    if (!options.path_part.empty() && path.find(options.path_part) == std::string::npos) {
      return false;
    }
    if (!options.path_end.empty() && !path.ends_with(options.path_end)) return false;
    if (options.ranges.empty()) return true;
    // Seeking by 0 from the current position reads it without moving it. On a descriptor that
    // cannot seek, such as a pipe, the result is -1 and the access does not count.
    if (offset == kAtCurrentOffset) offset = ::lseek64(fd, 0, SEEK_CUR);
    if (offset < 0) return false;
    const auto first = static_cast<std::uint64_t>(offset);
    return std::any_of(options.ranges.begin(), options.ranges.end(), [&](const auto& range) {
      // Both intervals are half-open. For the range [100, 200), 10 bytes at 90 end at 100 and miss
      // it, while 11 bytes at 90 touch it.
      return first < range.second && first + size > range.first;
    });
  }

  // True when this access is to fail; errno is set then.
  bool should_fail(int fd, off64_t offset, size_t size) {
    // Accesses that do not match are neither delayed nor numbered.
    if (!active.load() || !counts(fd, offset, size)) return false;
    // The delay comes before the numbering and applies in each mode, so a healed counter can still
    // act as a slow disk.
    if (std::int64_t delay = delay_us.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
    // `fetch_add` returns the value before the addition, so concurrent accesses get distinct
    // numbers, starting at 0.
    std::uint64_t n = writes.fetch_add(1);
    bool fail = false;
    switch (mode.load()) {
      case FaultMode::kHealed:
        break;
      case FaultMode::kFailAll:
        fail = true;
        break;
      case FaultMode::kCounting:
        fail = n >= fail_begin.load() && n < fail_end.load();
        break;
    }
    if (!fail) return false;
    failed.fetch_add(1);
    errno = options.error;
    return true;
  }
};

namespace {

WriteFault::Counter& sqlite_counter() {
  static WriteFault::Counter counter;
  return counter;
}

// Separate from the write counter, so a read fault and a write fault can live at the same time.
WriteFault::Counter& sqlite_read_counter() {
  static WriteFault::Counter counter;
  return counter;
}

WriteFault::Counter& file_counter() {
  static WriteFault::Counter counter;
  return counter;
}

using Pwrite64 = ssize_t (*)(int, const void*, size_t, off64_t);
using Write = ssize_t (*)(int, const void*, size_t);
using Pread64 = ssize_t (*)(int, void*, size_t, off64_t);
using Pread = ssize_t (*)(int, void*, size_t, off_t);
using Read = ssize_t (*)(int, void*, size_t);

// SQLite's own calls, while a stand-in is in front of them.
sqlite3_syscall_ptr g_real_pwrite64 = nullptr;
sqlite3_syscall_ptr g_real_write = nullptr;
sqlite3_syscall_ptr g_real_pread64 = nullptr;
sqlite3_syscall_ptr g_real_pread = nullptr;
sqlite3_syscall_ptr g_real_read = nullptr;

sqlite3_vfs* unix_vfs() {
  // Registers the built-in VFSes, without which the lookup could find nothing. Calling it again
  // once SQLite is initialised does nothing.
  sqlite3_initialize();
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  // The system-call methods joined the VFS structure in version 3, so the version is tested before
  // that field is read.
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
    std::fputs("WriteFault: SQLite has no unix VFS with replaceable system calls\n", stderr);
    std::abort();
  }
  return vfs;
}

// One system call of the unix VFS and the stand-in put in front of it.
struct SystemCallSwap {
  const char* name;
  sqlite3_syscall_ptr stand_in;
  sqlite3_syscall_ptr* real;  // where SQLite's own call is kept
};

// Every call must be there, but those `optional`: a build of SQLite that does
// not use one (pread, with pread64 there) leaves it empty.
void swap_system_calls(std::initializer_list<SystemCallSwap> swaps, const char* who,
                       std::initializer_list<const char*> optional = {}) {
  sqlite3_vfs* vfs = unix_vfs();
  for (const SystemCallSwap& swap : swaps) {
    *swap.real = vfs->xGetSystemCall(vfs, swap.name);
    if (*swap.real == nullptr && std::find_if(optional.begin(), optional.end(), [&](const char* n) {
                                   return std::string_view(n) == swap.name;
                                 }) != optional.end()) {
      continue;
    }
    if (*swap.real == nullptr || vfs->xSetSystemCall(vfs, swap.name, swap.stand_in) != SQLITE_OK) {
      std::fprintf(stderr, "%s: cannot replace the unix VFS's %s call\n", who, swap.name);
      std::abort();
    }
  }
}

// A null pointer puts SQLite's own call back.
void restore_system_calls(std::initializer_list<const char*> names) {
  sqlite3_vfs* vfs = unix_vfs();
  for (const char* name : names) vfs->xSetSystemCall(vfs, name, nullptr);
}

template <class F>
sqlite3_syscall_ptr stand_in(F* call) {
  return reinterpret_cast<sqlite3_syscall_ptr>(call);
}

// On a failure the real call is not made, so no bytes reach the file, not even a part of them.
ssize_t faulty_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  if (sqlite_counter().should_fail(fd, offset, size)) return -1;
  return reinterpret_cast<Pwrite64>(g_real_pwrite64)(fd, data, size, offset);
}

ssize_t faulty_sqlite_write(int fd, const void* data, size_t size) {
  // Plain `write` has no offset argument; the marker has `counts` look up the position if a range
  // has to be compared.
  if (sqlite_counter().should_fail(fd, kAtCurrentOffset, size)) return -1;
  return reinterpret_cast<Write>(g_real_write)(fd, data, size);
}

ssize_t faulty_pread64(int fd, void* data, size_t size, off64_t offset) {
  if (sqlite_read_counter().should_fail(fd, offset, size)) return -1;
  return reinterpret_cast<Pread64>(g_real_pread64)(fd, data, size, offset);
}

ssize_t faulty_pread(int fd, void* data, size_t size, off_t offset) {
  if (sqlite_read_counter().should_fail(fd, offset, size)) return -1;
  return reinterpret_cast<Pread>(g_real_pread)(fd, data, size, offset);
}

ssize_t faulty_read(int fd, void* data, size_t size) {
  if (sqlite_read_counter().should_fail(fd, kAtCurrentOffset, size)) return -1;
  return reinterpret_cast<Read>(g_real_read)(fd, data, size);
}

ssize_t faulty_file_write(int fd, const void* data, size_t size) {
  if (file_counter().should_fail(fd, kAtCurrentOffset, size)) return -1;
  return ::write(fd, data, size);
}

}  // namespace

WriteFault::WriteFault(Counter& counter, WriteFaultOptions options) : counter_(counter) {
  if (counter_.active.load()) {
    std::fputs("WriteFault: only one of each kind may live at a time\n", stderr);
    std::abort();
  }
  counter_.options = std::move(options);
  counter_.writes = 0;
  counter_.failed = 0;
  // Read from the counter, as the parameter has been moved from. With `pass` 3 and `fail` 2 the
  // window is [3, 5), so the fourth and fifth accesses fail; `fail` 0 leaves it open-ended.
  counter_.fail_begin = counter_.options.pass;
  counter_.fail_end =
      counter_.options.fail == 0 ? UINT64_MAX : counter_.options.pass + counter_.options.fail;
  counter_.mode = FaultMode::kCounting;
}

WriteFault::~WriteFault() { counter_.active = false; }

std::uint64_t WriteFault::writes() const { return counter_.writes.load(); }

std::uint64_t WriteFault::failed() const { return counter_.failed.load(); }

// Counting goes on, so `writes()` keeps growing and a later `fail_next` starts from the right
// number.
void WriteFault::heal() { counter_.mode = FaultMode::kHealed; }

void WriteFault::fail_all() { counter_.mode = FaultMode::kFailAll; }

// Takes effect from the next counted access; zero means no delay.
void WriteFault::slow_down(std::chrono::microseconds each) { counter_.delay_us = each.count(); }

void WriteFault::fail_next(std::uint64_t after, std::uint64_t count) {
  // Failures are paused while the window moves; otherwise another thread could be judged by the
  // new begin and the old end.
  counter_.mode = FaultMode::kHealed;
  // Counts from now: after 10 accesses, `after` 2 and `count` 3 give [12, 15), so two more pass
  // and the next three fail.
  std::uint64_t begin = counter_.writes.load() + after;
  counter_.fail_begin = begin;
  counter_.fail_end = count == 0 ? UINT64_MAX : begin + count;
  counter_.mode = FaultMode::kCounting;
}

SqliteWriteFault::SqliteWriteFault(WriteFaultOptions options)
    : WriteFault(sqlite_counter(), std::move(options)) {
  swap_system_calls({{"pwrite64", stand_in(&faulty_pwrite64), &g_real_pwrite64},
                     {"write", stand_in(&faulty_sqlite_write), &g_real_write}},
                    "SqliteWriteFault");
  // Last, so that nothing is counted before both calls have been replaced.
  counter_.active = true;
}

// Runs before the base destructor, so SQLite has its own calls back by the time the counter is
// deactivated.
SqliteWriteFault::~SqliteWriteFault() { restore_system_calls({"pwrite64", "write"}); }

// `pread` and `pread64` may each be absent from a SQLite build, but `read` has to be there or the
// program aborts.
SqliteReadFault::SqliteReadFault(WriteFaultOptions options)
    : WriteFault(sqlite_read_counter(), std::move(options)) {
  swap_system_calls({{"pread64", stand_in(&faulty_pread64), &g_real_pread64},
                     {"pread", stand_in(&faulty_pread), &g_real_pread},
                     {"read", stand_in(&faulty_read), &g_real_read}},
                    "SqliteReadFault", {"pread", "pread64"});
  counter_.active = true;
}

SqliteReadFault::~SqliteReadFault() { restore_system_calls({"pread64", "pread", "read"}); }

FileWriteFault::FileWriteFault(WriteFaultOptions options)
    : WriteFault(file_counter(), std::move(options)) {
  korvend::fs::set_write_call_for_testing(&faulty_file_write);
  counter_.active = true;
}

FileWriteFault::~FileWriteFault() { korvend::fs::set_write_call_for_testing(nullptr); }

}  // namespace korvend::testing
