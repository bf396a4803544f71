#include "daemon/src/outbox/outbox.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/json_record.hpp"
#include "core/src/settings/tool_allow_rule.hpp"
#include "core/src/tools/tool_policy.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/store/outbox.hpp"

namespace korvend::daemon {

namespace {

// One carrier at a time: two would both add a rule that is not listed yet.
std::mutex& carrying() {
  static std::mutex mutex;
  return mutex;
}

// The agent settings of a document, or why they do not read.
Result<settings::AgentSettings> agent_of(const nlohmann::json& document) {
  if (document.is_null()) return settings::AgentSettings{};
  if (!document.is_object()) return fail("settings.json does not hold a JSON object");
  auto it = document.find("agent");
  if (it == document.end() || it->is_null()) return settings::AgentSettings{};
  return settings::read_agent_settings(*it);
}

// Carries out one owed effect.
Status carry_out(const store::OwedEffect& effect, const std::filesystem::path& data_dir) {
  if (effect.kind == kAlwaysRuleEffect) {
    json::ReadResult<settings::ToolAllowRule> rule =
        json::from_value<settings::ToolAllowRule>(effect.payload);
    // A row no daemon writes: nothing can be carried out for it.
    if (!rule) return {};
    Result<bool> added = add_always_rule(data_dir, *rule);
    if (!added) return fail(std::move(added.error()));
    return {};
  }
  // A kind this daemon does not know (written by a newer one): kept.
  return fail(fmt::format("unknown owed effect {}", effect.kind));
}

}  // namespace

Status owe_always_rule(store::OpenStore& open, const settings::ToolAllowRule& rule) {
  return store::owe_effect(open.conn, kAlwaysRuleEffect, settings::tool_allow_rule_to_value(rule),
                           now_ms());
}

Status settings_can_take_rule(const std::filesystem::path& data_dir) {
  Result<nlohmann::json> document = settings::read_settings_json(data_dir);
  if (!document) return fail(std::move(document.error()));
  Result<settings::AgentSettings> agent = agent_of(*document);
  if (!agent) return fail(std::move(agent.error()));
  return {};
}

Result<bool> add_always_rule(const std::filesystem::path& data_dir,
                             const settings::ToolAllowRule& rule) {
  bool listed = false;
  Result<nlohmann::json> written = settings::update_settings_file(
      data_dir, [&](nlohmann::json document) -> Result<nlohmann::json> {
        Result<settings::AgentSettings> agent = agent_of(document);
        if (!agent) return fail(std::move(agent.error()));
        std::vector<settings::ToolAllowRule>& rules = agent->permission_allow_rules;
        listed = std::any_of(rules.begin(), rules.end(), [&rule](const auto& one) {
          return tools::tool_allow_rules_equal(one, rule);
        });
        if (listed) return fail("rule already listed");
        rules.push_back(rule);
        if (document.is_null()) document = nlohmann::json::object();
        document["agent"] = settings::agent_settings_to_json(*agent);
        return document;
      });
  if (listed) return false;
  if (!written) return fail(std::move(written.error()));
  return true;
}

Status carry_out_owed_effects(const store::Store& store, const std::filesystem::path& data_dir) {
  std::lock_guard lock(carrying());
  Result<std::vector<store::OwedEffect>> owed =
      store::with_connection(store, store::list_owed_effects);
  if (!owed) return fail(std::move(owed.error()));
  Status first;
  for (const store::OwedEffect& effect : *owed) {
    Status done = carry_out(effect, data_dir);
    if (!done) {
      if (first) first = std::move(done);
      continue;
    }
    // Done, its row not yet dropped: carried out again at the next start.
    crash_point("outbox.carried_out");
    Status dropped = store::with_connection(store, [&effect](store::Connection& conn) {
      return store::drop_owed_effect(conn, effect.id);
    });
    if (!dropped && first) first = std::move(dropped);
  }
  return first;
}

boost::asio::awaitable<Status> carry_out_owed(const AppState& state) {
  auto carry = [&state] { return carry_out_owed_effects(state.store, state.config->data_dir); };
  co_return co_await run_blocking(std::move(carry));
}

}  // namespace korvend::daemon
