#include "daemon/src/store/log_batching_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace korvend::store {
namespace {

constexpr const char* kVfsName = "korvend-log-batching";
// The log starts with a 32-byte header; each frame is a 24-byte header and
// a page. Bytes 4-7 of a frame header hold the database's size after the
// commit, zero for every frame but a commit's last.
constexpr sqlite3_int64 kLogHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
// The default VFS's write handles at most 128 KiB - 1 bytes in one call.
constexpr std::size_t kMaxBatch = (std::size_t{128} << 10) - 1;

// The shared index's lock that a connection holds while it writes the log.
constexpr int kLogWriteLock = 0;

struct BatchedFile {
  sqlite3_file base;  // first: SQLite sees this object as a sqlite3_file
  sqlite3_file* real = nullptr;
  bool log = false;
  BatchedFile* open_log = nullptr;  // on a database file: its open log
  BatchedFile* database = nullptr;  // on a log: its database file
  std::vector<unsigned char> batch;
  sqlite3_int64 batch_at = 0;
  // The last write of the batch failed; its bytes are still to be written.
  bool batch_failed = false;
  bool commit_page_next = false;
  // The end of what the open write transaction appended to the log.
  sqlite3_int64 append_end = 0;
  // Where the open write transaction's commit frame starts, from its header's
  // write until SQLite publishes the commit; -1 outside that span.
  sqlite3_int64 unpublished_commit = -1;
};

constexpr std::size_t kRealOffset = (sizeof(BatchedFile) + alignof(std::max_align_t) - 1) /
                                    alignof(std::max_align_t) * alignof(std::max_align_t);

BatchedFile& batched(sqlite3_file* file) { return *reinterpret_cast<BatchedFile*>(file); }

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Writes the batch out. A failed write keeps the bytes, for the next call
// that needs them in the file to try again (see the header).
int flush(BatchedFile& f) {
  if (f.batch.empty()) return SQLITE_OK;
  int rc = f.real->pMethods->xWrite(f.real, f.batch.data(), static_cast<int>(f.batch.size()),
                                    f.batch_at);
  f.batch_failed = rc != SQLITE_OK;
  if (!f.batch_failed) f.batch.clear();
  return rc;
}

// On a database file: writes out its open log's batch.
int flush_log_of(BatchedFile& database) {
  return database.open_log != nullptr ? flush(*database.open_log) : SQLITE_OK;
}

int file_close(sqlite3_file* file) {
  BatchedFile& f = batched(file);
  int flushed = flush(f);
  int closed = f.real->pMethods->xClose(f.real);
  if (f.database != nullptr) f.database->open_log = nullptr;
  if (f.open_log != nullptr) f.open_log->database = nullptr;
  f.~BatchedFile();
  return flushed != SQLITE_OK ? flushed : closed;
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  BatchedFile& f = batched(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xRead(f.real, out, amount, offset);
}

// False when the batch could not grow.
bool append(BatchedFile& f, const unsigned char* bytes, std::size_t size) noexcept {
  try {
    f.batch.insert(f.batch.end(), bytes, bytes + size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Writes `data` as it comes, after the batch before it: its result is its
// own.
int write_through(BatchedFile& f, const void* data, int amount, sqlite3_int64 offset) {
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xWrite(f.real, data, amount, offset);
}

// Returns `rc`, a log write's result. When a write of a commit failed,
// SQLite rolls the transaction back: what the batch holds, all of it
// appended by that transaction, is dropped, never to be written (what of the
// commit did reach the log is cut off at the write lock's release, see
// withdraw_unpublished_commit).
int checked_commit_write(BatchedFile& f, int rc) {
  if (rc != SQLITE_OK && f.unpublished_commit >= 0) {
    f.batch.clear();
    f.batch_failed = false;
  }
  return rc;
}

int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  BatchedFile& f = batched(file);
  if (!f.log || amount <= 0) return f.real->pMethods->xWrite(f.real, data, amount, offset);
  // The log's header is the first write of a log, started anew.
  if (offset == 0) f.append_end = 0;
  // Over what this write transaction appended: a page written again in
  // place, or a frame header the commit rewrites for its checksum.
  if (offset < f.append_end) return checked_commit_write(f, write_through(f, data, amount, offset));
  f.append_end = offset + amount;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const auto size = static_cast<std::size_t>(amount);
  const bool commit_header = amount == kFrameHeaderSize && offset >= kLogHeaderSize &&
                             (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
  if (commit_header && f.unpublished_commit < 0) f.unpublished_commit = offset;
  // The page written after a commit frame's header ends the commit: the
  // batch goes out with it, and its result is the page's.
  const bool ends_commit = std::exchange(f.commit_page_next, commit_header);
  const int rc = [&] {
    const sqlite3_int64 batch_end = f.batch_at + static_cast<sqlite3_int64>(f.batch.size());
    if (!f.batch.empty() &&
        (f.batch_failed || offset != batch_end || f.batch.size() + size > kMaxBatch)) {
      if (int flushed = flush(f); flushed != SQLITE_OK) return flushed;
    }
    if (f.batch.empty()) f.batch_at = offset;
    if (size > kMaxBatch || !append(f, bytes, size)) return write_through(f, data, amount, offset);
    return ends_commit ? flush(f) : SQLITE_OK;
  }();
  return checked_commit_write(f, rc);
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  BatchedFile& f = batched(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xTruncate(f.real, size);
}

int file_sync(sqlite3_file* file, int flags) {
  BatchedFile& f = batched(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xSync(f.real, flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  BatchedFile& f = batched(file);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return f.real->pMethods->xFileSize(f.real, size);
}

int file_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xLock(real, level);
}

int file_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xUnlock(real, level);
}

int file_check_reserved_lock(sqlite3_file* file, int* out) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xCheckReservedLock(real, out);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xFileControl(real, op, arg);
}

int file_sector_size(sqlite3_file* file) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xSectorSize(real);
}

int file_device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xDeviceCharacteristics(real);
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}

// At the release of the log's write lock: a commit frame not published by
// then belongs to a commit SQLite reported failed (a write or a sync after
// its page, or the growth of the shared index, failed). Recovery would find
// it in the log all the same, so the log is cut at its start; every frame
// there is past the log's last published commit, which no reader reads.
int withdraw_unpublished_commit(BatchedFile& log) {
  if (log.unpublished_commit < 0) return SQLITE_OK;
  log.batch.clear();
  log.batch_failed = false;
  return log.real->pMethods->xTruncate(log.real, std::exchange(log.unpublished_commit, -1));
}

int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  BatchedFile& f = batched(file);
  const bool ends_write =
      (flags & SQLITE_SHM_UNLOCK) != 0 && offset == kLogWriteLock && f.open_log != nullptr;
  const int withdrawn = ends_write ? withdraw_unpublished_commit(*f.open_log) : SQLITE_OK;
  const int flushed = withdrawn != SQLITE_OK ? withdrawn : flush_log_of(f);
  if ((flags & SQLITE_SHM_UNLOCK) == 0) {
    // A lock is not taken over bytes that could not be written: the caller
    // sees the failure and holds nothing.
    if (flushed != SQLITE_OK) return flushed;
    return f.real->pMethods->xShmLock(f.real, offset, n, flags);
  }
  // SQLite counts an unlock done whatever it returns, so it is always done;
  // the failure is returned all the same.
  if (ends_write) {
    // The write transaction ends. What the batch still holds was appended
    // by one that did not commit (see the header), past the log's last
    // commit: no reader or recovery reads it, and once the lock is released
    // another connection may write there.
    BatchedFile& log = *f.open_log;
    log.batch.clear();
    log.batch_failed = false;
    log.commit_page_next = false;
    log.append_end = 0;
  }
  const int unlocked = f.real->pMethods->xShmLock(f.real, offset, n, flags);
  return flushed != SQLITE_OK ? flushed : unlocked;
}

void file_shm_barrier(sqlite3_file* file) {
  BatchedFile& f = batched(file);
  // A writer marks the shared index here as it publishes its commit, the
  // last step of one, which cannot fail.
  if (f.open_log != nullptr) f.open_log->unpublished_commit = -1;
  // Nothing to return a failure with: the bytes stay in the batch, for the
  // log's next lock, read, write, sync or size to write or report.
  (void)flush_log_of(f);
  f.real->pMethods->xShmBarrier(f.real);
}

int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xShmUnmap(real, delete_flag);
}

int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xFetch(real, offset, amount, out);
}

