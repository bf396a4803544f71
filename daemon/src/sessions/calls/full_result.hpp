// The full texts of tool results that a run shortened before they entered
// its conversation: one file per call under "tool-results/<session>/" in the
// data directory, named "<tool call id>-<tool name>.json".
//
// A file is written before the step that refers to it (its tool message
// names it in `__full_result_ref__`), so that no stored row ever points to
// a missing file; a stop between the two leaves a file no row refers to,
// which start-up removes. A session's folder goes after the commit that
// deleted its rows, and at start-up when a stop came first.
//
// Blocking file work: call it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/chat/run_options.hpp"
#include "daemon/src/store/store.hpp"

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

// Removes the session's folder of kept results (after the commit that
// deleted its rows). Nothing to do when there is none.
Status remove_kept_results(const std::filesystem::path& tool_results_dir,
                           const std::string& session_id);

// For start-up: removes the folders of sessions that have no row and the
// files that no stored tool message of their session refers to. How many
// files and folders went.
Result<std::size_t> remove_unreferenced_results(const store::Store& store,
                                                const std::filesystem::path& tool_results_dir);

}  // namespace korvend::daemon
