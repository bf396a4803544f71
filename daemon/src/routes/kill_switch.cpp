#include "daemon/src/routes/kill_switch.hpp"

#include "base/src/clock.hpp"
#include "base/src/log.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

constexpr char kKillSwitchLogTarget[] = "korvend_daemon::state";

nlohmann::json state_value(const KillSwitchState& s) {
  return {{"armed", s.armed},
          {"armed_at_ms", s.armed_at_ms ? nlohmann::json(*s.armed_at_ms) : nlohmann::json()},
          {"reason", s.reason ? nlohmann::json(*s.reason) : nlohmann::json()}};
}

// The answer to a change: `answer` when kill_switch.json was written, else
// 500 (the change holds in memory but will not survive a restart; the
// operator must know that, so it is not answered as a success). Either says
// when the change's audit entry is missing.
http::Response change_answer(const KillSwitchChange& changed, nlohmann::json answer) {
  int status = 200;
  if (!changed.persisted) {
    status = 500;
    answer = {{"ok", false}, {"error", "persist failed: " + changed.persisted.error().message()}};
  }
  if (changed.missing_record) answer[kMissingRecordKey] = *changed.missing_record;
  return json_response_with_status(status, answer);
}

}  // namespace

boost::asio::awaitable<http::Response> get_kill_switch(const AppState& state, http::Request&,
                                                       const http::Captures&) {
  KillSwitchState copy = co_await read_kill_switch(state);
  co_return json_ok({{"ok", true}, {"state", state_value(copy)}});
}

boost::asio::awaitable<http::Response> post_kill_switch(const AppState& state,
                                                        http::Request& request,
                                                        const http::Captures&) {
  // No content type means no body; otherwise it must be the arm body.
  std::optional<std::string> reason;
  if (request.header("content-type")) {
    http::Extracted<ArmKillSwitchBody> body = http::typed_body<ArmKillSwitchBody>(request);
    if (!body) co_return std::move(body.error());
    reason = std::move(body->reason);
  }
  KillSwitchChange changed = co_await arm_kill_switch(state, std::move(reason), now_ms());
  if (!changed.persisted) {
    log::warn(kKillSwitchLogTarget, "kill_switch persist failed (state still armed in memory): " +
                                        changed.persisted.error().message());
  }
  co_return change_answer(changed,
                          {{"ok", true},
                           {"armed", true},
                           {"cancelled_active", changed.cancelled_active},
                           {"model_requests_not_stopped", changed.model_requests_not_stopped}});
}

boost::asio::awaitable<http::Response> delete_kill_switch(const AppState& state, http::Request&,
                                                          const http::Captures&) {
  KillSwitchChange changed = co_await disarm_kill_switch(state);
  if (!changed.persisted) {
    log::warn(kKillSwitchLogTarget,
              "kill_switch persist failed: " + changed.persisted.error().message());
  }
  co_return change_answer(changed, {{"ok", true}, {"armed", false}});
}

}  // namespace korvend::daemon
