/*
 * Turns an installed plugin on or off by rewriting the state file in its folder. The id is checked
 * before it becomes part of a path; the state is then read, checked and written back. A bad id or
 * absent file answers 404, a failed read, parse or write 500.
 */
#include "daemon/src/plugins.hpp"

#include "base/fs.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace korvend::daemon {

namespace {

PluginAnswer plugin_error(const std::string& text) {
  return PluginAnswer{500, {{"ok", false}, {"error", text}}};
}

}  // namespace

bool is_plain_plugin_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is explicit because a plain literal would end at its NUL; `a/b` is refused,
  // `a..b` passes.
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
  // Only the key's presence matters: the old value is never looked at, so even a non-boolean one
  // is replaced.
  if (!installed->contains("enabled")) return plugin_error("json error: missing field `enabled`");

  // Built afresh, so other top-level keys are not carried over; the ordered type keeps `manifest`
  // ahead of `enabled`.
  nlohmann::ordered_json out;
  out["manifest"] = (*installed)["manifest"];
  out["enabled"] = enabled;
  if (Status written = fs::write_file_in_place(path, json::pretty(out), 0644); !written) {
    return plugin_error("io error: " + written.error().message());
  }
  return PluginAnswer{
      200,
      {{"ok", true}, {"plugin", {{"id", std::string(id)}, {"enabled", enabled}, {"source", "local"}}}}};
}

}  // namespace korvend::daemon
