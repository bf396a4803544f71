/*
 * Lists, adds and deletes permission rules. Adding and deleting run as blocking jobs on the data
 * directory and yield a RuleChange; kDone gets a success answer and every other kind goes through
 * refusal, which picks the status and text. Listing awaits list_permission_rules directly and has
 * no failure branch here.
 */
#include "daemon/src/routes/rules.hpp"

#include <filesystem>
#include <string>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "core/src/settings/tool_allow_rule.hpp"
#include "core/src/tools/permission_rules.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/tools/permission_rules.hpp"

namespace korvend::daemon {

namespace {

using Kind = tools::RuleChange::Kind;

http::Response failure(int status, const std::string& error) {
  return json_response_with_status(status, {{"ok", false}, {"error", error}});
}

// The refusals shared by adding and deleting.
http::Response refusal(const tools::RuleChange& change) {
  switch (change.kind) {
    case Kind::kTradeRefused:
      return failure(400, "trading tools cannot be pre-authorized");
    case Kind::kDuplicate:
      return failure(409, "rule already exists");
    case Kind::kNotFound:
      return failure(404, "no matching rule found");
    // Both leave the switch for the 500 below. The callers test for kDone first, so of these two
    // only kPersistFailed gets there, with change.error as the detail.
    case Kind::kPersistFailed:
    case Kind::kDone:
      break;
  }
  return failure(500, "persist failed: " + change.error);
}

}  // namespace

boost::asio::awaitable<http::Response> list_permission_rules_route(const AppState& state,
                                                                   http::Request&,
                                                                   const http::Captures&) {
  co_return json_ok(co_await list_permission_rules(state));
}

boost::asio::awaitable<http::Response> add_permission_rule_route(const AppState& state,
                                                                 http::Request& request,
                                                                 const http::Captures&) {
  http::Extracted<settings::ToolAllowRule> rule =
      http::typed_body<settings::ToolAllowRule>(request);
  // A body that cannot be extracted as a rule is answered here, before the job that adds it is
  // made.
  if (!rule) co_return std::move(rule.error());
  std::filesystem::path data_dir = state.config->data_dir;
  auto add = [data_dir, &rule] { return tools::add_permission_rule(data_dir, *rule); };
  tools::RuleChange change = co_await run_blocking(std::move(add));
  if (change.kind != Kind::kDone) co_return refusal(change);
  // 201 because a rule was created; the body is built from the rule this coroutine already holds,
  // without reading it back.
  co_return json_response_with_status(
      201, {{"ok", true}, {"rule", settings::tool_allow_rule_to_value(*rule)}});
}

boost::asio::awaitable<http::Response> delete_permission_rule_route(
    const AppState& state, http::Request&, const http::Captures& captures) {
  // The job gets its own copies of the directory and the name, so it depends on neither the state
  // nor the captures while the coroutine waits.
  std::filesystem::path data_dir = state.config->data_dir;
  std::string tool_name = captures.at("tool_name");
  auto remove = [data_dir, tool_name] {
    return tools::delete_permission_rules(data_dir, tool_name);
  };
  tools::RuleChange change = co_await run_blocking(std::move(remove));
  if (change.kind != Kind::kDone) co_return refusal(change);
  co_return json_ok({{"ok", true}, {"removed", change.removed}});
}

}  // namespace korvend::daemon
