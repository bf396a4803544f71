#include "daemon/src/plugins/plugins.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/src/fs.hpp"
#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/plugin_prompts.hpp"
#include "daemon/src/plugins/skills.hpp"

namespace korvend::daemon {

namespace {

PluginAnswer plugin_error(const std::string& text) {
  return PluginAnswer{500, {{"ok", false}, {"error", text}}};
}

}  // namespace

bool is_plain_plugin_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

PluginAnswer set_plugin_enabled(const std::filesystem::path& plugins_dir, std::string_view id,
                                bool enabled) {
  // The id comes from the request path: it must not reach outside the
  // plugins folder.
  if (!is_plain_plugin_id(id)) {
    return PluginAnswer{404, {{"ok", false}, {"error", "plugin_not_found"}}};
  }
  std::filesystem::path path = plugins_dir / std::string(id) / "plugin.installed.json";
  if (!fs::path_exists(path)) {
    return PluginAnswer{404, {{"ok", false}, {"error", "plugin_not_found"}}};
  }
  Result<std::string> text = fs::read_file_text(path);
  if (!text) return plugin_error("io error: " + text.error().message());
  json::ReadResult<nlohmann::json> installed = json::parse(*text);
  if (!installed) return plugin_error("json error: " + installed.error().text());
  if (!installed->is_object()) {
    return plugin_error("json error: invalid type: expected struct InstalledPlugin");
  }
  if (!installed->contains("manifest")) return plugin_error("json error: missing field `manifest`");
  if (!installed->contains("enabled")) return plugin_error("json error: missing field `enabled`");

  nlohmann::ordered_json out;
  out["manifest"] = (*installed)["manifest"];
  out["enabled"] = enabled;
  if (Status written = fs::write_file_atomic(path, json::pretty(out), 0600); !written) {
    return plugin_error("io error: " + written.error().message());
  }
  load_plugin_skills(plugins_dir);
  return PluginAnswer{
      200,
      {{"ok", true},
       {"plugin", {{"id", std::string(id)}, {"enabled", enabled}, {"source", "local"}}}}};
}

void load_plugin_skills(const std::filesystem::path& plugins_dir) {
  // Installed and enabled plugins, sorted by manifest id. A state file that
  // cannot be read costs only its own plugin's prompts.
  std::vector<std::pair<std::string, std::pair<std::filesystem::path, nlohmann::json>>> plugins;
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::filesystem::path state = entry.path() / "plugin.installed.json";
    if (!fs::path_exists(state)) continue;
    auto skip = [&state](const std::string& why) {
      std::string line = fmt::format("korvend plugin state {} skipped: {}\n", state.native(), why);
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
    Result<std::string> text = fs::read_file_text(state);
    if (!text) {
      skip(text.error().message());
      continue;
    }
    json::ReadResult<nlohmann::json> installed = json::parse(*text);
    if (!installed) {
      skip(installed.error().text());
      continue;
    }
    if (!installed->is_object() || !installed->contains("manifest") ||
        !(*installed)["manifest"].is_object() || !(*installed)["enabled"].is_boolean()) {
      skip("not an installed plugin record");
      continue;
    }
    const nlohmann::json& manifest = (*installed)["manifest"];
    std::string id = manifest.value("id", std::string());
    if ((*installed)["enabled"].get<bool>()) plugins.push_back({id, {entry.path(), manifest}});
  }
  std::sort(plugins.begin(), plugins.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  planner::PromptLines lines;
  for (const auto& [id, folder_and_manifest] : plugins) {
    const auto& [folder, manifest] = folder_and_manifest;
    std::string name = manifest.value("name", id);
    if (auto prompts = manifest.find("default_prompts");
        prompts != manifest.end() && prompts->is_array()) {
      for (const auto& prompt : *prompts) {
        if (!prompt.is_string()) continue;
        std::string_view trimmed = text::trim(prompt.get_ref<const std::string&>());
        if (!trimmed.empty()) lines.emplace_back(name, truncate_with_marker(trimmed));
      }
    }
    if (auto skills = manifest.find("skills"); skills != manifest.end() && skills->is_array()) {
      for (const auto& skill : *skills) {
        if (!skill.is_object() || !skill.value("path", nlohmann::json()).is_string()) continue;
        const std::string& path = skill["path"].get_ref<const std::string&>();
        // The text names the skill by its id and by its path as the manifest
        // writes it.
        std::optional<std::string> text =
            format_skill_text(folder, path, skill.value("id", std::string()), path);
        if (text) lines.emplace_back(name, std::move(*text));
      }
    }
  }
  planner::set_pending_plugin_prompts(std::move(lines));
}

void remove_plugin_write_leftovers(const std::filesystem::path& plugins_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(plugins_dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.is_directory(ec)) fs::remove_atomic_temporaries(entry.path());
  }
}

}  // namespace korvend::daemon
