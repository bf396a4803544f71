/*
 * Builds a run's tool policy by reading settings.json through run_blocking, then joining its allow
 * rules with the start-up settings and the session's grants.
 */
#include "daemon/src/sessions/runs/session_policy.hpp"

#include "base/src/async/runtime.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

boost::asio::awaitable<chat::SessionToolPolicy> resolve_session_policy(
    const AppState& state, std::vector<records::Capability> capabilities, std::string session_id) {
  const settings::AgentSettings& startup = state.config->settings;
  std::filesystem::path data_dir = state.config->data_dir;
  // Captures its own copy of the path, so the blocking read holds no reference into `state`.
  auto read = [data_dir] { return settings::read_settings_json(data_dir); };
  Result<nlohmann::json> document = co_await run_blocking(std::move(read));

  chat::SessionToolPolicy policy;
  policy.capabilities = std::move(capabilities);
  // One source or the other, never a merge of both.
  policy.permissions.persistent_rules =
      document ? settings::agent_settings_from_json(*document).permission_allow_rules
               : startup.permission_allow_rules;
  // Looked up after the suspension above, so grants made during the file read count too.
  policy.permissions.session_rules = state.grants->session_rules(session_id);
  policy.permissions.session_allow_all = state.grants->allows_all(session_id);
  // Not taken from the document just read, unlike the allow rules.
  policy.permissions.hard_deny_prefixes = startup.hard_deny_prefixes;
  policy.budget = chat::default_run_budget();
  co_return policy;
}

}  // namespace korvend::daemon
