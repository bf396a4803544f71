#include "base/src/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/ids.hpp"
#include "base/src/text.hpp"

namespace korvend::fs {
namespace {

constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// The C string of a path; a path holding a NUL byte would silently name a
// different file, so it is refused.
Result<const char*> c_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail(std::string(kNulInPath));
  return path.c_str();
}

std::unexpected<Error> os_fail(int err) { return fail(os_error_text(err)); }

// Closes the descriptor when it goes out of scope unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over; nothing is closed.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the result, which matters after writes.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return os_fail(errno);
    return {};
  }

 private:
  int fd_;
};

Result<int> open_retrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return os_fail(errno);
  }
}

std::atomic<WriteCall> g_write_call{nullptr};

Status write_all(int fd, std::string_view bytes) {
  WriteCall write_call = g_write_call.load(std::memory_order_relaxed);
  while (!bytes.empty()) {
    ssize_t n = write_call != nullptr ? write_call(fd, bytes.data(), bytes.size())
                                      : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status fchmod_retrying(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  return {};
}

// A journal path's lock, and the path's file kept open for appending while
// the path is in use: opening and closing a journal for every line costs
// several system calls. The open file is used while the path still names
// it; the lock makes appends from this process to one path never
// interleave, even when the kernel splits a long write.
struct AppendTarget {
  AppendTarget() = default;
  AppendTarget(const AppendTarget&) = delete;
  AppendTarget& operator=(const AppendTarget&) = delete;
  ~AppendTarget() { drop(); }

  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::mutex mu;
  int fd = -1;  // guarded by mu, as the rest
  dev_t dev = 0;
  ino_t ino = 0;
  // The file's size right after this process's last line; another size
  // means someone else wrote (or cut) the file since.
  off_t size = -1;
};

// The paths appended to most recently keep their files open; others close
// theirs once their last appender is done.
constexpr size_t kOpenJournals = 16;

std::shared_ptr<AppendTarget> append_target_for(const std::filesystem::path& path) {
  static auto* registry_mu = new std::mutex;
  static auto* registry = new std::unordered_map<std::string, std::weak_ptr<AppendTarget>>;
  // Absolute paths as callers gave them, to their targets: the same text
  // names the same file, without making its normal form again (most of the
  // lookup's cost). An entry is alive exactly while its registry entry is.
  static auto* by_text = new std::unordered_map<std::string, std::weak_ptr<AppendTarget>>;
  static auto* recent = new std::vector<std::shared_ptr<AppendTarget>>;
  std::unique_lock lock(*registry_mu);
  std::shared_ptr<AppendTarget> target;
  if (auto known = by_text->find(path.native()); known != by_text->end()) {
    target = known->second.lock();
  }
  if (!target) {
    lock.unlock();
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path, ec);
    if (ec) key = path;
    std::string normal = key.lexically_normal().native();
    lock.lock();
    for (auto* map : {registry, by_text}) {
      if (map->size() > 256) std::erase_if(*map, [](auto& e) { return e.second.expired(); });
    }
    std::weak_ptr<AppendTarget>& slot = (*registry)[normal];
    target = slot.lock();
    if (!target) {
      target = std::make_shared<AppendTarget>();
      slot = target;
    }
    // A relative path names another file once the working directory changes.
    if (path.is_absolute()) (*by_text)[path.native()] = target;
  }
  // Most recent first.
  auto found = std::find(recent->begin(), recent->end(), target);
  if (found == recent->end()) {
    recent->insert(recent->begin(), target);
    if (recent->size() > kOpenJournals) recent->pop_back();
  } else {
    std::rotate(recent->begin(), found, found + 1);
  }
  return target;
}

}  // namespace

void set_write_call_for_testing(WriteCall call) { g_write_call.store(call); }

