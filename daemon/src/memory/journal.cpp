#include "daemon/src/memory/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/src/fs.hpp"
#include "core/src/memory/entries.hpp"

namespace korvend::daemon {

namespace {

// Writes `bytes` to `tmp` (created or truncated, 0666 before the umask),
// syncs it and renames it over `path`.
Status replace_through(const std::filesystem::path& tmp, const std::filesystem::path& path,
                       std::string_view bytes) {
  int fd = -1;
  do {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_error_text(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(os_error_text(err));
  }
  if (::close(fd) != 0 && errno != EINTR) return fail(os_error_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

std::filesystem::path memories_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "memories.jsonl";
}

std::filesystem::path links_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "links.jsonl";
}

Status append_memory_entry(const std::filesystem::path& memory_dir,
                           const memory::MemoryEntry& entry) {
  std::string line = memory::write_memory_entry_json(entry);
  line.push_back('\n');
  return fs::append_line(memories_jsonl_path(memory_dir), line);
}

Status rewrite_memory_file(const std::filesystem::path& memory_dir,
                           const memory::MemoryStore& store) {
  const std::filesystem::path path = memories_jsonl_path(memory_dir);
  if (store.journal_unreadable) {
    return failf("{} could not be read at start-up; it is left as it is", path.string());
  }
  if (Status made = fs::create_dir_all(memory_dir); !made) return made;
  std::string text;
  for (const memory::MemoryEntry& entry : store.entries) {
    text += memory::write_memory_entry_json(entry);
    text.push_back('\n');
  }
  for (const std::string& line : store.unread_lines) {
    text += line;
    text.push_back('\n');
  }
  std::filesystem::path tmp = path;
  tmp.replace_extension("jsonl.tmp");
  return replace_through(tmp, path, text);
}

}  // namespace korvend::daemon
