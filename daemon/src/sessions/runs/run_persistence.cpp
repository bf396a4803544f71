#include "daemon/src/sessions/runs/run_persistence.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/crash_point.hpp"
#include "base/src/fs.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_access.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/runs/conversation_rows.hpp"
#include "daemon/src/sessions/runs/reflection.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/store/audit.hpp"
#include "daemon/src/store/checkpoints.hpp"
#include "daemon/src/store/goals.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

constexpr char kRunPersistenceLogTarget[] = "korvend_daemon::sessions::run_persistence";

}  // namespace

boost::asio::awaitable<Status> append_plan_transition(const AppState& state, std::string session_id,
                                                      std::string phase, std::string status,
                                                      std::string detail) {
  std::vector<records::PlanTransition> one{{.timestamp_ms = now_ms(),
                                            .session_id = std::move(session_id),
                                            .phase = std::move(phase),
                                            .status = std::move(status),
                                            .detail = std::move(detail)}};
  co_return co_await append_plan_transitions(state, std::move(one));
}

boost::asio::awaitable<Status> append_plan_transitions(
    const AppState& state, std::vector<records::PlanTransition> transitions) {
  if (transitions.empty()) co_return Status();
  // All the chain rows in one commit, on the calling thread when the store
  // is free; their journal lines follow the commit
  // (audit/chain_journals.hpp).
  std::vector<nlohmann::json> payloads;
  payloads.reserve(transitions.size());
  for (const records::PlanTransition& transition : transitions) {
    payloads.push_back(records::plan_transition_to_json(transition));
  }
  auto chain = [&payloads](store::OpenStore& open) -> Status {
    Result<std::vector<AuditChainEntry>> appended =
        append_audit_chain_batch(open, store::kPlanTransitionStream, payloads);
    if (!appended) return fail(appended.error());
    return {};
  };
  Status chained = co_await store::run_short_write(state.store, std::move(chain));
  if (!chained) {
    log::warn("korvend_daemon::audit", "audit chain append failed",
              {{"stream", store::kPlanTransitionStream}, {"error", chained.error().message()}});
    for (const records::PlanTransition& transition : transitions) {
      std::string line =
          fmt::format("korvend plan transition audit write failed for {}:{}: {}\n",
                      transition.session_id, transition.phase, chained.error().message());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    co_return fail(chat::run_record_incomplete(chat::kPlanTransitionRecord, chained.error()));
  }
  co_return Status();
}

boost::asio::awaitable<Status> upsert_session(const AppState& state, store::SessionUpsert upsert) {
  const store::Store& store = state.store;
  auto write = [&store, &upsert] { return store::upsert_session(store, upsert); };
  co_return co_await run_blocking(std::move(write));
}

boost::asio::awaitable<Status> set_session_status(const AppState& state, std::string session_id,
                                                  std::string status) {
  store::SessionUpsert upsert;
  upsert.id = std::move(session_id);
  upsert.status = std::move(status);
  upsert.now_ms = now_ms();
  co_return co_await upsert_session(state, std::move(upsert));
}

namespace {

// The pending action of a held call's event.
store::NewPendingAction pending_action_of(const std::string& session_id,
                                          const chat::event_kind::ToolPending& held,
                                          std::int64_t now) {
  return store::NewPendingAction{
      .id = uuid_v4(),
      .session_id = session_id,
      .tool_call_id = held.tool_call_id,
      .connector_id = held.connector_id,
      .tool_name = held.tool_name,
      .capability_json = json::compact(records::capability_snapshot_to_value(held.provenance)),
      .args_json = json::compact(held.args),
      .source = "chat",
      .created_at_ms = now};
}

// The window a store of the conversation's `rows` fills: after the stored
// messages the run did not load, and with as many unchanged rows as the
// rows it stored last (`stored`, empty before its first store) are still
// its first rows.
store::HistoryWindow window_of(const chat::Conversation& conversation,
                               const std::vector<store::MessageRow>& stored,
                               const std::vector<store::MessageRow>& rows) {
  auto [left, right] = std::mismatch(stored.begin(), stored.end(), rows.begin(), rows.end());
  return store::HistoryWindow{.older = conversation.stored_before,
                              .unchanged = static_cast<std::size_t>(left - stored.begin())};
}

// Whether message_row makes the same row of the two: what it reads of them
// is the same (blocks compared as their text is written: 1 and 1.0 differ).
bool same_message(const chat::SessionMessage& a, const chat::SessionMessage& b) {
  return a.role == b.role && a.summary == b.summary && a.ts_ms == b.ts_ms && a.text == b.text &&
         a.tool_call_id == b.tool_call_id && a.tool_name == b.tool_name && a.usage == b.usage &&
         json::written_alike(a.tool_use_blocks, b.tool_use_blocks) &&
         json::written_alike(a.thinking_blocks, b.thinking_blocks);
}

// A step's rows of the conversation and its window: the rows of its first
// messages that are still those the run's steps stored last are taken from
// `stored` (which they leave), the others made anew. A message's row
// depends on the message and its place alone, so the rows are those
// message_rows makes, without making the unchanged ones again.
std::vector<store::MessageRow> step_rows(const chat::Conversation& conversation,
                                         StoredMessages& stored, store::HistoryWindow& window) {
  const std::vector<chat::SessionMessage>& messages = conversation.messages;
  const std::size_t comparable =
      std::min({stored.messages.size(), stored.rows.size(), messages.size()});
  std::size_t kept = 0;
  while (kept < comparable && same_message(messages[kept], stored.messages[kept])) ++kept;
  std::vector<store::MessageRow> rows = std::move(stored.rows);
  stored.rows.clear();
  rows.resize(kept);
  rows.reserve(messages.size());
  for (std::size_t i = kept; i < messages.size(); ++i) {
    rows.push_back(message_row(messages[i], static_cast<std::int64_t>(i)));
  }
  window = store::HistoryWindow{.older = conversation.stored_before, .unchanged = kept};
  return rows;
}

// What a step stored (its rows made by step_rows, the first `kept` of them
// taken from `stored`): the conversation's messages from the first one that
// changed, after those still as stored.
void keep_stored_messages(StoredMessages& stored, const chat::Conversation& conversation,
                          std::size_t kept) {
  const std::vector<chat::SessionMessage>& messages = conversation.messages;
  stored.messages.resize(kept);
  stored.messages.insert(stored.messages.end(),
                         messages.begin() + static_cast<std::ptrdiff_t>(kept), messages.end());
}

store::GoalRow goal_row(const chat::SessionGoal& goal) {
  return store::GoalRow{.id = goal.id,
                        .parent_id = goal.parent_id,
                        .kind = std::string(json::enum_name(goal.kind)),
                        .summary = goal.summary,
                        .status = std::string(json::enum_name(goal.status)),
                        .metadata_json = std::nullopt,
                        .created_at_ms = goal.created_at_ms};
}

// The rows of the goals, and which of them differ from the rows the run
// stored last (`stored`): only those need writing.
struct StepGoals {
  std::vector<store::GoalRow> rows;
  std::vector<std::size_t> changed;
};

StepGoals step_goals_of(const std::vector<chat::SessionGoal>& goals,
                        const std::vector<store::GoalRow>& stored) {
  StepGoals step;
  step.rows.reserve(goals.size());
  for (const chat::SessionGoal& goal : goals) {
    store::GoalRow row = goal_row(goal);
    auto same = std::find_if(stored.begin(), stored.end(),
                             [&row](const store::GoalRow& kept) { return kept.id == row.id; });
    if (same == stored.end() || *same != row) step.changed.push_back(step.rows.size());
    step.rows.push_back(std::move(row));
  }
  return step;
}

// The goals that changed, on a held connection; the first failure ends the
// write.
Status write_step_goals(store::OpenStore& open, const std::string& session_id,
                        const StepGoals& goals, std::int64_t now) {
  for (std::size_t changed : goals.changed) {
    if (Status upserted = store::upsert_goal(open, session_id, goals.rows[changed], now);
        !upserted) {
      return upserted;
    }
  }
  return {};
}

// An evaluation scenario's session waits for no approval, so the calls its
// run held are stored answered, each in its place, with the run's end: its
// history never holds a call that nothing will answer.
void answer_held_calls(std::vector<store::MessageRow>& rows,
                       const std::vector<chat::ChatEvent>& events) {
  for (const chat::ChatEvent& event : events) {
    const auto* pending = std::get_if<chat::event_kind::ToolPending>(&event);
    if (pending == nullptr) continue;
    const bool answered = std::any_of(rows.begin(), rows.end(), [&](const store::MessageRow& row) {
      return row.role == "tool" && row.tool_call_id == pending->tool_call_id;
    });
    std::optional<std::size_t> at = store::tool_answer_position(rows, pending->tool_call_id);
    if (answered || !at) continue;
    rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(*at),
                store::synthetic_tool_answer(pending->tool_call_id, pending->tool_name,
                                             kHeldCallDroppedText));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].seq = static_cast<std::int64_t>(i);
}

// What a finished agentic run leaves, taken from its events and its
// conversation when it finishes.
struct RunResult {
  std::vector<store::NewPendingAction> held;
  std::vector<store::MessageRow> rows;
  store::HistoryWindow window;
  StepGoals goals;
  std::int64_t now = 0;
};

RunResult run_result_of(const std::string& session_id, const chat::Conversation& conversation,
                        const std::vector<chat::ChatEvent>& events,
                        std::vector<chat::SessionGoal> goals, const StoredMessages* stored) {
  RunResult result;
  result.now = now_ms();
  if (!is_eval_scenario_session(session_id)) {
    for (const chat::ChatEvent& event : events) {
      if (const auto* pending = std::get_if<chat::event_kind::ToolPending>(&event)) {
        result.held.push_back(pending_action_of(session_id, *pending, result.now));
      }
    }
  }
  result.rows = message_rows(conversation);
  if (is_eval_scenario_session(session_id)) answer_held_calls(result.rows, events);
  const std::vector<store::MessageRow> none;
  result.window = window_of(conversation, stored ? stored->rows : none, result.rows);
  result.goals = step_goals_of(goals, stored ? stored->goals : std::vector<store::GoalRow>{});
  return result;
}

// The held calls, the history and the goals, inside the caller's
// transaction: a held call is never stored without the conversation that
// asks for it, nor the other way round.
Status write_run_result(store::OpenStore& open, const std::string& session_id,
                        const RunResult& result) {
  for (const store::NewPendingAction& action : result.held) {
    if (Status inserted = store::insert_pending_action(open, action); !inserted) {
      return fail(chat::run_record_incomplete(chat::kHeldCallRecord, inserted.error()));
    }
  }
  if (Status written = store::store_session_messages(open, session_id, result.rows, result.window);
      !written) {
    return fail(chat::run_record_incomplete(chat::kConversationRecord, written.error()));
  }
  if (Status written = write_step_goals(open, session_id, result.goals, result.now); !written) {
    return fail(chat::run_record_incomplete(chat::kGoalsRecord, written.error()));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<Status> store_run_result(const AppState& state, std::string session_id,
                                                const chat::Conversation& conversation,
                                                const std::vector<chat::ChatEvent>& events,
                                                std::vector<chat::SessionGoal> goals,
                                                StoredMessages* stored, RunToolAudits* audits) {
  if (co_await is_session_deleted(state, session_id)) co_return Status();
  RunResult result = run_result_of(session_id, conversation, events, std::move(goals), stored);
  std::vector<records::ToolAuditRecord> taken;
  auto write = [&session_id, &result, &audits, &taken](store::OpenStore& open) -> Status {
    if (audits != nullptr) taken = audits->take();
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(chat::run_record_incomplete(chat::kConversationRecord, tx.error()));
    if (Status written = write_run_result(open, session_id, result); !written) return written;
    if (Status written = append_tool_audit_chain(open, taken); !written) {
      return fail(chat::run_record_incomplete(chat::kToolAuditRecord, written.error()));
    }
    if (Status committed = tx->commit(); !committed) {
      return fail(chat::run_record_incomplete(
          result.held.empty() ? chat::kConversationRecord : chat::kHeldCallRecord,
          committed.error()));
    }
    return {};
  };
  Status written = co_await store::run_short_write(state.store, std::move(write));
  if (!written) {
    log::warn(kRunPersistenceLogTarget, "run result not stored",
              {{"session_id", session_id}, {"error", written.error().message()}});
    if (stored) {
      stored->rows.clear();
      stored->messages.clear();
      stored->goals.clear();
    }
    // The calls ran: their records get their last try when the run closes.
    if (audits != nullptr) audits->give_back(std::move(taken));
    co_return written;
  }
  if (stored) {
    stored->rows = std::move(result.rows);
    stored->messages.clear();
    stored->goals = std::move(result.goals.rows);
  }
  co_return Status();
}

HeldRunResult held_run_result(std::string session_id, const chat::Conversation& conversation,
                              const std::vector<chat::ChatEvent>& events,
                              std::vector<chat::SessionGoal> goals, const StoredMessages* stored) {
  auto result = std::make_shared<const RunResult>(
      run_result_of(session_id, conversation, events, std::move(goals), stored));
  return [session_id = std::move(session_id), result](store::OpenStore& open,
                                                      chat::RunEnd& end) -> Status {
    // A session deleted meanwhile keeps nothing of the run.
    Result<bool> has_row = store::session_row_exists(open.conn, session_id);
    if (!has_row) return fail(chat::run_record_incomplete(chat::kHeldCallRecord, has_row.error()));
    if (!*has_row) return {};
    if (Status opened = open.conn.execute_batch("SAVEPOINT held_run_result"); !opened) {
      return fail(chat::run_record_incomplete(chat::kHeldCallRecord, opened.error()));
    }
    Status written = write_run_result(open, session_id, *result);
    if (written) return open.conn.execute_batch("RELEASE held_run_result");
    // A result the store refused is left out, and the run ends in that
    // error: its calls are not held. A store that cannot go back to the
    // savepoint (it rolled the whole transaction back) fails the commit.
    if (Status undone =
            open.conn.execute_batch("ROLLBACK TO held_run_result; RELEASE held_run_result");
        !undone) {
      return undone;
    }
    end.done = chat::DoneStatus::kError;
    end.errors.push_back(written.error().message());
    return {};
  };
}

boost::asio::awaitable<Status> store_run_step(const AppState& state, std::string session_id,
                                              std::optional<std::string> checkpoint,
                                              std::optional<std::vector<chat::SessionGoal>> goals,
                                              const chat::Conversation* conversation,
                                              StoredMessages& stored, RunToolAudits& audits,
                                              std::optional<StepPart> also) {
  std::optional<std::vector<store::MessageRow>> rows;
  store::HistoryWindow window;
  if (conversation && !co_await is_session_deleted(state, session_id)) {
    rows = step_rows(*conversation, stored, window);
  }
  std::optional<StepGoals> step_goals;
  if (goals) step_goals = step_goals_of(*goals, stored.goals);
  std::int64_t now = now_ms();
  // The audit records of the run's calls since its last step: their chain
  // rows written in the step's transaction, with the conversation that holds
  // their results (their journal lines follow the commit). A step that
  // stores no conversation leaves them for the next one that does (or for
  // the run's result).
  std::vector<records::ToolAuditRecord> taken;
  auto step = [&session_id, &checkpoint, &step_goals, &rows, &audits, &taken, &also, window,
               now](store::OpenStore& open) -> Status {
    if (rows) taken = audits.take();
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(chat::run_record_incomplete(chat::kRunStepRecord, tx.error()));
    if (step_goals) {
      if (Status written = write_step_goals(open, session_id, *step_goals, now); !written) {
        return fail(chat::run_record_incomplete(chat::kGoalsRecord, written.error()));
      }
    }
    if (rows) {
      if (Status written = store::store_session_messages(open, session_id, *rows, window);
          !written) {
        return fail(chat::run_record_incomplete(chat::kConversationRecord, written.error()));
      }
    }
    if (checkpoint) {
      if (Status written = store::insert_checkpoint(open, session_id, now, *checkpoint); !written) {
        return fail(chat::run_record_incomplete(chat::kRunStepRecord, written.error()));
      }
    }
    if (also) {
      if (Status written = also->write(open); !written) {
        return fail(chat::run_record_incomplete(also->what, written.error()));
      }
    }
    if (Status written = append_tool_audit_chain(open, taken); !written) {
      return fail(chat::run_record_incomplete(chat::kToolAuditRecord, written.error()));
    }
    if (Status committed = tx->commit(); !committed) {
      return fail(chat::run_record_incomplete(chat::kRunStepRecord, committed.error()));
    }
    return {};
  };
  Status written = co_await store::run_short_write(state.store, std::move(step));
  if (!written) {
    // A step that cannot commit fails the run: none of it is stored. The
    // calls ran, so their records get their last try when it closes.
    log::warn(kRunPersistenceLogTarget, "run step not stored",
              {{"session_id", session_id}, {"error", written.error().message()}});
    stored.rows.clear();
    stored.messages.clear();
    stored.goals.clear();
    audits.give_back(std::move(taken));
    co_return written;
  }
  if (rows) {
    stored.rows = std::move(*rows);
    keep_stored_messages(stored, *conversation, window.unchanged);
  }
  if (step_goals) stored.goals = std::move(step_goals->rows);
  crash_point("step.committed");
  co_return Status();
}

boost::asio::awaitable<Result<chat::Conversation>> load_conversation_history(
    const AppState& state, std::string session_id) {
  const store::Store& store = state.store;
  bool repair_refused = false;
  auto load = [&store, &session_id, &repair_refused]() -> Result<std::vector<store::MessageRow>> {
    return store::with_open_store(
        store,
        [&session_id,
         &repair_refused](store::OpenStore& open) -> Result<std::vector<store::MessageRow>> {
          Result<std::vector<store::MessageRow>> rows =
              store::query_session_messages(open.conn, session_id);
          if (!rows) return rows;
          Result<std::set<std::string>> awaiting = store::awaiting_call_ids(open.conn, session_id);
          if (!awaiting) return std::move(*rows);
          std::optional<std::vector<store::MessageRow>> placed =
              place_tool_answers(*rows, *awaiting);
          if (!placed) return rows;
          // The answered history is stored before a model sees it, so that the
          // session is mended for good. A repair the store refuses fails the
          // run: its steps would count the unstored answers among the rows
          // before their window and store some of the window's rows twice.
          Result<store::Transaction> tx = store::Transaction::begin(open.conn);
          Status stored = tx ? store::store_session_messages(open, session_id, *placed)
                             : Status(fail(tx.error()));
          if (stored) stored = tx->commit();
          if (!stored) {
            log::warn(kRunPersistenceLogTarget, "answered history not stored",
                      {{"session_id", session_id}, {"error", stored.error().message()}});
            repair_refused = true;
            return fail(Error(kRepairNotStored, std::move(stored.error())));
          }
          log::warn(kRunPersistenceLogTarget, "history held tool calls without their answer",
                    {{"session_id", session_id}});
          return std::move(*placed);
        });
  };
  Result<std::vector<store::MessageRow>> rows = co_await run_blocking(std::move(load));
  if (!rows && repair_refused) co_return fail(std::move(rows.error()));
  if (!rows) co_return fail(std::move(rows.error()).context(kHistoryUnreadable));
  co_return conversation_from_rows(std::move(session_id), std::move(*rows));
}

Status write_session_goals(const store::Store& store, const std::string& session_id,
                           const std::vector<chat::SessionGoal>& goals) {
  Status first;
  for (const chat::SessionGoal& goal : goals) {
    Status upserted = store::upsert_goal(store, session_id, goal_row(goal), now_ms());
    if (!upserted) {
      log::warn(kRunPersistenceLogTarget, "upsert_goal failed",
                {{"session_id", session_id},
                 {"goal_id", goal.id},
                 {"error", upserted.error().message()}});
      if (first) first = upserted;
    }
  }
  return first;
}

}  // namespace korvend::daemon
