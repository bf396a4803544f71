#include "daemon/src/config/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/src/fs.hpp"
#include "base/src/ids.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"

namespace korvend::daemon {

namespace stdfs = std::filesystem;

namespace {
constexpr char kConfigLogTarget[] = "korvend_daemon::config";
}  // namespace

stdfs::path home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return result->pw_dir;
  }
  return ".";
}

stdfs::path resolve_data_dir() {
  if (const char* dir = std::getenv("KORVEND_DATA_DIR"); dir != nullptr) return dir;
  return home_dir() / ".korvend";
}

DataPaths data_paths(const stdfs::path& data_dir) {
  return DataPaths{data_dir / "audit",     data_dir / "memory", data_dir / "research",
                   data_dir / "subagents", data_dir / "evals",  data_dir};
}

void settle_subscription_login_env() {
  auto usable = [](const char* v) {
    return v != nullptr && text::is_valid_utf8(v) && !text::trim(v).empty();
  };
  if (usable(std::getenv("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH"))) return;
  if (const char* second = std::getenv("KORVEND_OPENAI_SUBSCRIPTION_AUTH_PATH"); usable(second)) {
    std::string trimmed(text::trim(second));
    ::setenv("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", trimmed.c_str(), 1);
    return;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && text::is_valid_utf8(home)) {
    stdfs::path p = stdfs::path(home) / ".korvend" / "auth" / "openai_subscription.json";
    ::setenv("QZ_OPENAI_SUBSCRIPTION_AUTH_PATH", p.c_str(), 1);
  }
}

std::string load_or_create_token(const stdfs::path& data_dir) {
  stdfs::path path = data_dir / "token";
  if (auto text = fs::read_file_text(path); text) {
    std::string_view trimmed = text::trim(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string token = uuid_v4_simple() + uuid_v4_simple();
  // A fresh install has no data directory yet; create it private so the
  // token is kept across restarts. The file is replaced whole, so a crash
  // while writing it never leaves a cut token. Should writing fail, the
  // daemon still starts: the token lives in memory only (a restart makes a
  // new one), and the failure is logged.
  Status written = fs::create_dir_all(data_dir, 0700);
  if (written) written = fs::write_file_atomic(path, token, 0600);
  if (!written) {
    log::warn(kConfigLogTarget, "failed to persist the API token; it is kept in memory only",
              {{"path", path.string()}, {"error", written.error().message()}});
  }
  return token;
}

}  // namespace korvend::daemon