namespace {

// Reads the whole file; `open_errno` is set when the open itself failed, so
// callers can tell a missing file from an unreadable one.
// Opens the file for reading; `open_errno` is set when the open failed.
Result<int> open_for_reading(const std::filesystem::path& path, int& open_errno) {
  open_errno = 0;
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  for (;;) {
    int raw = ::open(*cpath, O_RDONLY | O_CLOEXEC);
    if (raw >= 0) return raw;
    if (errno == EINTR) continue;
    open_errno = errno;
    return os_fail(errno);
  }
}

// Appends what is left of `fd` to `out`; false, with the reading stopped,
// once `out` would grow past `max_bytes`.
Result<bool> read_to_end(int fd, std::string& out, size_t max_bytes) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) return true;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return false;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_all(const std::filesystem::path& path, int& open_errno) {
  Result<int> raw = open_for_reading(path, open_errno);
  if (!raw) return fail(raw.error());
  Fd fd(*raw);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  Result<bool> read = read_to_end(fd.get(), out, out.max_size());
  if (!read) return fail(read.error());
  return out;
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int open_errno = 0;
  return read_all(path, open_errno);
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

Result<std::optional<std::string>> read_file_text_if_exists(const std::filesystem::path& path) {
  int open_errno = 0;
  auto bytes = read_all(path, open_errno);
  if (!bytes) {
    if (open_errno == ENOENT) return std::nullopt;
    return fail(bytes.error());
  }
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return std::optional<std::string>(std::move(*bytes));
}

Result<std::optional<FileTail>> read_file_tail(const std::filesystem::path& path,
                                               std::size_t lines) {
  int open_errno = 0;
  Result<int> raw = open_for_reading(path, open_errno);
  if (!raw) {
    if (open_errno == ENOENT) return std::nullopt;
    return fail(raw.error());
  }
  Fd fd(*raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  constexpr std::size_t kBlock = 64 * 1024;
  // Read backwards block by block; `text` holds the bytes from `start` to
  // the size seen at the open.
  std::string text;
  std::size_t start = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
  std::size_t feeds = 0;
  // A line starts after the first line feed of the text unless the text
  // begins the file; the feeds after that one are what counts.
  while (start > 0 && (feeds == 0 || feeds - 1 < lines)) {
    const std::size_t size = std::min(kBlock, start);
    std::string block(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n =
          ::pread(fd.get(), block.data() + got, size - got, static_cast<off_t>(start - size + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      if (n == 0) break;  // the file shrank meanwhile: read what is there
      got += static_cast<std::size_t>(n);
    }
    block.resize(got);
    feeds += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    text.insert(0, block);
    start -= size;
  }
  FileTail tail;
  tail.whole = start == 0;
  if (!tail.whole) text.erase(0, text.find('\n') + 1);
  tail.text = std::move(text);
  return tail;
}

Result<Metadata> metadata(const std::filesystem::path& path) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  struct stat st {};
  if (::stat(*cpath, &st) != 0) return os_fail(errno);
  Metadata m;
  m.is_directory = S_ISDIR(st.st_mode);
  m.is_regular_file = S_ISREG(st.st_mode);
  m.size = static_cast<uint64_t>(st.st_size);
  m.permissions = st.st_mode & 07777;
  m.modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return m;
}

Result<std::filesystem::path> real_path(const std::filesystem::path& path) {
  const std::filesystem::path named = path.empty() ? std::filesystem::path(".") : path;
  auto cpath = c_path(named);
  if (!cpath) return fail(cpath.error());
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(*cpath, nullptr), &std::free);
  if (!real) return os_fail(errno);
  return std::filesystem::path(real.get());
}

Result<BoundedRead> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  BoundedRead result;
  auto refuse = [&result](BoundedRead::Refusal why) {
    result.refusal = why;
    result.bytes.clear();
    return std::move(result);
  };
  // Looked at before the open, so no device or FIFO is ever opened (opening
  // one can have effects of its own); the descriptor is checked again below
  // in case the path changed in between.
  struct stat st {};
  if (::lstat(*cpath, &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(BoundedRead::Refusal::kNotRegular);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return refuse(BoundedRead::Refusal::kTooLarge);
  }
  int raw = -1;
  while ((raw = ::open(*cpath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (errno == ELOOP) return refuse(BoundedRead::Refusal::kNotRegular);
    if (errno != EINTR) return os_fail(errno);
  }
  Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return refuse(BoundedRead::Refusal::kNotRegular);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return refuse(BoundedRead::Refusal::kTooLarge);
  }
  result.bytes.reserve(static_cast<size_t>(st.st_size));
  Result<bool> whole = read_to_end(fd.get(), result.bytes, max_bytes);
  if (!whole) return fail(whole.error());
  if (!*whole) return refuse(BoundedRead::Refusal::kTooLarge);
  return result;
}

Result<FileStamp> file_stamp(const std::filesystem::path& path) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  struct stat st {};
  if (::stat(*cpath, &st) != 0) {
    if (errno == ENOENT) return FileStamp{};
    return os_fail(errno);
  }
  FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<uint64_t>(st.st_dev);
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return stamp;
}

bool path_exists(const std::filesystem::path& path) { return metadata(path).has_value(); }

Status create_dir_all(const std::filesystem::path& path, mode_t mode) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  if (::mkdir(*cpath, mode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::filesystem::path parent = path.parent_path();
    if (parent.empty() || parent == path) return os_fail(err);
    if (auto st = create_dir_all(parent, mode); !st) return st;
    if (::mkdir(*cpath, mode) == 0) return {};
    err = errno;
  }
  // Another process may have created it meanwhile; only a directory will do.
  if (err == EEXIST) {
    auto m = metadata(path);
    if (m && m->is_directory) return {};
  }
  return os_fail(err);
}

namespace {

constexpr size_t kTempHexDigits = 16;

// Writes the temporary file (created, or replaced when `replace`), fsyncs it
// and renames it over `path`.
Status replace_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                       bool replace, std::string_view bytes, mode_t mode) {
  if (!c_path(path) || !c_path(tmp)) return fail(std::string(kNulInPath));
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return failf("{} does not name a file", path.native());
  }
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  // The kernel applies the umask to the creation mode, so the file starts
  // with at most `mode`; fchmod then sets exactly `mode`.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (replace ? O_TRUNC : O_EXCL);
  auto fd_or = open_retrying(tmp.c_str(), flags, mode & 07777);
  if (!fd_or) return fail(fd_or.error());
  Fd fd(*fd_or);
  auto cleanup_with = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto st = fchmod_retrying(fd.get(), mode & 07777); !st) return cleanup_with(st.error());
  if (auto st = write_all(fd.get(), bytes); !st) return cleanup_with(st.error());
  if (::fsync(fd.get()) != 0) return cleanup_with(Error(os_error_text(errno)));
  if (auto st = fd.close(); !st) return cleanup_with(st.error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup_with(Error(os_error_text(errno)));

  // Make the rename itself durable; the replacement already happened, so a
  // failure here is not reported.
  if (auto dfd = open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    ::fsync(*dfd);
    ::close(*dfd);
  }
  return {};
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp.replace_filename("." + path.filename().native() + "." +
                       uuid_v4_simple().substr(0, kTempHexDigits) + ".tmp");
  return replace_through(path, tmp, false, bytes, mode);
}

Status write_file_atomic_via(const std::filesystem::path& path, const std::filesystem::path& temp,
                             std::string_view bytes, mode_t mode) {
  return replace_through(path, temp, true, bytes, mode);
}

Status swap_directory_into_place(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  auto cfrom = c_path(from);
  if (!cfrom) return fail(cfrom.error());
  auto cto = c_path(to);
  if (!cto) return fail(cto.error());
  // Swapping needs an existing `to`, and renaming must not replace one that
  // appeared meanwhile (an empty folder would be replaced silently).
  if (::renameat2(AT_FDCWD, *cfrom, AT_FDCWD, *cto, RENAME_EXCHANGE) == 0) return {};
  if (errno != ENOENT) return os_fail(errno);
  if (::renameat2(AT_FDCWD, *cfrom, AT_FDCWD, *cto, RENAME_NOREPLACE) != 0) return os_fail(errno);
  return {};
}

bool is_atomic_temporary_name(std::string_view name) {
  // "." + name + "." + hex digits + ".tmp", the name at least one byte long.
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  if (name.size() < 3 + kTempHexDigits) return false;
  if (name[name.size() - kTempHexDigits - 1] != '.') return false;
  std::string_view hex = name.substr(name.size() - kTempHexDigits);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

size_t remove_atomic_temporaries(const std::filesystem::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const std::filesystem::directory_entry& entry : it) {
    if (!is_atomic_temporary_name(entry.path().filename().native())) continue;
    if (!entry.is_regular_file(ec)) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

Status set_owner_only_permissions(const std::filesystem::path& path) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  while (::chmod(*cpath, 0600) != 0) {
    if (errno != EINTR) return os_fail(errno);
  }
  return {};
}

namespace {

// Opens the journal a target keeps unless its file is still the one the
// path names; `named` gets the file's state as the path names it. `create`
// false leaves a missing file missing (ENOENT).
Status open_append_target(AppendTarget& target, const std::filesystem::path& path,
                          const char* cpath, struct stat& named, bool create = true) {
  // The file kept open is used while the path still names it; a journal
  // replaced (rewritten, renamed away, deleted) is opened afresh.
  if (target.fd >= 0 && ::stat(cpath, &named) == 0 && named.st_dev == target.dev &&
      named.st_ino == target.ino) {
    return {};
  }
  target.drop();
  // Read access lets the append look at the file's last byte; a journal we
  // may only write is appended to without that look.
  const int create_flag = create ? O_CREAT : 0;
  const int flags = O_RDWR | O_APPEND | create_flag;
  auto open_journal = [&] {
    auto fd = open_retrying(cpath, flags, 0600);
    if (!fd) fd = open_retrying(cpath, O_WRONLY | O_APPEND | create_flag, 0600);
    return fd;
  };
  auto fd_or = open_journal();
  if (!fd_or && create && !path.parent_path().empty()) {
    // The directory may be missing, or another appender may have created
    // it since the first attempt: create it when missing and try once more.
    if (!path_exists(path.parent_path())) {
      if (auto st = create_dir_all(path.parent_path()); !st) return st;
    }
    fd_or = open_journal();
  }
  if (!fd_or) return fail(fd_or.error());
  Fd fd(*fd_or);
  if (::fstat(fd.get(), &named) != 0) return os_fail(errno);
  target.fd = fd.release();
  target.dev = named.st_dev;
  target.ino = named.st_ino;
  target.size = -1;
  return {};
}

// The length of the file's text up to its last line feed at or before
// `limit`: the end of its last whole line there.
Result<std::uint64_t> end_of_whole_lines(int fd, std::uint64_t limit) {
  constexpr std::size_t kBlock = 4096;
  char block[kBlock];
  std::uint64_t end = limit;
  while (end > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end, kBlock));
    const std::uint64_t from = end - want;
    ssize_t got = ::pread(fd, block, want, static_cast<off_t>(from));
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (static_cast<std::size_t>(got) != want) return fail("the journal shrank while it was read");
    for (std::size_t i = want; i > 0; --i) {
      if (block[i - 1] == '\n') return from + i;
    }
    end = from;
  }
  return std::uint64_t{0};
}

}  // namespace

