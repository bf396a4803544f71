/*
 * Collects the answer in three separate reads (the session rules, the settings file on the
 * blocking pool, then the allow-all sessions), so it is no single snapshot: a grant made during
 * the file read can show in the last part only.
 */
#include "daemon/src/tools/permission_rules.hpp"

#include <utility>

#include "base/src/async/runtime.hpp"
#include "core/src/settings/tool_allow_rule.hpp"
#include "core/src/tools/permission_rules.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

namespace {

// Starting from an explicit array makes an empty rule list come out as [], not null.
nlohmann::json rules_value(const std::vector<settings::ToolAllowRule>& rules) {
  nlohmann::json list = nlohmann::json::array();
  for (const settings::ToolAllowRule& rule : rules)
    settings::tool_allow_rule_to_value_list(list, rule);
  return list;
}

}  // namespace

boost::asio::awaitable<nlohmann::json> list_permission_rules(const AppState& state) {
  nlohmann::json session_rules = nlohmann::json::array();
  for (const auto& [session_id, rules] : state.grants->all_session_rules()) {
    // The target is an array, so the braces become a two-element array, not an object member:
    // session "a" without rules adds ["a", []].
    session_rules.push_back({session_id, rules_value(rules)});
  }
  std::filesystem::path data_dir = state.config->data_dir;
  auto load = [data_dir] { return tools::load_persistent_allow_rules(data_dir); };
  std::vector<settings::ToolAllowRule> persistent = co_await run_blocking(std::move(load));
  nlohmann::json allow_all = nlohmann::json::array();
  // Runs after the suspension, so `state` must outlive the whole coroutine.
  for (const std::string& session_id : state.grants->allow_all_sessions()) {
    allow_all.push_back(session_id);
  }
  co_return nlohmann::json{{"ok", true},
                           {"session_rules", std::move(session_rules)},
                           {"session_allow_all", std::move(allow_all)},
                           {"persistent_rules", rules_value(persistent)}};
}

}  // namespace korvend::daemon
