// The plugin store: one folder per installed plugin under the data
// directory's `plugins` folder, each holding `plugin.installed.json` (the
// plugin's manifest and its enabled flag) and the plugin's copied assets.
// Every reader goes to the disk; nothing is cached between calls.
//
// All functions block (file I/O); callers on the async runtime run them on
// the blocking pool. Writes of the store (install, enable, disable) are
// serialised by one process-wide lock, so two writes of one state file never
// interleave and an enable never writes back a manifest an install has
// just replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/planner/plugin_prompts.hpp"
#include "core/src/plugins/manifest.hpp"

namespace korvend::daemon {

// The failure of a store operation.
// A plugin missing from the store is not a PluginError: the routes answer
// it 404 "plugin_not_found".
struct PluginError {
  // kRefused: a source file the install will not take (outside the plugin's
  // folder, too large), its sentence in `detail`.
  enum class Kind { kIo, kJson, kInvalidAssetPath, kRefused };
  Kind kind;
  // The system's message, the parser's message, the asset path as the
  // manifest writes it or the refusal's sentence.
  std::string detail;

  static PluginError io(const Error& error) { return {Kind::kIo, error.message()}; }

  // "io error: {}", "json error: {}", "invalid asset path: {}" or the
  // refusal's sentence.
  std::string text() const;
};

template <class T>
using PluginResult = std::expected<T, PluginError>;

struct PluginAnswer {
  int status = 200;
  nlohmann::json body;
};

inline constexpr char kPluginStateFile[] = "plugin.installed.json";

// True for an id that names one folder directly inside the plugins folder:
// not empty, not "." or "..", without '/', '\' or NUL.
bool is_plain_plugin_id(std::string_view id);

// An install is assembled in a staging folder inside the plugins folder,
// named ".staging-" and 32 lower-case hex digits, and renamed into place
// when complete. Such folders are never plugins: the store skips them, no
// plugin id may take such a name, and start-up removes any a crash left.
inline constexpr std::string_view kPluginStagingPrefix = ".staging-";
bool is_plugin_staging_name(std::string_view name);
// A fresh staging folder name.
std::string new_plugin_staging_name();

// Sets a plugin's enabled flag in its state file. 200 {"ok":true,"plugin":
// {"enabled","id","source":"local"}}; 404 {"error":"plugin_not_found"} when
// the plugin has no state file (or the id is not a plain folder name);
// 500 with the failure text when the file cannot be read, parsed or written.
// The file is rewritten also when the flag does not change. A staging
// folder's name is not an installed plugin's id.
PluginAnswer set_plugin_enabled(const std::filesystem::path& plugins_dir, std::string_view id,
                                bool enabled);

// The prompt lines of the enabled plugins in id order: their non-blank
// default prompts, then their skill files. A plugins folder that cannot be
// listed contributes nothing; a plugin whose state file cannot be read or
// parsed contributes nothing, with a line on standard error naming the file.
planner::PromptLines collect_plugin_prompts(const std::filesystem::path& plugins_dir);

// Stores collect_plugin_prompts() as the planner's pending plugin prompt
// list.
void load_plugin_skills(const std::filesystem::path& plugins_dir);

// Reads one state file: Io when it cannot be read, Json when it does not
// parse as an installed plugin.
PluginResult<plugins::InstalledPlugin> read_plugin_state(const std::filesystem::path& path);

// Writes one state file pretty-printed, replacing it whole (mode 0600), so
// a crash leaves the old or the new state (Io on failure).
PluginResult<void> write_plugin_state(const std::filesystem::path& path,
                                      const plugins::InstalledPlugin& plugin);

// Every installed plugin, enabled or not, sorted by manifest id (stable).
// A missing plugins folder is an empty store; folders and files without a
// state file, and staging folders, are ignored. The first entry or state file that cannot be read
// or parsed fails the whole call.
PluginResult<std::vector<plugins::InstalledPlugin>> load_installed_plugins(
    const std::filesystem::path& plugins_dir);

// As load_installed_plugins, asking `on_unreadable` about each state file
// that cannot be read or parsed: true skips that plugin, false fails the
// whole call with the file's error.
using UnreadableStateFile =
    std::function<bool(const std::filesystem::path& state, const PluginError& error)>;
PluginResult<std::vector<plugins::InstalledPlugin>> scan_installed_plugins(
    const std::filesystem::path& plugins_dir, const UnreadableStateFile& on_unreadable);

// GET /api/plugins: 200 {"plugins":[{"description","enabled","id","name",
// "source":"local","version"}, ...]} in id order; 500 with the failure text
// when the store cannot be read.
PluginAnswer list_plugins(const std::filesystem::path& plugins_dir);

// The lock held around every write of the store (one state file's read,
// change and write; an install's swap of its staging folder into place).
std::mutex& plugin_store_write_lock();

// Removes what interrupted writes left in the plugins folder: staging
// folders of installs and the temporary files of state-file writes.
void remove_plugin_write_leftovers(const std::filesystem::path& plugins_dir);

}  // namespace korvend::daemon
