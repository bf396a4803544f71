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
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/turn_request.hpp"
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

// The session row or the message could not be stored: neither was, the run
// slot is free again and no run started. `error` names the store's reason.
struct MessageNotStored {
  std::string error;
};

using PostMessageOutcome =
    std::variant<MessageAccepted, SessionDeleted, SessionBusy, MessageNotStored>;

// Refuses a deleted or busy session; otherwise takes the run slot and, in
// one transaction, marks the session "open" (creating the row), gives it
// its goal from this message when it has none, ends the wait of the calls
// the session holds for approval (each rejected, audited and answered
// kPendingSupersededText in the history, before the message: the new run's
// model never sees a call without its answer) and appends the message to
// its stored messages. Only once all are stored does it record the session
// as seen, apply `allow_mutating_tools`, read the last event number and
// launch the run: an accepted message is always a stored one. A failed read
// of the stored goal derives the goal from the message; a failed read of
// the last event number gives 0.
boost::asio::awaitable<PostMessageOutcome> post_session_message(const AppState& state,
                                                                std::string session_id,
                                                                MessageBody body);

// Launches the chat turn of the reservation's run as a detached task on the
// current runtime and returns at once.
void run_session_task(AppState state, std::string session_id, PostedMessage message,
                      std::optional<records::WorkspaceSnapshot> snapshot,
                      SessionRunReservation reservation);

}  // namespace korvend::daemon
