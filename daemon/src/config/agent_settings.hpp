// The agent part of settings.json as the settings routes read and replace
// it. Blocking file work: call through the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/src/error.hpp"
#include "base/src/fs.hpp"
#include "core/src/settings/settings.hpp"

namespace korvend::daemon {

struct DaemonConfig;

// The agent settings of the current file; defaults when the file is missing
// or does not read.
settings::AgentSettings read_agent_settings(const std::filesystem::path& data_dir);

// Replaces the file's `agent` value with `agent` (in its JSON form), keeping
// every other key. The current file must read as a JSON object (or be
// missing): otherwise it is left untouched and the error returned, so a
// damaged file is never replaced by one holding only `agent`.
Status store_agent_settings(const std::filesystem::path& data_dir, const nlohmann::json& agent);

// The body of the answer to a read of the agent settings,
// {"ok":true,"settings":{...}}: the kept one while settings.json stays the
// same file (one stat of the file, on the calling thread: a metadata lookup
// the kernel answers from its cache), else read and parsed on the blocking
// pool, and kept.
boost::asio::awaitable<std::string> agent_settings_answer(const DaemonConfig& config);

// store_agent_settings on the blocking pool; the kept answer is forgotten.
boost::asio::awaitable<Status> replace_agent_settings(const DaemonConfig& config,
                                                      nlohmann::json agent);

// The answer to a read of the agent settings, kept while settings.json stays
// the same file, so a client polling the settings costs one look at the
// file's stamp instead of a read and a parse on the blocking pool.
//
// Thread-safety: any thread; each call holds the cache's own mutex briefly.
class AgentSettingsAnswers {
 public:
  // The kept answer body when `stamp` is the stamp it was kept for.
  std::optional<std::string> find(const fs::FileStamp& stamp) const;

  // Keeps `body`, made from a read of the file between two looks that gave
  // `before` and `after`, when both are the same and the file was last
  // changed at least a second before `looked_at` (the time of the first
  // look). A later write then gives the file a newer modification time even
  // where the file system's clock is coarse, so no change goes unnoticed.
  void keep(const fs::FileStamp& before, const fs::FileStamp& after, std::string body,
            std::chrono::system_clock::time_point looked_at);

  // Forgets the kept answer (after the daemon changed the file itself).
  void clear();

 private:
  mutable std::mutex mu_;
  std::optional<fs::FileStamp> stamp_;
  std::string body_;
};

}  // namespace korvend::daemon
