/*
 * Reads and rewrites settings.json in a data directory and converts its "agent" section to and
 * from typed settings. The public file operations take one process-wide mutex and then use the
 * unlocked helpers, which expect it to be held already. An update keeps the mutex from the read
 * through the caller's change to the write, so concurrent updates in this process can't lose each
 * other's work. The typed conversions work on a document already in memory and take no lock.
 */
#include "core/src/settings/settings.hpp"

#include <mutex>

#include "base/src/fs.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"

namespace korvend::settings {

namespace {

// Every writer of settings.json takes this lock, so read-change-write cycles
// of the process never interleave and a reader never sees a partial file.
std::mutex& settings_mutex() {
  // One mutex serves every data directory. It is not recursive, so a thread that holds it must not
  // enter a locking function again.
  static std::mutex m;
  return m;
}

Result<SettingsFile> read_file_unlocked(const std::filesystem::path& data_dir) {
  std::filesystem::path path = settings_json_path(data_dir);
  // No file is not an error: the document is an empty object, so a first update has something to
  // start from, and the absent text tells this case apart from a file holding {}.
  if (!fs::metadata(path)) return SettingsFile{std::nullopt, nlohmann::json::object()};
  Result<std::string> text = fs::read_file_text(path);
  if (!text) return failf("read {}: {}", path.string(), text.error().message());
  json::ReadResult<nlohmann::json> doc = json::parse(*text);
  if (!doc) return failf("parse {}: {}", path.string(), doc.error().text());
  return SettingsFile{std::move(*text), std::move(*doc)};
}

Result<nlohmann::json> read_unlocked(const std::filesystem::path& data_dir) {
  Result<SettingsFile> file = read_file_unlocked(data_dir);
  if (!file) return fail(std::move(file.error()));
  return std::move(file->document);
}

Status write_unlocked(const std::filesystem::path& data_dir, const nlohmann::json& document) {
  if (Status made = fs::create_dir_all(data_dir, 0700); !made) {
    return failf("create {}: {}", data_dir.string(), made.error().message());
  }
  std::string text;
  // Serializing comes before the file is touched, so a document that can't be written as JSON
  // gives an error and leaves the old settings in place.
  try {
    text = json::pretty(document);
  } catch (const std::exception& e) {
    return failf("serialize settings.json: {}", e.what());
  }
  std::filesystem::path path = settings_json_path(data_dir);
  // The file holds provider API keys: never readable by others, and never
  // seen half-written.
  if (Status written = fs::write_file_atomic(path, text, 0600); !written) {
    return failf("write {}: {}", path.string(), written.error().message());
  }
  return {};
}

}  // namespace

// Each entry includes its separator, so as a prefix "debug." matches "debug.dump" but not
// "debugger".
std::vector<std::string> default_hard_deny_prefixes() {
  return {"admin_", "admin.", "system.", "internal.", "debug."};
}

std::filesystem::path settings_json_path(const std::filesystem::path& data_dir) {
  return data_dir / "settings.json";
}

Result<nlohmann::json> read_settings_json(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return read_unlocked(data_dir);
}

// The fallback covers a failed read only. A missing file reads successfully as {}, and that is
// what comes back then.
nlohmann::json settings_value_or_default(const Result<nlohmann::json>& read,
                                         nlohmann::json fallback) {
  return read ? *read : std::move(fallback);
}

Result<AgentSettings> read_agent_settings(const nlohmann::json& agent) {
  json::ReadResult<AgentSettings> settings = json::from_value<AgentSettings>(agent);
  if (!settings) return fail(settings.error().to_error());
  return std::move(*settings);
}

// The lenient counterpart of read_agent_settings: a document that is no object, a missing "agent"
// or a section that fails to convert gives full defaults. One bad field therefore discards the
// whole section, and the error is not reported.
AgentSettings agent_settings_from_json(const nlohmann::json& document) {
  if (!document.is_object()) return AgentSettings{};
  auto it = document.find("agent");
  if (it == document.end()) return AgentSettings{};
  Result<AgentSettings> settings = read_agent_settings(*it);
  return settings ? std::move(*settings) : AgentSettings{};
}

nlohmann::json agent_settings_to_json(const AgentSettings& settings) {
  return json::to_value(settings);
}

// Replaces the whole file without looking at what it holds. Saving a document read earlier would
// undo writes made in between; update_settings_file avoids that.
Status write_settings_file(const std::filesystem::path& data_dir, const nlohmann::json& document) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  return write_unlocked(data_dir, document);
}

Result<nlohmann::json> update_settings_file(
    const std::filesystem::path& data_dir,
    const std::function<Result<nlohmann::json>(nlohmann::json)>& change) {
  // No lock is taken here because the called function takes it. Capturing `change` by reference is
  // enough, as the lambda runs before this call returns.
  return update_settings_file_as_read(
      data_dir, [&change](SettingsFile file) { return change(std::move(file.document)); });
}

Result<nlohmann::json> update_settings_file_as_read(
    const std::filesystem::path& data_dir,
    const std::function<Result<nlohmann::json>(SettingsFile)>& change) {
  std::lock_guard<std::mutex> lock(settings_mutex());
  Result<SettingsFile> current = read_file_unlocked(data_dir);
  if (!current) return fail(std::move(current.error()));
  // `change` runs with the mutex held, so it must not call the reading, writing or updating
  // functions here. Its result becomes the entire document, so keys it leaves out are gone from
  // the file. If it fails, or the read before it failed on malformed JSON, nothing is written.
  Result<nlohmann::json> next = change(std::move(*current));
  if (!next) return next;
  if (Status written = write_unlocked(data_dir, *next); !written) return fail(written.error());
  return next;
}

}  // namespace korvend::settings

KORVEND_JSON_INSTANTIATE_READER(korvend::settings::AgentSettings);
KORVEND_JSON_INSTANTIATE_READER(korvend::settings::ToolAllowRule);
KORVEND_JSON_INSTANTIATE_READER(korvend::settings::UserHookAction);
