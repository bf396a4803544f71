// The installed-plugin state files: one folder per plugin under the data
// directory's `plugins` folder, each holding `plugin.installed.json` (the
// plugin's manifest and its enabled flag).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvend::daemon {

struct PluginAnswer {
  int status = 200;
  nlohmann::json body;
};

// True for an id that names one folder directly inside the plugins folder:
// not empty, not "." or "..", without '/', '\' or NUL.
bool is_plain_plugin_id(std::string_view id);

// Sets a plugin's enabled flag in its state file, which is replaced whole
// (mode 0600), so a crash leaves the old or the new state. 200 {"ok":true,"plugin":
// {"enabled","id","source":"local"}}; 404 {"error":"plugin_not_found"} when
// the plugin has no state file (or the id is not a plain folder name);
// 500 with the failure text when the file cannot be read, parsed or written.
PluginAnswer set_plugin_enabled(const std::filesystem::path& plugins_dir, std::string_view id,
                                bool enabled);

// Collects the prompt lines of the enabled plugins (their non-blank default
// prompts, then their skill files) and stores them as the planner's pending
// plugin prompt list. A plugins folder that cannot be listed contributes
// nothing; a plugin whose state file cannot be read or parsed contributes
// nothing, with a line on standard error naming the file.
void load_plugin_skills(const std::filesystem::path& plugins_dir);

// Removes the temporary files an interrupted state-file write left in the
// plugin folders.
void remove_plugin_write_leftovers(const std::filesystem::path& plugins_dir);

}  // namespace korvend::daemon
