#include "daemon/src/memory/memory_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "base/src/fs.hpp"
#include "base/src/json_record.hpp"
#include "base/src/net/http_client.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/auth_headers.hpp"

namespace korvend::daemon {

namespace {

void print_err(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Reads a journal whose lines are records of type T. A missing file gives
// nothing; an unreadable one is reported with `unreadable_line`; each bad
// line with `bad_line`. Returns the records and the number of bad lines.
template <class T>
std::pair<std::vector<T>, size_t> read_lines(const std::filesystem::path& path,
                                             const char* unreadable_prefix,
                                             const char* bad_line_prefix, bool with_path) {
  std::vector<T> records;
  Result<std::optional<std::string>> text = fs::read_file_text_if_exists(path);
  if (!text) {
    print_err(with_path ? fmt::format("{}{}: {}", unreadable_prefix, path.string(),
                                      text.error().message())
                        : fmt::format("{}{}", unreadable_prefix, text.error().message()));
    return {};
  }
  if (!*text) return {};
  size_t skipped = 0;
  for (std::string_view line : fs::read_lines_for_journal(**text).lines) {
    if (text::trim(line).empty()) continue;
    json::ReadResult<T> record = json::read<T>(line);
    if (!record) {
      print_err(fmt::format("{}{}", bad_line_prefix, record.error().text()));
      ++skipped;
      continue;
    }
    records.push_back(std::move(*record));
  }
  return {std::move(records), skipped};
}

}  // namespace

std::filesystem::path links_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "links.jsonl";
}

std::filesystem::path memories_jsonl_path(const std::filesystem::path& memory_dir) {
  return memory_dir / "memories.jsonl";
}

memory::MemoryStore load_memory_store(const std::filesystem::path& memory_dir) {
  memory::MemoryStore store;
  auto [entries, skipped] = read_lines<memory::MemoryEntry>(
      memories_jsonl_path(memory_dir), "korvend memory load failed for ",
      "korvend memory: skipping malformed line: ", true);
  if (skipped > 0) print_err(fmt::format("korvend memory: skipped {} malformed lines", skipped));
  store.entries = std::move(entries);

  auto [links, bad_links] = read_lines<memory::LinkRecord>(
      links_jsonl_path(memory_dir),
      "korvend links load skipped: ", "korvend links: skipping malformed line: ", false);
  for (memory::LinkRecord& link : links) {
    auto& pairs = store.links[link.from_id];
    std::pair<std::string, std::string> pair{std::move(link.to_id), std::move(link.relation)};
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end())
      pairs.push_back(std::move(pair));
  }
  return store;
}

// The embeddings endpoint: the "regular" profile with the embedding model
// (and base URL when set); only when both are configured.
std::optional<memory::Embedder> build_embedder(const std::optional<llm::LlmConfig>& regular,
                                               const settings::AgentSettings& settings) {
  if (!settings.embedding_model || !regular) return std::nullopt;
  llm::LlmConfig config = *regular;
  config.model = *settings.embedding_model;
  if (settings.embedding_base_url) config.base_url = *settings.embedding_base_url;
  net::HttpClient::Options options;
  options.total_timeout = std::chrono::ceil<std::chrono::nanoseconds>(
      std::chrono::duration<double>(config.request_timeout_seconds));
  Result<net::HttpHeaders> headers = llm::build_auth_headers(config);
  if (!headers) {
    print_err(fmt::format("korvend embedder build failed: {}", headers.error().message()));
    return std::nullopt;
  }
  options.default_headers = std::move(*headers);
  Result<std::shared_ptr<net::HttpClient>> http = net::HttpClient::create(std::move(options));
  if (!http) {
    print_err(fmt::format("korvend embedder build failed: {}", http.error().message()));
    return std::nullopt;
  }
  return memory::Embedder{std::move(config), std::move(*http)};
}

}  // namespace korvend::daemon
