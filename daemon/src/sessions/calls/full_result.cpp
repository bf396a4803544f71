/*
 * Keeps each full tool result as a JSON file and removes it once nothing stored needs it. Writing,
 * deleting and the start-up sweep share no state in memory: they meet only through the folder and
 * file names, which all come from sanitize_path_component. A change to that function would
 * therefore cut existing files off from their sessions. The sweep compares the names on disk with
 * the session and message rows.
 */
#include "daemon/src/sessions/calls/full_result.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/fs.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"

namespace korvend::daemon {

namespace {

// Takes the whole code point, so that only ASCII passes and the caller's cast to char loses
// nothing.
bool is_kept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Decoding by code point gives one "_" per character and not per byte: "é€" is five bytes and
    // becomes "__".
    text::Decoded d = text::decode_utf8(text);
    out += is_kept(d.value) ? static_cast<char>(d.value) : '_';
    text.remove_prefix(d.length);
  }
  // std::all_of is true for an empty range, hence the check first; an empty text stays empty.
  // "..a" keeps its dots because one other character is enough.
  if (!out.empty() && std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) {
    std::fill(out.begin(), out.end(), '_');
  }
  return out;
}

std::optional<std::string> write_full_tool_result(const std::filesystem::path& tool_results_dir,
                                                  const std::string& session_id,
                                                  const std::string& tool_call_id,
                                                  const std::string& tool_name,
                                                  const std::string& result_text) {
  std::filesystem::path dir = tool_results_dir / sanitize_path_component(session_id);
  if (!fs::create_dir_all(dir)) return std::nullopt;
  std::filesystem::path file = dir / (sanitize_path_component(tool_call_id) + "-" +
                                      sanitize_path_component(tool_name) + ".json");
  // With exceptions off, text that does not parse gives a discarded value, which the next line
  // replaces with the text as a JSON string.
  nlohmann::json result = nlohmann::json::parse(result_text, nullptr, false);
  if (result.is_discarded()) result = result_text;
  // The ids go in unsanitised: session "s/1" lies in folder "s_1", and only the content still
  // tells the real id.
  nlohmann::json content = {{"result", std::move(result)},
                            {"session_id", session_id},
                            {"tool_call_id", tool_call_id},
                            {"tool_name", tool_name}};
  if (!fs::write_file_atomic(file, json::pretty(content))) return std::nullopt;
  // Kept; the step that refers to it is not stored yet.
  crash_point("full_result.kept");
  return file.string();
}

chat::FullResultWriter full_result_writer(std::filesystem::path tool_results_dir) {
  // The coroutine reads dir through the closure, so the writer must outlive each awaitable it
  // returns. The strings are taken by value and live in the coroutine's frame, which keeps the
  // references in the inner lambda valid while the blocking work runs.
  return [dir = std::move(tool_results_dir)](
             std::string session_id, std::string tool_call_id, std::string tool_name,
             std::string result_text) -> boost::asio::awaitable<std::optional<std::string>> {
    co_return co_await run_blocking([&] {
      return write_full_tool_result(dir, session_id, tool_call_id, tool_name, result_text);
    });
  };
}

Status remove_kept_results(const std::filesystem::path& tool_results_dir,
                           const std::string& session_id) {
  std::error_code error;
  // A missing folder is no error for remove_all, so repeating the removal succeeds.
  std::filesystem::remove_all(tool_results_dir / sanitize_path_component(session_id), error);
  if (error) return failf("remove the kept results of {}: {}", session_id, error.message());
  return {};
}

namespace {

// The ids of the stored sessions, by the name of their folder.
Result<std::map<std::string, std::string>> sessions_by_folder(store::Connection& conn) {
  Result<store::Statement> stmt = conn.prepare("SELECT id FROM sessions");
  if (!stmt) return fail(stmt.error());
  Result<std::vector<std::string>> ids =
      store::collect_rows(*stmt, [](const store::Statement& row) { return row.column_text(0); });
  if (!ids) return fail(ids.error());
  std::map<std::string, std::string> by_folder;
  // A folder name cannot be turned back into an id, so the ids are mapped forward. std::move is
  // only a cast here: id is still whole when it is sanitised, whichever argument is evaluated
  // first.
  for (std::string& id : *ids) by_folder.emplace(sanitize_path_component(id), std::move(id));
  return by_folder;
}

// The contents of the session's tool messages that refer to a kept result.
Result<std::vector<std::string>> referring_messages(store::Connection& conn,
                                                    const std::string& session_id) {
  // instr matches the marker literally, whereas LIKE would treat its underscores as wildcards.
  Result<store::Statement> stmt = conn.prepare(
      "SELECT content_json FROM messages WHERE session_id = ?1 AND role = 'tool' AND "
      "instr(content_json, '__full_result_ref__') > 0");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(session_id); !bound) return fail(bound.error());
  return store::collect_rows(*stmt, [](const store::Statement& row) { return row.column_text(0); });
}

}  // namespace

Result<std::size_t> remove_unreferenced_results(const store::Store& store,
                                                const std::filesystem::path& tool_results_dir) {
  std::error_code error;
  if (!std::filesystem::is_directory(tool_results_dir, error)) return std::size_t{0};
  // The folders are listed before the session rows are read, so a folder made later is not judged
  // against an older list of sessions.
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(tool_results_dir, error)) {
    if (entry.is_directory(error)) folders.push_back(entry.path());
  }
  if (error) return failf("list {}: {}", tool_results_dir.string(), error.message());
  if (folders.empty()) return std::size_t{0};
  Result<std::map<std::string, std::string>> sessions =
      store::with_connection(store, sessions_by_folder);
  if (!sessions) return fail(std::move(sessions.error()));
  std::size_t removed = 0;
  for (const std::filesystem::path& folder : folders) {
    auto session = sessions->find(folder.filename().string());
    if (session == sessions->end()) {
      std::filesystem::remove_all(folder, error);
      if (error) return failf("remove {}: {}", folder.string(), error.message());
      // A whole folder counts as one, however many files it held: two folders without a row and
      // one unreferred file in a kept session give 3.
      ++removed;
      continue;
    }
    Result<std::vector<std::string>> referring = store::with_connection(
        store,
        [&session](store::Connection& conn) { return referring_messages(conn, session->second); });
    if (!referring) return fail(std::move(referring.error()));
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      // Looks for the file name and not the full path. A sanitised name has no character that JSON
      // escapes, so it reads the same inside the stored content. With no referring message any_of
      // is false and the file goes, while the session's folder itself stays.
      const bool referred = std::any_of(
          referring->begin(), referring->end(),
          [&name](const std::string& content) { return content.find(name) != std::string::npos; });
      if (referred) continue;
      std::filesystem::remove_all(entry.path(), error);
      if (error) return failf("remove {}: {}", entry.path().string(), error.message());
      ++removed;
    }
    if (error) return failf("list {}: {}", folder.string(), error.message());
  }
  return removed;
}

}  // namespace korvend::daemon
