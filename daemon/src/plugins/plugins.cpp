/*
 * Keeps installed plugins as folders on disk, each with one state file, and answers the list and
 * enable requests from them. Scans go through scan_installed_plugins(), whose callback decides
 * whether a bad state file ends the scan, as for the list, or costs one plugin, as for the
 * prompts. set_plugin_enabled() reads, changes and writes a state file under the store's mutex,
 * releases it and then has the planner's prompt list rebuilt from disk. The scans take no lock and
 * rely on state files being replaced whole.
 */
#include "daemon/src/plugins/plugins.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/fs.hpp"
#include "base/src/ids.hpp"
#include "base/src/stderr_line.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/plugin_prompts.hpp"
#include "daemon/src/plugins/skills.hpp"

namespace korvend::daemon {

namespace {

PluginAnswer plugin_error(const PluginError& error) {
  return PluginAnswer{500, {{"ok", false}, {"error", error.text()}}};
}

PluginAnswer plugin_not_found() {
  return PluginAnswer{404, {{"ok", false}, {"error", "plugin_not_found"}}};
}

}  // namespace

std::string PluginError::text() const {
  switch (kind) {
    case Kind::kIo:
      return "io error: " + detail;
    case Kind::kJson:
      return "json error: " + detail;
    case Kind::kInvalidAssetPath:
      return "invalid asset path: " + detail;
    case Kind::kRefused:
      return detail;
  }
  // Reached only for a value outside the enumerators; it keeps every path returning a string.
  return detail;
}

// A function-local static is initialised once, on first use, even when threads race for it. The
// mutex is not recursive, so code that holds it must not call set_plugin_enabled().
std::mutex& plugin_store_write_lock() {
  static std::mutex lock;
  return lock;
}

bool is_plain_plugin_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is needed to include the NUL: built from the bare literal, the view would end
  // before it and an id with a NUL would pass.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_plugin_staging_name(std::string_view name) {
  if (!name.starts_with(kPluginStagingPrefix)) return false;
  std::string_view hex = name.substr(kPluginStagingPrefix.size());
  // The length is tested first and must be exact: `.staging-x` leaves one character and is an
  // ordinary name. Upper-case digits do not count.
  return hex.size() == 32 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The result must satisfy is_plugin_staging_name(), or scans would list a half-built install and
// the start-up clean-up would leave it behind.
std::string new_plugin_staging_name() {
  return std::string(kPluginStagingPrefix) + uuid_v4_simple();
}

PluginResult<plugins::InstalledPlugin> read_plugin_state(const std::filesystem::path& path) {
  Result<std::string> text = fs::read_file_text(path);
  if (!text) return std::unexpected(PluginError::io(text.error()));
  json::ReadResult<plugins::InstalledPlugin> installed = plugins::read_installed_plugin(*text);
  if (!installed) {
    return std::unexpected(PluginError{PluginError::Kind::kJson, installed.error().text()});
  }
  return std::move(*installed);
}

PluginResult<void> write_plugin_state(const std::filesystem::path& path,
                                      const plugins::InstalledPlugin& plugin) {
  // Replaced whole, so a crash leaves the old state or the new one.
  if (Status written = fs::write_file_atomic(path, plugins::write_installed_plugin(plugin), 0600);
      !written) {
    return std::unexpected(PluginError::io(written.error()));
  }
  return {};
}

PluginAnswer set_plugin_enabled(const std::filesystem::path& plugins_dir, std::string_view id,
                                bool enabled) {
  // The id comes from the request path: it must not reach outside the
  // plugins folder.
  if (!is_plain_plugin_id(id) || is_plugin_staging_name(id)) return plugin_not_found();
  std::filesystem::path path = plugins_dir / std::string(id) / kPluginStateFile;
  {
    // Held from the existence check to the write. Released between read and write, it would let an
    // install swap in a new manifest that this call then overwrites with the old one.
    std::lock_guard<std::mutex> guard(plugin_store_write_lock());
    if (!fs::path_exists(path)) return plugin_not_found();
    PluginResult<plugins::InstalledPlugin> installed = read_plugin_state(path);
    if (!installed) return plugin_error(installed.error());
    installed->enabled = enabled;
    if (PluginResult<void> written = write_plugin_state(path, *installed); !written) {
      return plugin_error(written.error());
    }
  }
  // Runs after the lock is released, since it only reads, and only after a successful write, so a
  // failed request leaves the planner's list alone.
  load_plugin_skills(plugins_dir);
  return PluginAnswer{
      200,
      {{"ok", true},
       {"plugin", {{"id", std::string(id)}, {"enabled", enabled}, {"source", "local"}}}}};
}

planner::PromptLines collect_plugin_prompts(const std::filesystem::path& plugins_dir) {
  // A state file that cannot be read costs only its own plugin's prompts.
  auto skip = [](const std::filesystem::path& state, const PluginError& error) {
    print_stderr_line(
        fmt::format("korvend plugin state {} skipped: {}", state.native(), error.text()));
    return true;
  };
  // `skip` answers true for each bad state file, so an error here can only mean that the plugins
  // folder itself could not be listed.
  PluginResult<std::vector<plugins::InstalledPlugin>> installed =
      scan_installed_plugins(plugins_dir, skip);
  planner::PromptLines lines;
  if (!installed) return lines;
  for (const plugins::InstalledPlugin& plugin : *installed) {
    if (!plugin.enabled) continue;
    const plugins::PluginManifest& manifest = plugin.manifest;
    for (const std::string& prompt : manifest.default_prompts) {
      std::string_view trimmed = text::trim(prompt);
      // Blank prompts give no line: `"  be careful "` becomes `be careful`, while `" "` is
      // dropped.
      if (!trimmed.empty()) lines.emplace_back(manifest.name, truncate_with_marker(trimmed));
    }
    // Skill files live in the plugin's folder; a hand-made state file whose
    // id names no single folder gets none read from outside the store.
    if (!is_plain_plugin_id(manifest.id)) continue;
    std::filesystem::path folder = plugins_dir / manifest.id;
    for (const plugins::SkillRef& skill : manifest.skills) {
      // The text names the skill by its id and by its path as the manifest
      // writes it.
      std::optional<std::string> text = format_skill_text(folder, skill.path, skill.id, skill.path);
      // A skill that yields no text, such as one whose file is not found, is left out without
      // affecting the plugin's other lines.
      if (text) lines.emplace_back(manifest.name, std::move(*text));
    }
  }
  return lines;
}

void load_plugin_skills(const std::filesystem::path& plugins_dir) {
  planner::set_pending_plugin_prompts(collect_plugin_prompts(plugins_dir));
}

PluginResult<std::vector<plugins::InstalledPlugin>> load_installed_plugins(
    const std::filesystem::path& plugins_dir) {
  // Answering false makes the first unreadable state file the result of the whole call.
  return scan_installed_plugins(
      plugins_dir, [](const std::filesystem::path&, const PluginError&) { return false; });
}

PluginResult<std::vector<plugins::InstalledPlugin>> scan_installed_plugins(
    const std::filesystem::path& plugins_dir, const UnreadableStateFile& on_unreadable) {
  std::vector<plugins::InstalledPlugin> installed;
  if (!fs::path_exists(plugins_dir)) return installed;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  if (ec) return std::unexpected(PluginError{PluginError::Kind::kIo, os_error_text(ec.value())});
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // An install in progress, or the old folder a reinstall swapped out.
    if (is_plugin_staging_name(it->path().filename().native())) continue;
    std::filesystem::path state = it->path() / kPluginStateFile;
    if (!fs::path_exists(state)) continue;
    PluginResult<plugins::InstalledPlugin> plugin = read_plugin_state(state);
    if (!plugin) {
      if (on_unreadable(state, plugin.error())) continue;
      return std::unexpected(std::move(plugin.error()));
    }
    installed.push_back(std::move(*plugin));
  }
  // A failed increment ends the loop like the end of the folder does; without this check a partial
  // list would pass for the whole store.
  if (ec) return std::unexpected(PluginError{PluginError::Kind::kIo, os_error_text(ec.value())});
  // Directory order is unspecified. Ids compare byte by byte, so `B` sorts before `a`, and the
  // manifest's id counts, not the folder's name.
  std::stable_sort(installed.begin(), installed.end(),
                   [](const auto& a, const auto& b) { return a.manifest.id < b.manifest.id; });
  return installed;
}

