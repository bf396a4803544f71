/*
 * Stores one tool result as one JSON file. The writer from full_result_writer hands the work to
 * run_blocking; there write_full_tool_result creates the session's folder, derives the file name
 * and writes atomically. Only the path uses sanitised ids: the JSON keeps them as given.
 */
#include "daemon/src/sessions/full_result.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/fs.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"

namespace korvend::daemon {

namespace {

bool is_kept(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string sanitize_path_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // Decoding by character rather than by byte gives one "_" per character: the five UTF-8 bytes
    // of "é€" become "__".
    text::Decoded d = text::decode_utf8(text);
    out += is_kept(d.value) ? static_cast<char>(d.value) : '_';
    text.remove_prefix(d.length);
  }
  // Mixed names keep their dots: ".." becomes "__" while "..a" stays. Empty text stays empty.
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
  // With exceptions off, a failed parse yields a discarded value, and the raw text is then stored
  // as a JSON string.
  nlohmann::json result = nlohmann::json::parse(result_text, nullptr, false);
  if (result.is_discarded()) result = result_text;
  nlohmann::json content = {{"result", std::move(result)},
                            {"session_id", session_id},
                            {"tool_call_id", tool_call_id},
                            {"tool_name", tool_name}};
  if (!fs::write_file_atomic(file, json::pretty(content))) return std::nullopt;
  return file.string();
}

chat::FullResultWriter full_result_writer(std::filesystem::path tool_results_dir) {
  return [dir = std::move(tool_results_dir)](
             std::string session_id, std::string tool_call_id, std::string tool_name,
             std::string result_text) -> boost::asio::awaitable<std::optional<std::string>> {
    // Borrowing the strings works because they live in this coroutine's frame until the blocking
    // work returns. `dir` lives in the closure instead, so the writer must outlive the await.
    co_return co_await run_blocking([&] {
      return write_full_tool_result(dir, session_id, tool_call_id, tool_name, result_text);
    });
  };
}

}  // namespace korvend::daemon
