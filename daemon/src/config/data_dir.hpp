// Where the daemon keeps its files: the home and data directories, the
// sub-directory paths, the API token and the subscription-login variable.
// Plain functions over the process environment, called once at start-up.
// The config folder is the daemon's lowest layer: it depends on base only,
// and the store and every subsystem may use it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvend::daemon {

// `HOME` when set and not empty, else the user database's home, else ".".
std::filesystem::path home_dir();

// `KORVEND_DATA_DIR` taken as it is (any bytes) when set, else `.korvend` in
// the home directory. The store, the token and every other file of the
// daemon live below this one directory.
std::filesystem::path resolve_data_dir();

// The directories below the data directory, joined but not created.
struct DataPaths {
  std::filesystem::path audit;
  std::filesystem::path memory;
  std::filesystem::path research;
  std::filesystem::path subagents;
  std::filesystem::path evals;
  std::filesystem::path data_dir;
};
DataPaths data_paths(const std::filesystem::path& data_dir);

// Makes sure `QZ_OPENAI_SUBSCRIPTION_AUTH_PATH` names the subscription login
// file: kept when set and not blank, else the trimmed
// `KORVEND_OPENAI_SUBSCRIPTION_AUTH_PATH`, else `HOME`/.korvend/auth/
// openai_subscription.json, else left unset.
void settle_subscription_login_env();

// Reads `token` in the data directory (trimmed; any non-blank content is the
// token). When missing, unreadable or blank, generates 64 lower-case hex
// digits and writes them (replacing the file whole) with mode 0600 and no
// line end, creating the data directory (mode 0700) first; a failed write
// is logged (a warning with the error) and keeps the token in memory only.
std::string load_or_create_token(const std::filesystem::path& data_dir);

}  // namespace korvend::daemon