Result<std::uint64_t> write_journal_at(const std::filesystem::path& path,
                                       std::optional<std::uint64_t> offset,
                                       std::string_view bytes) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  std::shared_ptr<AppendTarget> target = append_target_for(path);
  std::lock_guard lock(target->mu);
  struct stat named {};
  if (Status opened = open_append_target(*target, path, *cpath, named, !bytes.empty()); !opened) {
    // Nothing to write into a journal that is not there: it holds nothing.
    if (bytes.empty() && !path_exists(path)) return std::uint64_t{0};
    return fail(opened.error());
  }
  const auto size = static_cast<std::uint64_t>(named.st_size);
  std::uint64_t at = offset.value_or(size);
  if (!offset || size < at) {
    // A journal shorter than its position lost its end to another hand (or
    // a power cut): the lines go after its last whole line.
    Result<std::uint64_t> whole = end_of_whole_lines(target->fd, std::min(size, at));
    if (!whole) {
      target->drop();
      return fail(whole.error());
    }
    at = *whole;
  }
  if (size != at) {
    while (::ftruncate(target->fd, static_cast<off_t>(at)) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      target->drop();
      return os_fail(err);
    }
  }
  if (auto st = write_all(target->fd, bytes); !st) {
    // What the failed write left goes again; should the cut fail too, the
    // next write cuts it, as it cuts at its own position.
    while (::ftruncate(target->fd, static_cast<off_t>(at)) != 0 && errno == EINTR) {
    }
    target->drop();
    return fail(st.error());
  }
  const std::uint64_t end = at + bytes.size();
  target->size = bytes.empty() || bytes.ends_with('\n') ? static_cast<off_t>(end) : -1;
  return end;
}

