#include "tests/support/write_fault.hpp"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/src/fs.hpp"
#include "tests/support/fd_path.hpp"

namespace korvend::testing {

enum class FaultMode { kCounting, kHealed, kFailAll };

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

  bool counts(int fd) const {
    return options.path_part.empty() || fd_path(fd).find(options.path_part) != std::string::npos;
  }

  // True when this write is to fail; errno is set then.
  bool should_fail(int fd) {
    if (!active.load() || !counts(fd)) return false;
    if (std::int64_t delay = delay_us.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay));
    }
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

using Pwrite64 = ssize_t (*)(int, const void*, size_t, off64_t);
using Write = ssize_t (*)(int, const void*, size_t);

WriteFault::Counter& sqlite_counter() {
  static WriteFault::Counter counter;
  return counter;
}

WriteFault::Counter& file_counter() {
  static WriteFault::Counter counter;
  return counter;
}

Pwrite64 g_real_pwrite64 = nullptr;
Write g_real_write = nullptr;

sqlite3_vfs* unix_vfs() {
  sqlite3_initialize();
  sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
    std::fputs("SqliteWriteFault: SQLite has no unix VFS with replaceable system calls\n", stderr);
    std::abort();
  }
  return vfs;
}

ssize_t faulty_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  if (sqlite_counter().should_fail(fd)) return -1;
  return g_real_pwrite64(fd, data, size, offset);
}

ssize_t faulty_sqlite_write(int fd, const void* data, size_t size) {
  if (sqlite_counter().should_fail(fd)) return -1;
  return g_real_write(fd, data, size);
}

ssize_t faulty_file_write(int fd, const void* data, size_t size) {
  if (file_counter().should_fail(fd)) return -1;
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
  counter_.fail_begin = counter_.options.pass;
  counter_.fail_end =
      counter_.options.fail == 0 ? UINT64_MAX : counter_.options.pass + counter_.options.fail;
  counter_.mode = FaultMode::kCounting;
}

WriteFault::~WriteFault() { counter_.active = false; }

std::uint64_t WriteFault::writes() const { return counter_.writes.load(); }

std::uint64_t WriteFault::failed() const { return counter_.failed.load(); }

void WriteFault::heal() { counter_.mode = FaultMode::kHealed; }

void WriteFault::fail_all() { counter_.mode = FaultMode::kFailAll; }

void WriteFault::slow_down(std::chrono::microseconds each) { counter_.delay_us = each.count(); }

void WriteFault::fail_next(std::uint64_t after, std::uint64_t count) {
  counter_.mode = FaultMode::kHealed;
  std::uint64_t begin = counter_.writes.load() + after;
  counter_.fail_begin = begin;
  counter_.fail_end = count == 0 ? UINT64_MAX : begin + count;
  counter_.mode = FaultMode::kCounting;
}

SqliteWriteFault::SqliteWriteFault(WriteFaultOptions options)
    : WriteFault(sqlite_counter(), std::move(options)) {
  sqlite3_vfs* vfs = unix_vfs();
  g_real_pwrite64 = reinterpret_cast<Pwrite64>(vfs->xGetSystemCall(vfs, "pwrite64"));
  g_real_write = reinterpret_cast<Write>(vfs->xGetSystemCall(vfs, "write"));
  if (g_real_pwrite64 == nullptr || g_real_write == nullptr ||
      vfs->xSetSystemCall(vfs, "pwrite64",
                          reinterpret_cast<sqlite3_syscall_ptr>(&faulty_pwrite64)) != SQLITE_OK ||
      vfs->xSetSystemCall(
          vfs, "write", reinterpret_cast<sqlite3_syscall_ptr>(&faulty_sqlite_write)) != SQLITE_OK) {
    std::fputs("SqliteWriteFault: cannot replace the unix VFS's write calls\n", stderr);
    std::abort();
  }
  counter_.active = true;
}

SqliteWriteFault::~SqliteWriteFault() {
  sqlite3_vfs* vfs = unix_vfs();
  // A null pointer puts SQLite's own call back.
  vfs->xSetSystemCall(vfs, "pwrite64", nullptr);
  vfs->xSetSystemCall(vfs, "write", nullptr);
}

FileWriteFault::FileWriteFault(WriteFaultOptions options)
    : WriteFault(file_counter(), std::move(options)) {
  fs::set_write_call_for_testing(&faulty_file_write);
  counter_.active = true;
}

FileWriteFault::~FileWriteFault() { fs::set_write_call_for_testing(nullptr); }

}  // namespace korvend::testing
