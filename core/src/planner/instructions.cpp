/*
 * Locates the instructions file, reads and shortens its text, and keeps the result for the whole
 * process.
 */
#include "core/src/planner/instructions.hpp"

#include <cstdlib>

#include "base/src/fs.hpp"
#include "base/src/text.hpp"

namespace korvend::planner {

std::optional<std::filesystem::path> instructions_path() {
  const char* configured = std::getenv(kInstructionsPathEnv);
  // A blank or non-UTF-8 value counts as unset and falls back to the home directory.
  if (configured != nullptr && text::is_valid_utf8(configured) && !text::trim(configured).empty()) {
    return std::filesystem::path(configured);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return std::filesystem::path(home) / ".korvend" / "KORVEND.md";
}

std::optional<std::string> read_instructions_text(const std::filesystem::path& path) {
  Result<std::string> content = fs::read_file_text(path);
  if (!content) return std::nullopt;
  std::string_view trimmed = text::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  // The limit counts characters, not bytes, and the dots come on top: a cut text has 16003
  // characters.
  if (text::count_chars(trimmed) > kMaxInstructionsChars) {
    return std::string(text::truncate_chars(trimmed, kMaxInstructionsChars)) + "...";
  }
  return std::string(trimmed);
}

std::optional<std::string> load_instructions_text() {
  std::optional<std::filesystem::path> path = instructions_path();
  if (!path) return std::nullopt;
  return read_instructions_text(*path);
}

std::optional<std::string> InstructionsCache::get() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A separate flag, because an empty result is cached too: a file missing at the first call is
    // not looked for again.
    if (loaded_) return text_;
  }
  std::optional<std::string> loaded = loader_();
  std::lock_guard<std::mutex> lock(mutex_);
  text_ = std::move(loaded);
  loaded_ = true;
  return text_;
}

InstructionsCache& process_instructions() {
  // Built on the first call; the language makes that initialisation thread-safe.
  static InstructionsCache cache;
  return cache;
}

}  // namespace korvend::planner
