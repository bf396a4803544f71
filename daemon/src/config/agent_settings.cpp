#include "daemon/src/config/agent_settings.hpp"

namespace korvend::daemon {

settings::AgentSettings read_agent_settings(const std::filesystem::path& data_dir) {
  return settings::agent_settings_from_json(settings::settings_value_or_default(
      settings::read_settings_json(data_dir), nlohmann::json::object()));
}

Status store_agent_settings(const std::filesystem::path& data_dir, const nlohmann::json& agent) {
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
        if (document.is_null()) document = nlohmann::json::object();
        if (!document.is_object()) return fail("settings.json does not hold a JSON object");
        document["agent"] = agent;
        return document;
      });
  if (!written) return fail(written.error());
  return {};
}

}  // namespace korvend::daemon
