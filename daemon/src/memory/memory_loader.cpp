#include "daemon/src/memory/memory_loader.hpp"

#include <fmt/format.h>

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
#include "core/src/memory/entries.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/memory/journal.hpp"

namespace korvend::daemon {

namespace {

void print_err(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// What a journal of records of type T held.
template <class T>
struct JournalRead {
  std::vector<T> records;
  std::vector<std::string> unread_lines;  // the lines that did not read, as they were
  bool unreadable = false;                // the file exists but could not be read
};

// Reads a journal whose lines are records of type T. A missing file gives
// nothing; an unreadable one is reported with `unreadable_prefix`; each bad
// line with `bad_line_prefix`. Text that is not UTF-8 makes the file
// unreadable, except for a line that ends inside a multi-byte character: a
// writer cut off there left it, and it is a bad line like any torn one,
// rather than a reason to load none of the lines around it.
template <class T>
JournalRead<T> read_lines(const std::filesystem::path& path, const char* unreadable_prefix,
                          const char* bad_line_prefix, bool with_path) {
  JournalRead<T> out;
  Result<std::optional<records::JournalText>> text = records::read_journal_text(path);
  if (!text) {
    print_err(with_path ? fmt::format("{}{}: {}", unreadable_prefix, path.string(),
                                      text.error().message())
                        : fmt::format("{}{}", unreadable_prefix, text.error().message()));
    out.unreadable = true;
    return out;
  }
  if (!*text) return out;
  for (std::string_view line : fs::read_lines_for_journal((*text)->text).lines) {
    if (text::trim(line).empty()) continue;
    json::ReadResult<T> record = json::read<T>(line);
    if (!record) {
      print_err(fmt::format("{}{}", bad_line_prefix, record.error().text()));
      out.unread_lines.emplace_back(line);
      continue;
    }
    out.records.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

memory::MemoryStore load_memory_store(const std::filesystem::path& memory_dir) {
  memory::MemoryStore store;
  JournalRead<memory::MemoryEntry> journal = read_lines<memory::MemoryEntry>(
      memories_jsonl_path(memory_dir), "korvend memory load failed for ",
      "korvend memory: skipping malformed line: ", true);
  if (!journal.unread_lines.empty()) {
    print_err(
        fmt::format("korvend memory: skipped {} malformed lines", journal.unread_lines.size()));
  }
  store.entries = std::move(journal.records);
  store.unread_lines = std::move(journal.unread_lines);
  store.journal_unreadable = journal.unreadable;
  // Tokenising every entry once here spares the first search doing it while
  // it holds the memory lock.
  store.index.catch_up(store.entries);

  JournalRead<memory::LinkRecord> links = read_lines<memory::LinkRecord>(
      links_jsonl_path(memory_dir),
      "korvend links load skipped: ", "korvend links: skipping malformed line: ", false);
  for (memory::LinkRecord& link : links.records) {
    memory::add_memory_link(store, std::move(link.from_id), std::move(link.to_id),
                            std::move(link.relation));
  }
  return store;
}

// The embeddings endpoint: the "regular" profile with the embedding model
// (and base URL when set); only when both are configured.
std::optional<memory::Embedder> build_embedder(const std::optional<llm::LlmConfig>& regular,
                                               const settings::AgentSettings& settings,
                                               std::shared_ptr<const llm::RequestGate> gate) {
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
  return memory::Embedder{std::move(config), std::move(*http), std::move(gate)};
}

}  // namespace korvend::daemon
