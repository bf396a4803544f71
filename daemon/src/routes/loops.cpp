/*
 * Exposes loop triggers and their run records over HTTP. The handlers are coroutines because the
 * router's signature asks for it, but none of them awaits anything: each calls into the loops
 * state directly and answers in one go. Changes to a trigger come back as a bool or an outcome
 * that is mapped to a status, and records are converted to JSON just before the answer is built.
 * Firing differs from the rest in taking the whole daemon state, not just the loops part.
 */
#include "daemon/src/routes/loops.hpp"

#include <string>
#include <vector>

#include "core/src/loops/triggers.hpp"
#include "daemon/src/loops/loop_manager.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// Shared by delete, pause, resume and fire, so an unknown trigger reads the same whichever route
// was called.
constexpr char kTriggerNotFound[] = "trigger not found";

// Keeps the order it is given. Starting from an explicit array makes an empty list `[]` rather
// than null.
nlohmann::json trigger_values(const std::vector<LoopTrigger>& triggers) {
  nlohmann::json items = nlohmann::json::array();
  for (const LoopTrigger& t : triggers) items.push_back(records::loop_trigger_to_value(t));
  return items;
}

// The counterpart of trigger_values for run records, with the same order and the same `[]` when
// there are no runs.
nlohmann::json run_values(const std::vector<LoopRunRecord>& runs) {
  nlohmann::json items = nlohmann::json::array();
  for (const LoopRunRecord& r : runs) items.push_back(records::loop_run_to_value(r));
  return items;
}

// False from the registry is reported as an unknown id, so a call passed in here must return false
// for that reason alone; any other failure would reach the client as a 404.
http::Response done_or_not_found(bool done) {
  if (!done) return json_failure(404, kTriggerNotFound);
  return json_ok({{"ok", true}});
}

}  // namespace

boost::asio::awaitable<http::Response> create_loop_trigger_route(const AppState& state,
                                                                 http::Request& request,
                                                                 const http::Captures&) {
  http::Extracted<loops::CreateLoopTriggerBody> body =
      http::typed_body<loops::CreateLoopTriggerBody>(request);
  if (!body) co_return std::move(body.error());
  // The current time is passed in rather than read inside create_trigger. A body that parses can
  // still be refused here, and that is a 400 carrying the registry's own message.
  auto created = create_trigger(*state.loops, *body, loops::unix_now_ms());
  if (!created) co_return json_failure(400, created.error().message());
  co_return json_ok({{"ok", true}, {"trigger", records::loop_trigger_to_value(*created)}});
}

boost::asio::awaitable<http::Response> list_loop_triggers_route(const AppState& state,
                                                                http::Request&,
                                                                const http::Captures&) {
  co_return json_ok({{"items", trigger_values(list_triggers(*state.loops))}, {"ok", true}});
}

boost::asio::awaitable<http::Response> delete_loop_trigger_route(const AppState& state,
                                                                 http::Request&,
                                                                 const http::Captures& captures) {
  co_return done_or_not_found(remove_trigger(*state.loops, captures.at("id")));
}

boost::asio::awaitable<http::Response> pause_loop_trigger_route(const AppState& state,
                                                                http::Request&,
                                                                const http::Captures& captures) {
  // Pausing and resuming are the same call with a different target status, so both share its
  // handling of an unknown id.
  co_return done_or_not_found(
      set_trigger_status(*state.loops, captures.at("id"), records::LoopTriggerStatus::kPaused));
}

boost::asio::awaitable<http::Response> resume_loop_trigger_route(const AppState& state,
                                                                 http::Request&,
                                                                 const http::Captures& captures) {
  co_return done_or_not_found(
      set_trigger_status(*state.loops, captures.at("id"), records::LoopTriggerStatus::kActive));
}

boost::asio::awaitable<http::Response> fire_loop_trigger_route(const AppState& state,
                                                               http::Request&,
                                                               const http::Captures& captures) {
  // Two outcomes are 409 and differ in their message: a trigger that is already running may be
  // fired again later, while one that is not active has to be resumed first.
  switch (fire_trigger(state, captures.at("id"))) {
    case FireOutcome::kFired:
      co_return json_ok({{"fired", true}, {"ok", true}});
    case FireOutcome::kNotFound:
      co_return json_failure(404, kTriggerNotFound);
    case FireOutcome::kAlreadyRunning:
      co_return json_failure(409, "trigger is already running");
    // Leaves the switch for the return below it, which also gives the coroutine an answer on the
    // path after the switch.
    case FireOutcome::kNotActive:
      break;
  }
  co_return json_failure(409, "trigger is not active");
}

boost::asio::awaitable<http::Response> list_loop_runs_route(const AppState& state, http::Request&,
                                                            const http::Captures&) {
  co_return json_ok({{"items", run_values(list_runs(*state.loops))}, {"ok", true}});
}

boost::asio::awaitable<http::Response> get_loop_run_route(const AppState& state, http::Request&,
                                                          const http::Captures& captures) {
  // The lookup yields an optional record, so the empty case has to be answered before the record
  // is dereferenced for conversion.
  std::optional<LoopRunRecord> run = find_run(*state.loops, captures.at("id"));
  if (!run) co_return json_failure(404, "run not found");
  co_return json_ok({{"ok", true}, {"run", records::loop_run_to_value(*run)}});
}

}  // namespace korvend::daemon
