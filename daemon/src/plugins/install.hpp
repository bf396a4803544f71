// Installing a plugin from a folder on the user's machine: its `plugin.json`
// is read and checked, the plugin's eval-suite and skill files are copied
// and its installed state is written, all into a staging folder inside the
// plugins folder that is then put in the plugin's place in one step. A
// refused or failed install leaves the store as it was; a reinstall replaces
// the plugin's folder as a whole.
//
// Only regular files are read from the source, each up to a size limit, and
// an asset is read only when its path, symbolic links resolved, stays inside
// the folder that holds the manifest.
//
// Blocking file work; callers on the async runtime run it on the blocking
// pool. The swap into place happens under plugin_store_write_lock().
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/json_record.hpp"
#include "daemon/src/plugins/plugins.hpp"

namespace korvend::daemon {

// The largest `plugin.json` an install reads.
inline constexpr std::size_t kPluginManifestMaxBytes = 1024 * 1024;
// The largest skill or eval-suite file an install copies.
inline constexpr std::size_t kPluginAssetMaxBytes = 8 * 1024 * 1024;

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
// replacing an existing file; the copy is owner-only (0600). Refused:
// InvalidAssetPath for a path that begins with "/" or holds ".." or NUL;
// Refused when the path, links resolved, leaves the source folder or the
// file is larger than kPluginAssetMaxBytes; Io when the source is not a
// regular file (a folder, a FIFO, a device) or cannot be read.
PluginResult<void> copy_plugin_asset(const std::filesystem::path& source_dir,
                                     const std::filesystem::path& plugin_dir,
                                     std::string_view path);

// POST /api/plugins/install. 200 {"ok":true,"plugin":{"enabled":true,"id",
// "name","source":"local","version"}}; every failure is 400 with its text
// and leaves the store unchanged. The prompt lines are refreshed only on
// success.
PluginAnswer install_plugin(const std::filesystem::path& plugins_dir,
                            const InstallPluginBody& body);

}  // namespace korvend::daemon