int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = batched(file).real;
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved_lock,
    file_control,
    file_sector_size,
    file_device_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
             int* out_flags) {
  sqlite3_vfs* real = real_vfs(vfs);
  auto* f = new (file) BatchedFile();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  int rc = real->xOpen(real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~BatchedFile();
    file->pMethods = nullptr;
    return rc;
  }
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  if (f->log && name != nullptr) {
    sqlite3_file* database = sqlite3_database_file_object(name);
    if (database != nullptr && database->pMethods == &kMethods) {
      f->database = &batched(database);
      f->database->open_log = f;
    }
  }
  file->pMethods = &kMethods;
  return SQLITE_OK;
}

// The unix VFS, wrapped: only xOpen differs; everything else is unix's,
// called with unix's own object. Its VFS and file methods are of version 3,
// which these are too.
sqlite3_vfs make_vfs(sqlite3_vfs* real) {
  sqlite3_vfs vfs{};
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(kRealOffset) + real->szOsFile;
  vfs.mxPathname = real->mxPathname;
  vfs.zName = kVfsName;
  vfs.pAppData = real;
  vfs.xOpen = vfs_open;
  vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync_dir) {
    return real_vfs(v)->xDelete(real_vfs(v), name, sync_dir);
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
    return real_vfs(v)->xAccess(real_vfs(v), name, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int size, char* out) {
    return real_vfs(v)->xFullPathname(real_vfs(v), name, size, out);
  };
  vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) {
    return real_vfs(v)->xDlOpen(real_vfs(v), name);
  };
  vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) {
    real_vfs(v)->xDlError(real_vfs(v), size, out);
  };
  vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
    return real_vfs(v)->xDlSym(real_vfs(v), handle, symbol);
  };
  vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { real_vfs(v)->xDlClose(real_vfs(v), handle); };
  vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
    return real_vfs(v)->xRandomness(real_vfs(v), size, out);
  };
  vfs.xSleep = [](sqlite3_vfs* v, int micros) { return real_vfs(v)->xSleep(real_vfs(v), micros); };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) {
    return real_vfs(v)->xCurrentTime(real_vfs(v), out);
  };
  vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
    return real_vfs(v)->xGetLastError(real_vfs(v), size, out);
  };
  vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
    return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out);
  };
  vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
    return real_vfs(v)->xSetSystemCall(real_vfs(v), name, call);
  };
  vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
    return real_vfs(v)->xGetSystemCall(real_vfs(v), name);
  };
  vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
    return real_vfs(v)->xNextSystemCall(real_vfs(v), name);
  };
  return vfs;
}

}  // namespace

const char* log_batching_vfs() {
  static const char* name = []() -> const char* {
    // Only the VFS whose methods this one knows is wrapped.
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr || std::strcmp(real->zName, "unix") != 0) return nullptr;
    static sqlite3_vfs vfs = make_vfs(real);
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return kVfsName;
  }();
  return name;
}

}  // namespace korvend::store
