#include "daemon/src/plugins/install.hpp"

#include <fmt/format.h>

#include "base/src/fs.hpp"
#include "base/src/text.hpp"

namespace korvend::daemon {

namespace {

PluginAnswer refused(const std::string& error) {
  return PluginAnswer{400, {{"ok", false}, {"error", error}}};
}

PluginError refusal(std::string sentence) {
  return PluginError{PluginError::Kind::kRefused, std::move(sentence)};
}

// The path with every symbolic link resolved; an empty path is the working
// folder.
PluginResult<std::filesystem::path> resolved(const std::filesystem::path& path) {
  Result<std::filesystem::path> real = fs::real_path(path);
  if (!real) return std::unexpected(PluginError::io(real.error()));
  return std::move(*real);
}

// True when `path` is `folder` or lies below it (both resolved).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  std::filesystem::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

// The manifest's text: a regular file (links resolved) of at most
// kPluginManifestMaxBytes bytes of UTF-8. Failures are the answer's text.
Result<std::string> read_manifest(const std::filesystem::path& manifest_path) {
  Result<std::filesystem::path> real = fs::real_path(manifest_path);
  if (!real) return fail(real.error());
  Result<fs::BoundedRead> read = fs::read_regular_file(*real, kPluginManifestMaxBytes);
  if (!read) return fail(read.error());
  switch (read->refusal) {
    case fs::BoundedRead::Refusal::kNone:
      break;
    case fs::BoundedRead::Refusal::kNotRegular:
      return failf("plugin manifest `{}` is not a regular file", manifest_path.native());
    case fs::BoundedRead::Refusal::kTooLarge:
      return failf("plugin manifest `{}` is larger than {} bytes", manifest_path.native(),
                   kPluginManifestMaxBytes);
  }
  if (!text::is_valid_utf8(read->bytes))
    return fail(std::string("stream did not contain valid UTF-8"));
  return std::move(read->bytes);
}

// Fills the staging folder: the eval suites, then the skills, in manifest
// order, and last the installed state (enabled).
PluginResult<void> stage_plugin(const std::filesystem::path& staging,
                                const std::filesystem::path& source_dir,
                                const plugins::PluginManifest& manifest) {
  for (const plugins::EvalSuiteRef& suite : manifest.eval_suites) {
    if (auto copied = copy_plugin_asset(source_dir, staging, suite.path); !copied) return copied;
  }
  for (const plugins::SkillRef& skill : manifest.skills) {
    if (auto copied = copy_plugin_asset(source_dir, staging, skill.path); !copied) return copied;
  }
  return write_plugin_state(staging / kPluginStateFile, plugins::InstalledPlugin{manifest, true});
}

// Stages the plugin and puts it in place of `plugin_dir`; whatever happens,
// no staging folder stays behind.
PluginResult<void> write_plugin(const std::filesystem::path& plugins_dir,
                                const std::filesystem::path& plugin_dir,
                                const std::filesystem::path& source_dir,
                                const plugins::PluginManifest& manifest) {
  if (Status made = fs::create_dir_all(plugins_dir); !made) {
    return std::unexpected(PluginError::io(made.error()));
  }
  std::filesystem::path staging = plugins_dir / new_plugin_staging_name();
  if (Status made = fs::create_dir_all(staging); !made) {
    return std::unexpected(PluginError::io(made.error()));
  }
  PluginResult<void> written = stage_plugin(staging, source_dir, manifest);
  if (written) {
    // Under the lock, so an enable or disable never writes into a folder
    // that is being swapped out.
    std::lock_guard<std::mutex> guard(plugin_store_write_lock());
    if (Status swapped = fs::swap_directory_into_place(staging, plugin_dir); !swapped) {
      written = std::unexpected(PluginError::io(swapped.error()));
    }
  }
  // The staging folder now holds a failed install or the plugin's old folder.
  std::error_code ignored;
  std::filesystem::remove_all(staging, ignored);
  return written;
}

}  // namespace

PluginResult<void> copy_plugin_asset(const std::filesystem::path& source_dir,
                                     const std::filesystem::path& plugin_dir,
                                     std::string_view path) {
  if (path.starts_with('/') || path.find("..") != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return std::unexpected(PluginError{PluginError::Kind::kInvalidAssetPath, std::string(path)});
  }
  // The asset is whatever its path resolves to, and that must be inside the
  // plugin's folder: a link out of it would copy any file of the user's.
  PluginResult<std::filesystem::path> folder = resolved(source_dir);
  if (!folder) return std::unexpected(folder.error());
  PluginResult<std::filesystem::path> source = resolved(source_dir / std::string(path));
  if (!source) return std::unexpected(source.error());
  if (!is_within(*source, *folder)) {
    return std::unexpected(
        refusal(fmt::format("plugin asset `{}` resolves outside the plugin folder", path)));
  }
  Result<fs::BoundedRead> read = fs::read_regular_file(*source, kPluginAssetMaxBytes);
  if (!read) return std::unexpected(PluginError::io(read.error()));
  switch (read->refusal) {
    case fs::BoundedRead::Refusal::kNone:
      break;
    case fs::BoundedRead::Refusal::kNotRegular:
      return std::unexpected(
          PluginError{PluginError::Kind::kIo,
                      "the source path is neither a regular file nor a symlink to a "
                      "regular file"});
    case fs::BoundedRead::Refusal::kTooLarge:
      return std::unexpected(refusal(
          fmt::format("plugin asset `{}` is larger than {} bytes", path, kPluginAssetMaxBytes)));
  }
  std::filesystem::path destination = plugin_dir / std::string(path);
  if (Status made = fs::create_dir_all(destination.parent_path()); !made) {
    return std::unexpected(PluginError::io(made.error()));
  }
  if (Status written = fs::write_file_atomic(destination, read->bytes, 0600); !written) {
    return std::unexpected(PluginError::io(written.error()));
  }
  return {};
}

PluginAnswer install_plugin(const std::filesystem::path& plugins_dir,
                            const InstallPluginBody& body) {
  std::filesystem::path manifest_path(body.path);
  Result<fs::Metadata> given = fs::metadata(manifest_path);
  if (given && given->is_directory) manifest_path /= "plugin.json";

  Result<std::string> text = read_manifest(manifest_path);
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
  if (is_plugin_staging_name(manifest->id)) {
    return refused(
        fmt::format("plugin id `{}` is reserved for installs in progress", manifest->id));
  }

  PluginResult<void> installed =
      write_plugin(plugins_dir, plugins_dir / manifest->id, source_dir, *manifest);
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
