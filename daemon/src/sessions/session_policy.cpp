/*
 * Builds the tool policy of a session from the settings file, read anew at each call, the settings
 * held in the state and the session's grants in memory.
 */
#include "daemon/src/sessions/session_policy.hpp"

#include <mutex>

#include "base/src/async/runtime.hpp"
#include "core/src/settings/settings.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/sessions/service.hpp"

namespace korvend::daemon {

boost::asio::awaitable<chat::SessionToolPolicy> resolve_session_policy(
    const AppState& state, std::vector<records::Capability> capabilities, std::string session_id) {
  const settings::AgentSettings& startup = state.config->settings;
  std::filesystem::path data_dir = state.config->data_dir;
  auto read = [data_dir] { return settings::read_settings_json(data_dir); };
  Result<nlohmann::json> document = co_await run_blocking(std::move(read));

  chat::SessionToolPolicy policy;
  policy.capabilities = std::move(capabilities);
  // A failed read falls back to the rules held in memory; a document that was read replaces them,
  // even when it yields no rules.
  policy.permissions.persistent_rules =
      document ? settings::agent_settings_from_json(*document).permission_allow_rules
               : startup.permission_allow_rules;
  ApprovalGrants& grants = *state.grants;
  {
    // Each grant table has its own mutex, held only for its lookup and not across a co_await.
    std::lock_guard lock(grants.session_grants_mutex);
    if (auto it = grants.session_grants.find(session_id); it != grants.session_grants.end()) {
      policy.permissions.session_rules = it->second;
    }
  }
  {
    std::lock_guard lock(grants.session_allow_all_mutex);
    policy.permissions.session_allow_all = grants.session_allow_all.contains(session_id);
  }
  // Taken from the held settings, so an edit of the file does not change them here.
  policy.permissions.hard_deny_prefixes = startup.hard_deny_prefixes;
  policy.budget = chat::default_run_budget();
  co_return policy;
}

}  // namespace korvend::daemon
