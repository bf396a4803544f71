// The project instructions file shown to the planner: read once per process
// (the file named by KORVEND_INSTRUCTIONS_PATH, else ~/.korvend/KORVEND.md),
// trimmed, and cut to 16000 characters.
//
// InstructionsCache is thread-safe; its lock is never held while the file is
// read, so two first uses racing may both read it and the last store wins.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace korvend::planner {

inline constexpr char kInstructionsPathEnv[] = "KORVEND_INSTRUCTIONS_PATH";
inline constexpr std::size_t kMaxInstructionsChars = 16000;

// KORVEND_INSTRUCTIONS_PATH when set and not blank (used untrimmed), else
// $HOME/.korvend/KORVEND.md, else none.
std::optional<std::filesystem::path> instructions_path();

// The file's text trimmed; more than 16000 characters are cut to 16000 and
// "..." is added. Nothing for a missing, unreadable, non-UTF-8 or blank file.
std::optional<std::string> read_instructions_text(const std::filesystem::path& path);

// read_instructions_text of instructions_path(), read now.
std::optional<std::string> load_instructions_text();

class InstructionsCache {
 public:
  using Loader = std::function<std::optional<std::string>()>;
  explicit InstructionsCache(Loader loader = load_instructions_text) : loader_(std::move(loader)) {}

  // The text loaded by the first call; later calls never load again.
  std::optional<std::string> get();

 private:
  Loader loader_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::optional<std::string> text_;
};

// The process-wide cache build_system_prompt reads.
InstructionsCache& process_instructions();

}  // namespace korvend::planner
