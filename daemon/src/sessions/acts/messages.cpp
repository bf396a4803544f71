#include "daemon/src/sessions/acts/messages.hpp"

#include <fmt/format.h>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/run_record.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/acts/approvals.hpp"
#include "daemon/src/sessions/acts/goal_text.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/sessions/runs/chat_turn.hpp"
#include "daemon/src/sessions/runs/conversation_rows.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/approval_grants.hpp"

namespace korvend::daemon {

namespace {

constexpr char kMessagesLogTarget[] = "korvend_daemon::sessions::messages";

void apply_allow_all(const AppState& state, const std::string& session_id, bool allow) {
  state.grants->set_allow_all(session_id, allow);
}

// The goal this message gives the session: none when the session has a
// stored goal (even an empty one); from the message when it has none, has
// no row, or the store cannot tell.
std::optional<std::string> goal_for_message(const store::Store& store,
                                            const std::string& session_id,
                                            const std::string& message) {
  Result<std::optional<std::string>> stored = store::read_session_goal(store, session_id);
  if (stored && *stored) return std::nullopt;
  return session_goal_from_message(message);
}

// Ends the wait of the session's held calls, inside the message's commit:
// each is rejected, answered kPendingSupersededText in the history before
// the message, and audited, so that the message's run sends no model a call
// without its answer and no earlier run's call stays approvable.
Status supersede_held_calls(store::OpenStore& open, const std::string& session_id,
                            std::vector<store::PendingAction>& superseded) {
  superseded.clear();
  Result<std::vector<store::PendingAction>> rejected = store::reject_and_answer_session_pending(
      open.conn, session_id, now_ms(), store::kPendingSupersededText);
  if (!rejected) return fail(std::move(rejected.error()));
  for (const store::PendingAction& action : *rejected) {
    Status audited =
        audit_transition(open, reasoned_transition(action, "rejected", "superseded_by_message"));
    if (!audited) return audited;
  }
  superseded = std::move(*rejected);
  return {};
}

// The `tool_result` event of each call the message superseded, stored in
// the message's commit: a window that showed the call's `tool_pending`
// learns that it will not run, before the message's run tells anything.
std::vector<nlohmann::json> superseded_events(const std::string& session_id,
                                              const std::vector<store::PendingAction>& calls) {
  std::vector<nlohmann::json> events;
  for (const store::PendingAction& action : calls) {
    chat::ChatEvent answered = chat::new_tool_result_event(
        {action.tool_call_id, action.connector_id, action.tool_name},
        nlohmann::json{{"error", store::kPendingSupersededText}, {"status", "error"}},
        records::ToolResultStatus::kError);
    events.push_back(session_event_value(session_id, std::move(answered)));
  }
  return events;
}

// The number of the session's last stored event, on the connection of the
// message's commit.
Result<std::int64_t> stored_event_seq(store::Connection& conn, const std::string& session_id) {
  Result<store::Statement> stmt =
      conn.prepare("SELECT COALESCE(MAX(seq), 0) FROM session_events WHERE session_id = ?1");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(session_id); !bound) return fail(bound.error());
  Result<std::optional<std::int64_t>> seq =
      store::next_row(*stmt, [](const store::Statement& row) { return row.column_integer(0); });
  if (!seq) return fail(seq.error());
  return seq->value_or(0);
}

}  // namespace

boost::asio::awaitable<PostMessageOutcome> post_session_message(const AppState& state,
                                                                std::string session_id,
                                                                MessageBody body) {
  const store::Store& store = state.store;
  // The acceptance is one commit: the session row, the message (kept before
  // it is acknowledged, so a crash during the run does not lose it), and
  // the held calls it supersedes, rejected, answered and audited, with their
  // `tool_result` events, which are sent once it is stored.
  struct Recorded {
    Status stored;
    std::int64_t last_seq = 0;
  };
  auto record = [&]() -> boost::asio::awaitable<Recorded> {
    store::SessionUpsert upsert;
    upsert.id = session_id;
    upsert.status = "open";
    auto goal = [&store, &session_id, &body] {
      return goal_for_message(store, session_id, body.message);
    };
    upsert.goal = co_await run_blocking(std::move(goal));
    upsert.now_ms = now_ms();
    chat::Conversation posted{session_id, {chat::make_user_message(body.message)}};
    const store::MessageRow row = message_rows(posted).front();
    Recorded recorded;
    std::vector<store::PendingAction> superseded;
    auto supersede = [&session_id, &superseded](store::OpenStore& open) {
      return supersede_held_calls(open, session_id, superseded);
    };
    store::ClosingDecision decide =
        [&](store::OpenStore& open) -> Result<std::vector<nlohmann::json>> {
      // Followers that read from here on get the superseded calls' answers.
      Result<std::int64_t> seq = stored_event_seq(open.conn, session_id);
      if (!seq) return fail(std::move(seq.error()));
      recorded.last_seq = *seq;
      if (Status written = store::write_posted_message(open, upsert, row, supersede); !written) {
        return fail(std::move(written.error()));
      }
      return superseded_events(session_id, superseded);
    };
    recorded.stored =
        co_await publish_committed_session_events(state, session_id, std::move(decide));
    co_return recorded;
  };
  // One step of the session's queue: the tombstone, the current run and the
  // held calls are read where the message is committed and its run takes
  // the slot.
  PostMessageOutcome out = SessionDeleted{};
  std::optional<SessionRunReservation> started;
  auto step = [&]() -> boost::asio::awaitable<void> {
    if (co_await is_session_deleted(state, session_id)) co_return;
    std::variant<SessionRunReservation, SessionBusy> reserved =
        co_await reserve_session_run(state, session_id);
    if (auto* busy = std::get_if<SessionBusy>(&reserved)) {
      out = std::move(*busy);
      co_return;
    }
    SessionRunReservation reservation = std::get<SessionRunReservation>(std::move(reserved));
    Recorded recorded = co_await record();
    if (!recorded.stored) {
      const std::string& reason = recorded.stored.error().message();
      log::warn(kMessagesLogTarget, "posted message not stored",
                {{"session_id", session_id}, {"error", reason}});
      co_await reservation.release();
      out = MessageNotStored{"the message could not be stored: " + reason};
      co_return;
    }
    crash_point("message.accepted");
    // What lives outside the store comes after the commit, in the same
    // step: a delete queued behind it then forgets the session and its
    // grant.
    co_await state.sessions->note_known(session_id);
    if (body.allow_mutating_tools) apply_allow_all(state, session_id, *body.allow_mutating_tools);
    MessageAccepted accepted;
    accepted.last_seq = recorded.last_seq;
    accepted.run_id = reservation.run_id();
    out = std::move(accepted);
    started.emplace(std::move(reservation));
  };
  co_await in_session_step(state, session_id, std::move(step));
  if (!started) co_return out;
  run_session_task(state, std::move(session_id), PostedMessage{std::move(body.message)},
                   std::move(body.workspace_snapshot), std::move(*started));
  co_return out;
}

void run_session_task(AppState state, std::string session_id, PostedMessage message,
                      std::optional<records::WorkspaceSnapshot> snapshot,
                      SessionRunReservation reservation) {
  spawn(run_chat_turn(std::move(state), std::move(session_id), std::move(message),
                      std::move(snapshot), std::move(reservation)),
        "chat turn");
}

}  // namespace korvend::daemon