Status append_line(const std::filesystem::path& path, std::string_view line) {
  auto cpath = c_path(path);
  if (!cpath) return fail(cpath.error());
  std::shared_ptr<AppendTarget> target = append_target_for(path);
  std::lock_guard lock(target->mu);
  struct stat named {};
  if (Status opened = open_append_target(*target, path, *cpath, named); !opened) return opened;
  // A line cut off by a crash would swallow this one; end it first. Only a
  // file someone else wrote since this process's last line needs the look.
  std::string mended;
  char last = '\n';
  if (named.st_size > 0 && named.st_size != target->size &&
      ::pread(target->fd, &last, 1, named.st_size - 1) == 1 && last != '\n') {
    mended.reserve(line.size() + 1);
    mended.push_back('\n');
    mended.append(line);
    line = mended;
  }
  // One write normally takes the whole line; should the kernel accept only
  // part of it (a full disk, a signal), the rest follows at once so the line
  // is not left torn while this process holds the path's lock.
  if (auto st = write_all(target->fd, line); !st) {
    // What the failed append wrote is cut off again: a fragment left here
    // would stand between whole lines once later appends succeed. Should
    // the cut fail as well, the next append opens the file afresh, sees the
    // fragment at the end and starts on a line of its own.
    while (::ftruncate(target->fd, named.st_size) != 0 && errno == EINTR) {
    }
    target->drop();
    return st;
  }
  // A line without its line feed leaves the next append to look again.
  target->size = line.ends_with('\n') ? named.st_size + static_cast<off_t>(line.size()) : -1;
  return {};
}

JournalLines read_lines_for_journal(std::string_view text) {
  JournalLines out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.lines.push_back(text.substr(pos));
      out.last_line_unterminated = true;
      break;
    }
    size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    out.lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace korvend::fs
