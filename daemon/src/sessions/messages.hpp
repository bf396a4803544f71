// Posting a user message to a session: the checks that decide whether it
// may start a run, the session row it leaves, and the launch of the run.
//
// post_session_message may be called from any runtime thread; it takes the
// session registries one at a time and never holds one across a store call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/src/json_record.hpp"
#include "core/src/records/workspace_snapshot.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/turn_request.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The request body: an object (unknown keys skipped) or an array of the
// three values in this order.
struct MessageBody {
  std::string message;
  std::optional<records::WorkspaceSnapshot> workspace_snapshot;
  // true grants, false revokes the session's allow-all approval; absent or
  // null leaves it alone.
  std::optional<bool> allow_mutating_tools;
};
constexpr auto json_record(json::Tag<MessageBody>) {
  using B = MessageBody;
  return json::record<B>("MessageBody", json::required("message", &B::message),
                         json::defaulted("workspace_snapshot", &B::workspace_snapshot),
                         json::defaulted("allow_mutating_tools", &B::allow_mutating_tools));
}

// A run was started; `last_seq` is the session's highest stored event
// number before it (0 when unknown).
struct MessageAccepted {
  std::string run_id;
  std::int64_t last_seq = 0;
};

// The session was deleted since start-up; nothing happened.
struct SessionDeleted {};

using PostMessageOutcome = std::variant<MessageAccepted, SessionDeleted, SessionBusy>;

// Refuses a deleted or busy session; otherwise takes the run slot, records
// the session as seen, applies `allow_mutating_tools`, gives the session its
// goal from this message when it has none, marks it "open" (creating the
// row), appends the message to the session's stored messages, reads the
// last event number and launches the run. Store failures never refuse the
// message.
boost::asio::awaitable<PostMessageOutcome> post_session_message(const AppState& state,
                                                                std::string session_id,
                                                                MessageBody body);

// Launches the chat turn of the reservation's run as a detached task on the
// current runtime and returns at once.
void run_session_task(AppState state, std::string session_id, PostedMessage message,
                      std::optional<records::WorkspaceSnapshot> snapshot,
                      SessionRunReservation reservation);

}  // namespace korvend::daemon
