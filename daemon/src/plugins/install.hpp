// Installing a plugin from a folder on the user's machine: its `plugin.json`
// is read and checked, the installed state is written into the plugin's
// folder of the store, and the plugin's eval-suite and skill files are
// copied beside it.
//
// Blocking file work; callers on the async runtime run it on the blocking
// pool. The store's writes happen under plugin_store_write_lock().
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/json_record.hpp"
#include "daemon/src/plugins/plugins.hpp"

namespace korvend::daemon {

// The body of POST /api/plugins/install; other keys are ignored.
struct InstallPluginBody {
  std::string path;  // a folder holding plugin.json, or the manifest file itself
};
constexpr auto json_record(json::Tag<InstallPluginBody>) {
  return json::record<InstallPluginBody>("InstallPluginBody",
                                         json::required("path", &InstallPluginBody::path));
}

// Copies `path` (relative, as the manifest writes it) from the source folder
// to the same place in the plugin folder, creating its parent folders and
// replacing an existing file; contents and permission bits arrive. A path
// that begins with "/" or holds ".." anywhere is InvalidAssetPath and
// nothing is copied; a source that is not a regular file is Io.
PluginResult<void> copy_plugin_asset(const std::filesystem::path& source_dir,
                                     const std::filesystem::path& plugin_dir,
                                     std::string_view path);

// POST /api/plugins/install. 200 {"ok":true,"plugin":{"enabled":true,"id",
// "name","source":"local","version"}}; every failure is 400 with its text.
// Failures before the plugin folder is made leave the store unchanged; a
// failed asset copy leaves the plugin installed and enabled with the files
// copied before it. The prompt lines are refreshed only on success.
PluginAnswer install_plugin(const std::filesystem::path& plugins_dir,
                            const InstallPluginBody& body);

}  // namespace korvend::daemon
