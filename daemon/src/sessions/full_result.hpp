// The full texts of tool results that a run shortened before they entered
// its conversation: one file per call under "tool-results/<session>/" in the
// data directory, named "<tool call id>-<tool name>.json".
//
// Blocking file work: call it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/chat/run_options.hpp"

namespace korvend::daemon {

inline constexpr char kToolResultsDir[] = "tool-results";

// The text as one safe path component: every character other than an ASCII
// letter, digit, "-", "." or "_" becomes "_" (one per character, multi-byte
// ones included), and a component made only of dots has each dot replaced,
// so that "." and ".." never name a directory.
std::string sanitize_path_component(std::string_view text);

// Writes {"result", "session_id", "tool_call_id", "tool_name"} pretty-printed
// (no trailing newline) to the call's file, "result" holding the text parsed
// as JSON when it is JSON and the text itself otherwise. The file's path, or
// nothing when the folder or the file cannot be written.
std::optional<std::string> write_full_tool_result(const std::filesystem::path& tool_results_dir,
                                                  const std::string& session_id,
                                                  const std::string& tool_call_id,
                                                  const std::string& tool_name,
                                                  const std::string& result_text);

// The run's full-result writer over `tool_results_dir`, on the blocking pool.
chat::FullResultWriter full_result_writer(std::filesystem::path tool_results_dir);

}  // namespace korvend::daemon