PluginAnswer list_plugins(const std::filesystem::path& plugins_dir) {
  PluginResult<std::vector<plugins::InstalledPlugin>> installed =
      load_installed_plugins(plugins_dir);
  if (!installed) return plugin_error(installed.error());
  // Created as an array so that an empty store is answered as `[]`; a default json value would be
  // null.
  nlohmann::json list = nlohmann::json::array();
  for (const plugins::InstalledPlugin& plugin : *installed) {
    list.push_back({{"id", plugin.manifest.id},
                    {"name", plugin.manifest.name},
                    {"version", plugin.manifest.version},
                    {"description", plugin.manifest.description},
                    {"enabled", plugin.enabled},
                    {"source", "local"}});
  }
  return PluginAnswer{200, {{"plugins", std::move(list)}}};
}

// Takes no lock and judges staging folders by name alone, so it has to run before any install can
// start.
void remove_plugin_write_leftovers(const std::filesystem::path& plugins_dir) {
  // A staging folder is an install that never finished, or the folder a
  // reinstall swapped out; either way nothing reads it.
  std::error_code ec;
  // A missing plugins folder sets the error code, and the loop is then skipped.
  std::filesystem::directory_iterator entry(plugins_dir, ec);
  for (; !ec && entry != std::filesystem::directory_iterator(); entry.increment(ec)) {
    if (!is_plugin_staging_name(entry->path().filename().native())) continue;
    // A separate error code, so that one folder that cannot be removed is reported and the loop
    // still goes on to the next.
    std::error_code removed;
    std::filesystem::remove_all(entry->path(), removed);
    if (removed) {
      print_stderr_line(fmt::format("korvend plugin staging folder {} not removed: {}",
                                    entry->path().native(), os_error_text(removed.value())));
    }
  }
  // Temporary files of state-file writes.
  ec.clear();
  std::filesystem::recursive_directory_iterator it(
      plugins_dir, std::filesystem::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Visits folders below the plugins folder; state files live in the plugins' own folders, and
    // so that is where their temporaries are looked for.
    if (it->is_directory(ec)) fs::remove_atomic_temporaries(it->path());
  }
}

}  // namespace korvend::daemon
