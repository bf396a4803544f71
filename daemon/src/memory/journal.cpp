/*
 * Builds the paths of the memory files and turns memories into journal lines, each the entry's
 * JSON and a line feed. Appending goes straight to the end of the file, while a rewrite gathers
 * the whole text before it touches the disk.
 */
#include "daemon/src/memory/journal.hpp"

#include <string>
#include <string_view>

#include "base/src/fs.hpp"
#include "core/src/memory/entries.hpp"

namespace korvend::daemon {

std::filesystem::path memories_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "memories.jsonl";
}

std::filesystem::path memories_jsonl_temp_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "memories.jsonl.tmp";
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
  // Tested before anything is written: a journal that failed to load leaves the entry list without
  // its memories, so a rewrite would wipe them.
  if (store.journal_unreadable) {
    return failf("{} could not be read at start-up; it is left as it is", path.string());
  }
  if (Status made = fs::create_dir_all(memory_dir); !made) return made;
  std::string text;
  for (const memory::MemoryEntry& entry : store.entries) {
    if (store.unjournaled.contains(entry.id)) continue;
    text += memory::write_memory_entry_json(entry);
    text.push_back('\n');
  }
  // Kept lines go last, so one that stood between two entries moves to the end.
  for (const std::string& line : store.unread_lines) {
    text += line;
    text.push_back('\n');
  }
  return fs::write_file_atomic_via(path, memories_jsonl_temp_path(memory_dir), text, 0600);
}

}  // namespace korvend::daemon
