#include "daemon/src/plugins/install.hpp"

#include <fmt/format.h>

#include "base/src/fs.hpp"

namespace korvend::daemon {

namespace {

PluginAnswer refused(const std::string& error) {
  return PluginAnswer{400, {{"ok", false}, {"error", error}}};
}

// The writes of an install (folder, state file, asset copies), made under
// the store's write lock.
PluginResult<void> write_plugin(const std::filesystem::path& plugin_dir,
                                const std::filesystem::path& source_dir,
                                const plugins::PluginManifest& manifest) {
  if (Status made = fs::create_dir_all(plugin_dir); !made) {
    return std::unexpected(PluginError::io(made.error()));
  }
  PluginResult<void> written =
      write_plugin_state(plugin_dir / kPluginStateFile, plugins::InstalledPlugin{manifest, true});
  if (!written) return written;
  for (const plugins::EvalSuiteRef& suite : manifest.eval_suites) {
    if (auto copied = copy_plugin_asset(source_dir, plugin_dir, suite.path); !copied) {
      return copied;
    }
  }
  for (const plugins::SkillRef& skill : manifest.skills) {
    if (auto copied = copy_plugin_asset(source_dir, plugin_dir, skill.path); !copied) {
      return copied;
    }
  }
  return {};
}

}  // namespace

PluginResult<void> copy_plugin_asset(const std::filesystem::path& source_dir,
                                     const std::filesystem::path& plugin_dir,
                                     std::string_view path) {
  if (path.starts_with('/') || path.find("..") != std::string_view::npos) {
    return std::unexpected(PluginError{PluginError::Kind::kInvalidAssetPath, std::string(path)});
  }
  std::filesystem::path source = source_dir / std::string(path);
  std::filesystem::path destination = plugin_dir / std::string(path);
  if (Status made = fs::create_dir_all(destination.parent_path()); !made) {
    return std::unexpected(PluginError::io(made.error()));
  }
  Result<fs::Metadata> meta = fs::metadata(source);
  if (!meta) return std::unexpected(PluginError::io(meta.error()));
  if (!meta->is_regular_file) {
    return std::unexpected(
        PluginError{PluginError::Kind::kIo,
                    "the source path is neither a regular file nor a symlink to a "
                    "regular file"});
  }
  Result<std::string> bytes = fs::read_file_bytes(source);
  if (!bytes) return std::unexpected(PluginError::io(bytes.error()));
  if (Status written = fs::write_file_atomic(destination, *bytes, meta->permissions & 07777);
      !written) {
    return std::unexpected(PluginError::io(written.error()));
  }
  return {};
}

PluginAnswer install_plugin(const std::filesystem::path& plugins_dir,
                            const InstallPluginBody& body) {
  std::filesystem::path manifest_path(body.path);
  Result<fs::Metadata> given = fs::metadata(manifest_path);
  if (given && given->is_directory) manifest_path /= "plugin.json";

  Result<std::string> text = fs::read_file_text(manifest_path);
  if (!text) return refused(text.error().message());
  json::ReadResult<plugins::PluginManifest> manifest = plugins::read_plugin_manifest(*text);
  if (!manifest) return refused("failed to parse plugin manifest: " + manifest.error().text());
  if (Status valid = plugins::validate_plugin_manifest(*manifest); !valid) {
    return refused(valid.error().message());
  }
  // Assets are resolved next to the manifest; a manifest path without a
  // folder part means the daemon's working folder.
  if (manifest_path.empty() || manifest_path == manifest_path.root_path()) {
    return refused("invalid manifest path parent");
  }
  std::filesystem::path source_dir = manifest_path.parent_path();
  if (!is_plain_plugin_id(manifest->id)) {
    return refused(fmt::format("plugin id `{}` is not a single folder name", manifest->id));
  }

  PluginResult<void> installed = [&] {
    std::lock_guard<std::mutex> guard(plugin_store_write_lock());
    return write_plugin(plugins_dir / manifest->id, source_dir, *manifest);
  }();
  if (!installed) return refused(installed.error().text());
  load_plugin_skills(plugins_dir);
  return PluginAnswer{200,
                      {{"ok", true},
                       {"plugin",
                        {{"id", manifest->id},
                         {"name", manifest->name},
                         {"version", manifest->version},
                         {"enabled", true},
                         {"source", "local"}}}}};
}

}  // namespace korvend::daemon
