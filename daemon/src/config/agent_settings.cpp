/*
 * Reads and replaces the agent part of settings.json and keeps the last rendered answer in memory.
 * A read first compares the file's stamp with the kept one and goes to the blocking pool only on a
 * miss; a replacement writes the file there and then clears the kept answer. AgentSettingsAnswers
 * decides what may be kept, and its mutex guards the stamp and body as a pair.
 */
#include "daemon/src/config/agent_settings.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/json_writer.hpp"
#include "daemon/src/config/service.hpp"

namespace korvend::daemon {

settings::AgentSettings read_agent_settings(const std::filesystem::path& data_dir) {
  return settings::agent_settings_from_json(settings::settings_value_or_default(
      settings::read_settings_json(data_dir), nlohmann::json::object()));
}

Status store_agent_settings(const std::filesystem::path& data_dir, const nlohmann::json& agent) {
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
        if (document.is_null()) document = nlohmann::json::object();
        // Returning an error here stops the update before agent is set in a document that cannot
        // hold it.
        if (!document.is_object()) return fail("settings.json does not hold a JSON object");
        document["agent"] = agent;
        return document;
      });
  if (!written) return fail(written.error());
  return {};
}

boost::asio::awaitable<std::string> agent_settings_answer(const DaemonConfig& config) {
  AgentSettingsAnswers& answers = *config.agent_settings_answers;
  const std::filesystem::path path = settings::settings_json_path(config.data_dir);
  // Taken before the stamp, so a change made after the look cannot seem older than it is.
  const auto looked_at = std::chrono::system_clock::now();
  Result<fs::FileStamp> before = fs::file_stamp(path);
  if (before) {
    // A hit answers without leaving the calling thread. If the stamp itself fails, the file is
    // still read below, but the answer is not kept.
    if (std::optional<std::string> kept = answers.find(*before)) co_return std::move(*kept);
  }
  std::filesystem::path data_dir = config.data_dir;
  auto job = [data_dir, path] {
    settings::AgentSettings agent = read_agent_settings(data_dir);
    // The second stamp is taken after the read, in the same job. Together with the first it
    // brackets the read, so equal stamps mean that the body belongs to that file.
    return std::make_pair(std::move(agent), fs::file_stamp(path));
  };
  auto [agent, after] = co_await run_blocking(std::move(job));
  std::string body = json::compact(
      nlohmann::json{{"ok", true}, {"settings", settings::agent_settings_to_json(agent)}});
  if (before && after) answers.keep(*before, *after, body, looked_at);
  co_return body;
}

boost::asio::awaitable<Status> replace_agent_settings(const DaemonConfig& config,
                                                      nlohmann::json agent) {
  std::filesystem::path data_dir = config.data_dir;
  auto job = [data_dir, agent = std::move(agent)] { return store_agent_settings(data_dir, agent); };
  Status written = co_await run_blocking(std::move(job));
  // Cleared whatever the outcome of the write, and only after it, so the next read looks at the
  // file again.
  config.agent_settings_answers->clear();
  co_return written;
}

std::optional<std::string> AgentSettingsAnswers::find(const fs::FileStamp& stamp) const {
  std::lock_guard lock(mu_);
  // An unset stamp means that nothing is kept.
  if (!stamp_ || *stamp_ != stamp) return std::nullopt;
  return body_;
}

void AgentSettingsAnswers::keep(const fs::FileStamp& before, const fs::FileStamp& after,
                                std::string body, std::chrono::system_clock::time_point looked_at) {
  if (before != after) return;
  const std::int64_t looked_at_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(looked_at.time_since_epoch()).count();
  constexpr std::int64_t kSettledNs = 1'000'000'000;
  // Looked at 10.0 s, a file modified at 9.7 s is refused, since 9.7 is later than 9.0; one
  // modified at 9.0 s or before is kept. A missing file has no age to test, so its answer is kept
  // until a file appears.
  if (before.exists && before.modified_ns > looked_at_ns - kSettledNs) return;
  std::lock_guard lock(mu_);
  stamp_ = before;
  body_ = std::move(body);
}

void AgentSettingsAnswers::clear() {
  std::lock_guard lock(mu_);
  stamp_.reset();
  body_.clear();
}

}  // namespace korvend::daemon
