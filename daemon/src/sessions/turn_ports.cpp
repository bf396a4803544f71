#include "daemon/src/sessions/turn_ports.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/records/journal.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/chat_turn.hpp"
#include "daemon/src/sessions/full_result.hpp"
#include "daemon/src/sessions/reflection.hpp"
#include "daemon/src/sessions/run_close.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/run_start.hpp"
#include "daemon/src/sessions/session_doors.hpp"
#include "daemon/src/sessions/text_answer.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

constexpr char kTurnPortsLogTarget[] = "korvend_daemon::sessions::run";

}  // namespace

void RunFailureNote::note(const chat::ChatEvent& event) {
  const auto* error = std::get_if<chat::event_kind::ErrorMessage>(&event);
  if (error == nullptr) return;
  std::lock_guard lock(mutex_);
  if (first_.empty()) first_ = error->content;
}

std::string RunFailureNote::first() const {
  std::lock_guard lock(mutex_);
  return first_;
}

std::uint64_t CallsOut::started(const tools::ToolCallRequest& request) {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = next_++;
  out_.emplace_back(number, request);
  return number;
}

void CallsOut::returned(std::uint64_t number) {
  const bool stopped = stopped_ && stopped_();
  std::lock_guard lock(mutex_);
  for (const auto& [started, request] : out_) {
    if (started == number) came_back_ids_.insert(request.tool_call_id);
  }
  // What a call cut short comes back with says nothing of what it did.
  if (stopped) {
    came_back_.insert(number);
    return;
  }
  auto back = std::find_if(out_.begin(), out_.end(),
                           [number](const auto& call) { return call.first == number; });
  if (back == out_.end()) return;
  returned_.push_back(back->second.tool_call_id);
  out_.erase(back);
}

std::vector<std::string> CallsOut::take_returned() {
  std::lock_guard lock(mutex_);
  return std::exchange(returned_, {});
}

std::vector<tools::ToolCallRequest> CallsOut::out() const {
  std::lock_guard lock(mutex_);
  std::vector<tools::ToolCallRequest> calls;
  std::set<std::string> ids;
  for (const auto& [number, request] : out_) {
    // A retried call is one call.
    if (ids.insert(request.tool_call_id).second) calls.push_back(request);
  }
  return calls;
}

std::vector<tools::ToolCallRequest> CallsOut::unreturned() const {
  std::lock_guard lock(mutex_);
  std::vector<tools::ToolCallRequest> calls;
  for (const auto& [number, request] : out_) {
    if (!came_back_.contains(number)) calls.push_back(request);
  }
  return calls;
}

bool CallsOut::came_back(const std::string& tool_call_id) const {
  std::lock_guard lock(mutex_);
  return came_back_ids_.contains(tool_call_id);
}

boost::asio::awaitable<Status> note_call_handed_off(const AppState& state,
                                                    const tools::ToolCallRequest& request,
                                                    std::string_view source) {
  store::CallOut out{request.session_id,
                     request.tool_call_id,
                     request.connector_id,
                     request.tool_name,
                     request.args,
                     std::string(source),
                     now_ms()};
  // One short commit on this thread when the connection is free: a hand-off
  // to another thread and back costs more than the insert.
  auto note = [&out](store::OpenStore& open) { return store::note_call_out(open, out); };
  Status noted = co_await store::run_short_write(state.store, std::move(note));
  if (!noted) co_return fail(chat::run_record_incomplete(chat::kCallOutRecord, noted.error()));
  co_return Status();
}

boost::asio::awaitable<void> drop_call_notes(const AppState& state, std::string session_id,
                                             std::vector<std::string> tool_call_ids) {
  if (tool_call_ids.empty()) co_return;
  auto drop = [&session_id, &tool_call_ids](store::OpenStore& open) -> Status {
    Result<store::Transaction> tx = store::Transaction::begin(open.conn);
    if (!tx) return fail(tx.error());
    if (Status dropped = store::drop_calls_out(open.conn, session_id, tool_call_ids); !dropped) {
      return dropped;
    }
    return tx->commit();
  };
  Status dropped = co_await store::run_short_write(state.store, std::move(drop));
  // Left marked, the calls are settled at the next start from the audit
  // records the journal holds for them: no call gets a second one.
  if (!dropped) {
    log::warn(kTurnPortsLogTarget, "calls out not cleared",
              {{"session_id", session_id}, {"error", dropped.error().message()}});
  }
}

boost::asio::awaitable<Result<tools::ToolCallResult>> TrackedToolInvoker::invoke(
    tools::ToolCallRequest request) const {
  if (request.decision == records::PermissionDecision::kAllow) {
    // Not made: a call that ran unrecorded could be lost to a crash, nor one
    // of a run another act ended.
    auto note = [this, &request]() -> boost::asio::awaitable<Status> {
      co_return co_await note_call_handed_off(state_, request, inner_.source());
    };
    Status noted =
        co_await run_write(state_, request.session_id, forwarding_.get(), std::move(note));
    if (!noted) co_return fail(std::move(noted.error()));
  }
  // Taken off the list only when the call comes back: a run dropped while
  // it waits leaves it there for its close.
  const std::uint64_t number = calls_->started(request);
  Result<tools::ToolCallResult> result = co_await inner_.invoke(std::move(request));
  calls_->returned(number);
  co_return result;
}

std::function<Status(store::OpenStore&, chat::RunEnd&)> answer_calls_out(
    std::vector<tools::ToolCallRequest> calls, std::string session_id, std::string cause,
    bool deleted, std::set<std::string> never_ran, std::map<std::string, std::string> answers) {
  return [calls = std::move(calls), session_id = std::move(session_id), cause = std::move(cause),
          deleted, never_ran = std::move(never_ran),
          answers = std::move(answers)](store::OpenStore& open, chat::RunEnd&) -> Status {
    if (calls.empty() || deleted) return {};
    Result<std::vector<store::MessageRow>> rows =
        store::query_session_messages(open.conn, session_id);
    if (!rows) return fail(std::move(rows.error()));
    // The calls the history already asks for (an approved call being
    // resumed): only their answer may be missing. Read once: the rows
    // written below go after them.
    std::set<std::string> asked;
    std::set<std::string> answered;
    for (const store::MessageRow& row : *rows) {
      if (row.role == "tool" && row.tool_call_id) answered.insert(*row.tool_call_id);
      if (row.role != "assistant" || !row.tool_use_blocks_json) continue;
      nlohmann::json blocks = nlohmann::json::parse(*row.tool_use_blocks_json, nullptr, false);
      if (!blocks.is_array()) continue;
      for (const nlohmann::json& block : blocks) {
        if (block.is_object() && block.contains("id") && block["id"].is_string()) {
          asked.insert(block["id"].get<std::string>());
        }
      }
    }
    nlohmann::json blocks = nlohmann::json::array();
    for (const tools::ToolCallRequest& call : calls) {
      if (asked.contains(call.tool_call_id)) continue;
      blocks.push_back({{"type", "tool_use"},
                        {"id", call.tool_call_id},
                        {"name", call.tool_name},
                        {"input", call.args}});
    }
    const std::int64_t now = now_ms();
    auto seq = static_cast<std::int64_t>(rows->size());
    if (!blocks.empty()) {
      store::MessageRow request;
      request.role = "assistant";
      request.content_json = "";
      request.ts_ms = now;
      request.tool_use_blocks_json = json::compact(blocks);
      if (Status inserted = store::insert_message_at(open.conn, session_id, seq++, request);
          !inserted) {
        return inserted;
      }
    }
    const std::string text = cause + ": " + store::kMayHaveRunText;
    const std::string withdrawn = std::string(kHostCallWithdrawn) + ": " + cause;
    for (const tools::ToolCallRequest& call : calls) {
      if (!answered.insert(call.tool_call_id).second) continue;
      auto own = answers.find(call.tool_call_id);
      store::MessageRow answer =
          store::synthetic_tool_answer(call.tool_call_id, call.tool_name,
                                       own != answers.end()                    ? own->second
                                       : never_ran.contains(call.tool_call_id) ? withdrawn
                                                                               : text);
      if (Status inserted = store::insert_message_at(open.conn, session_id, seq++, answer);
          !inserted) {
        return inserted;
      }
    }
    return {};
  };
}

std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> with_held_result(
    HeldRunResult result, std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> also) {
  if (!result) return also;
  return [result = std::move(result), also = std::move(also)](store::OpenStore& open,
                                                              chat::RunEnd& end) -> Result<bool> {
    if (Status written = result(open, end); !written) return fail(std::move(written.error()));
    if (also) return also(open, end);
    return true;
  };
}

std::function<Result<bool>(store::OpenStore&, chat::RunEnd&)> always_goes_on(
    std::function<Status(store::OpenStore&, chat::RunEnd&)> write) {
  return [write = std::move(write)](store::OpenStore& open, chat::RunEnd& end) -> Result<bool> {
    if (Status written = write(open, end); !written) return fail(std::move(written.error()));
    return true;
  };
}

boost::asio::awaitable<SettledCallsOut> settle_calls_out(
    const AppState& state, const std::string& session_id,
    std::vector<tools::ToolCallRequest> unreturned, std::string why,
    std::function<std::string(const std::string& tool_call_id)> answer,
    std::vector<RecordToSettle> own) {
  // When each call left, as its note says: a line journaled for it since
  // (by an act whose commit failed) is its record.
  std::map<std::string, std::int64_t> left;
  if (!unreturned.empty()) {
    auto read = [&state, &session_id] {
      return store::with_connection(state.store, [&session_id](store::Connection& conn) {
        return store::list_session_calls_out(conn, session_id);
      });
    };
    Result<std::vector<store::CallOut>> noted = co_await run_blocking(std::move(read));
    if (noted) {
      for (const store::CallOut& call : *noted) left[call.tool_call_id] = call.started_at_ms;
    }
  }
  std::vector<CallToSettle> calls;
  const std::int64_t now = now_ms();
  for (tools::ToolCallRequest& call : unreturned) {
    auto noted = left.find(call.tool_call_id);
    const std::int64_t at = noted != left.end() ? noted->second : now;
    calls.push_back({std::move(call), at});
  }
  co_return co_await settle_calls(state, session_id, std::move(calls), std::move(why),
                                  std::move(answer), std::move(own));
}

Result<std::vector<records::ToolAuditRecord>> journal_records_since(
    const std::filesystem::path& journal, std::int64_t since_ms) {
  // A record is journaled with its run's next step, some time after it was
  // made: the read goes back an hour further than the oldest call.
  const std::int64_t back_to = since_ms - kJournalLagMs;
  for (std::size_t count = 256;; count *= 4) {
    Result<std::vector<records::ToolAuditRecord>> tail =
        records::read_journal_tail<records::ToolAuditRecord>(journal, count);
    if (!tail) return tail;
    if (tail->size() < count || tail->front().timestamp_ms < back_to) {
      std::erase_if(*tail, [since_ms](const records::ToolAuditRecord& record) {
        return record.timestamp_ms < since_ms;
      });
      return tail;
    }
  }
}

namespace {

// Whether the chain holds the record's row.
Result<bool> is_chained(store::Connection& conn, const records::ToolAuditRecord& record) {
  Result<store::Statement> stmt = conn.prepare(
      "SELECT 1 FROM audit WHERE stream = 'tool_call' AND ts_ms >= ?1 AND payload_json = ?2");
  if (!stmt) return fail(stmt.error());
  if (Status bound = stmt->bind_all(record.timestamp_ms,
                                    json::compact(records::tool_audit_record_to_json(record)));
      !bound) {
    return fail(bound.error());
  }
  return stmt->step();
}

}  // namespace

Result<SettledCalls> settle_noted_calls(store::OpenStore& open, const AppState& state,
                                        const std::string& session_id,
                                        const std::vector<store::CallOut>& calls,
                                        std::vector<records::ToolAuditRecord>& journal,
                                        std::string_view cause,
                                        const std::set<std::string>& answered_elsewhere) {
  Result<bool> has_row = store::session_row_exists(open.conn, session_id);
  if (!has_row) return fail(std::move(has_row.error()));
  const std::string may_have_run = fmt::format("{}: {}", cause, store::kMayHaveRunText);
  SettledCalls settled;
  std::vector<tools::ToolCallRequest> to_answer;
  std::map<std::string, std::string> answers;
  std::vector<nlohmann::json> to_chain;
  RunToolAudits fresh(state);
  for (const store::CallOut& call : calls) {
    tools::ToolCallRequest request = call_request(call);
    std::string audited_name = request.tool_name;
    strip_connector_prefix(audited_name, request.connector_id);
    const std::string args_digest = json_digest(request.args);
    // The record the call's run journaled before the crash or the drop cut
    // its step short: the call keeps that one line and that outcome.
    auto journaled = std::find_if(journal.begin(), journal.end(), [&](const auto& record) {
      return record.session_id == call.session_id && record.connector_id == call.connector_id &&
             record.tool_name == audited_name && record.source == call.source &&
             record.args_digest == args_digest && record.timestamp_ms >= call.started_at_ms;
    });
    if (journaled != journal.end()) {
      Result<bool> chained = is_chained(open.conn, *journaled);
      if (!chained) return fail(std::move(chained.error()));
      if (!*chained) to_chain.push_back(records::tool_audit_record_to_json(*journaled));
      answers[call.tool_call_id] =
          fmt::format("{}: {}", cause, fmt::format(kNotStoredText, journaled->result_status));
      journal.erase(journaled);
      ++settled.from_journal;
    } else {
      tools::ToolCallRequest audited = request;
      audited.tool_name = audited_name;
      fresh.add(build_answered_call_record(audited, call.source, records::ToolResultStatus::kError,
                                           may_have_run));
      ++settled.may_have_run;
    }
    if (!answered_elsewhere.contains(call.tool_call_id)) to_answer.push_back(std::move(request));
  }
  // The new lines first: a crash before the commit leaves the calls marked,
  // and the next start finds these lines and writes no others.
  JournaledAudits written = fresh.take_and_journal();
  if (!written.journaled) return fail(std::move(written.journaled.error()));
  std::move(written.payloads.begin(), written.payloads.end(), std::back_inserter(to_chain));
  if (Status chained = append_tool_audit_chain(open, to_chain); !chained) {
    return fail(std::move(chained.error()));
  }
  chat::RunEnd unused;
  auto answer = answer_calls_out(std::move(to_answer), session_id, std::string(cause), !*has_row,
                                 {}, std::move(answers));
  if (Status stored = answer(open, unused); !stored) return fail(std::move(stored.error()));
  // Only these calls' notes: another run under the same session id may
  // have calls of its own out.
  std::vector<std::string> ids;
  ids.reserve(calls.size());
  for (const store::CallOut& call : calls) ids.push_back(call.tool_call_id);
  if (Status dropped = store::drop_calls_out(open.conn, session_id, ids); !dropped) {
    return fail(std::move(dropped.error()));
  }
  return settled;
}

DaemonTurnPorts::DaemonTurnPorts(AppState state, std::string session_id,
                                 std::shared_ptr<RunEventsForwarding> forwarding,
                                 SessionRunReservation* reservation)
    : state_(std::move(state)),
      session_id_(std::move(session_id)),
      forwarding_(forwarding ? std::move(forwarding) : std::make_shared<RunEventsForwarding>()),
      reservation_(reservation),
      // The calls' audit records wait in the run's queue for its next step,
      // whose transaction takes them.
      audits_(std::make_shared<RunToolAudits>(state_)),
      invoker_(state_, DaemonToolInvoker(state_, kSourceChat, audits_), calls_out_, forwarding_),
      full_results_(full_result_writer(state_.config->data_dir / kToolResultsDir)) {
  if (reservation_ != nullptr) {
    calls_out_->stop_when(
        [reservation = reservation_] { return reservation->cancel().is_complete(); });
    // The run's writes are steps of its session's queue, under its id.
    if (!forwarding_->run_id) forwarding_->run_id = reservation_->run_id();
  }
  // Once another act ended the run, that act audited the calls the run had
  // out (every allowed call is noted before it leaves): the run's own
  // records of them are dropped, so each call keeps one.
  audits_->drop_allowed_when(
      [forwarding = forwarding_] { return forwarding->ended.load(std::memory_order_acquire); });
}

boost::asio::awaitable<std::optional<std::string>> DaemonTurnPorts::kill_switch_armed() {
  co_return co_await kill_switch_engaged(state_);
}

boost::asio::awaitable<bool> DaemonTurnPorts::until_cancelled(boost::asio::awaitable<void> task) {
  if (reservation_ != nullptr) {
    co_return co_await reservation_->cancel().until_received(std::move(task));
  }
  co_await std::move(task);
  co_return true;
}

bool DaemonTurnPorts::stop_requested() {
  return reservation_ != nullptr && reservation_->cancel().is_complete();
}

chat::AgenticRunOptions DaemonTurnPorts::run_options(const chat::TurnSettings& settings) {
  return chat::agentic_run_options(shared_from_this(), settings);
}

boost::asio::awaitable<Status> DaemonTurnPorts::publish_event(chat::ChatEvent event) {
  failure_->note(event);
  nlohmann::json value = session_event_value(session_id_, std::move(event));
  auto publish = [this, &value]() -> boost::asio::awaitable<Status> {
    Result<nlohmann::json> sent =
        co_await publish_session_event(state_, session_id_, std::move(value));
    if (!sent) co_return fail(std::move(sent.error()));
    co_return Status();
  };
  Status sent = co_await run_write(state_, session_id_, forwarding_.get(), std::move(publish));
  if (!sent) co_return fail(chat::run_record_incomplete(chat::kEventRecord, sent.error()));
  co_return Status();
}

chat::ChatEventSink DaemonTurnPorts::open_run_events() {
  chat::ChatEventSink sink = open_session_run_events(state_, session_id_, forwarding_);
  return [sink = std::move(sink), failure = failure_](const chat::ChatEvent& event) {
    failure->note(event);
    sink(event);
  };
}

boost::asio::awaitable<void> DaemonTurnPorts::finish_run(chat::RunEnd end) {
  if (end.done == chat::DoneStatus::kError) {
    std::optional<std::string> run_id;
    if (reservation_ != nullptr) run_id = reservation_->run_id();
    // The run's first error: one its events told, else the one it closes
    // with.
    std::string cause = failure_->first();
    if (cause.empty() && !end.errors.empty()) cause = end.errors.front();
    if (report_failure_) {
      report_failure_(cause);
    } else {
      log::warn(kTurnPortsLogTarget, "session run failed",
                {{"session_id", session_id_},
                 {"run_id", run_id ? log::Value(*run_id) : log::Value(nullptr)},
                 {"cause", cause}});
    }
  }
  SessionClosing closing;
  const std::string cause = end.errors.empty() ? chat::kTurnAborted : end.errors.front();
  // In the closing's step, once the run is known to be current: the calls
  // the run handed off that did not come back are withdrawn from the client
  // hosts' queues and audited once each, as their answers say, and kept in
  // its history answered as calls that may have run.
  closing.prepare = [this, cause](SessionClosing& closing) -> boost::asio::awaitable<void> {
    std::set<std::string> never_ran;
    if (std::vector<tools::ToolCallRequest> unreturned = calls_out_->unreturned();
        !unreturned.empty() || stop_requested()) {
      const std::string may_have_run = cause + ": " + store::kMayHaveRunText;
      MayHaveRunAnswer answer = [&may_have_run](const std::string&) { return may_have_run; };
      closing.settlement = co_await settle_calls_out(state_, session_id_, std::move(unreturned),
                                                     cause, std::move(answer));
      never_ran = closing.settlement->never_ran;
    }
    if (std::vector<tools::ToolCallRequest> out = calls_out_->out(); !out.empty()) {
      const bool deleted = co_await is_session_deleted(state_, session_id_);
      closing.also = always_goes_on(
          answer_calls_out(std::move(out), session_id_, cause, deleted, std::move(never_ran)));
    }
    closing.also = with_held_result(forwarding_->take_held_result(), std::move(closing.also));
  };
  closing.end = std::move(end);
  closing.reservation = reservation_;
  closing.held_events = forwarding_->take_held_back();
  closing.ended = &forwarding_->ended;
  Status closed = co_await close_session_run(state_, session_id_, std::move(closing));
  warn_if_write_failed(closed, "closing the run", session_id_);
  closed_ = std::move(closed);
}

boost::asio::awaitable<Status> DaemonTurnPorts::run_events_published() {
  co_return co_await events_forwarded(*forwarding_);
}

boost::asio::awaitable<Result<chat::Conversation>> DaemonTurnPorts::load_history() {
  co_return co_await load_conversation_history(state_, session_id_);
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_checkpoint(
    std::string session_id, std::string checkpoint,
    std::optional<std::vector<chat::SessionGoal>> goals, const chat::Conversation* conversation) {
  // An event the store refused ends the run at its next step, as a step
  // that cannot be stored does.
  if (Status published = forwarding_->failure(); !published) co_return published;
  auto step = [&]() -> boost::asio::awaitable<Status> {
    co_return co_await store_run_step(state_, std::move(session_id), std::move(checkpoint),
                                      std::move(goals), conversation, stored_messages_, *audits_);
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(step));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_run_result(
    const chat::Conversation& conversation, const std::vector<chat::ChatEvent>& events,
    std::vector<chat::SessionGoal> goals) {
  // A run that holds calls stores them in its close, in one commit with
  // its conversation, its status "pending", their `tool_pending` events and
  // its `done`: nothing of it is stored before, so no crash and no act can
  // come between its held calls and its end, and nothing it does after
  // needs its session's turn.
  const bool holds_calls =
      forwarding_->run_id && !is_eval_scenario_session(session_id_) &&
      std::any_of(events.begin(), events.end(), [](const chat::ChatEvent& event) {
        return std::holds_alternative<chat::event_kind::ToolPending>(event);
      });
  if (holds_calls) {
    forwarding_->hold_result(
        held_run_result(session_id_, conversation, events, std::move(goals), &stored_messages_));
    co_return Status();
  }
  auto write = [&]() -> boost::asio::awaitable<Status> {
    co_return co_await daemon::store_run_result(state_, session_id_, conversation, events,
                                                std::move(goals), &stored_messages_, audits_.get());
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(write));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_conversation_step(
    const chat::Conversation& conversation, std::optional<StepPart> also) {
  auto step = [&]() -> boost::asio::awaitable<Status> {
    co_return co_await store_run_step(state_, session_id_, std::nullopt, std::nullopt,
                                      &conversation, stored_messages_, *audits_, std::move(also));
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(step));
}

boost::asio::awaitable<Status> DaemonTurnPorts::store_call_records() {
  auto write = [this]() -> boost::asio::awaitable<Status> {
    co_return co_await store_run_tool_audits(state_, *audits_);
  };
  co_return co_await run_write(state_, session_id_, forwarding_.get(), std::move(write));
}

boost::asio::awaitable<void> DaemonTurnPorts::store_reflection(
    std::vector<memory::MemoryRecordInput> records) {
  co_await store_reflection_records(state_, session_id_, std::move(records), forwarding_);
}

boost::asio::awaitable<Status> DaemonTurnPorts::append_plan_transition(std::string phase,
                                                                       std::string status,
                                                                       std::string detail) {
  // The run's own record of its phases, kept also once another act ended
  // it: its end is told there as it happened.
  co_return co_await daemon::append_plan_transition(state_, session_id_, std::move(phase),
                                                    std::move(status), std::move(detail));
}

boost::asio::awaitable<Status> DaemonTurnPorts::append_plan_transitions(
    std::vector<chat::PlanTransitionNote> transitions) {
  const std::int64_t now = now_ms();
  std::vector<records::PlanTransition> records;
  records.reserve(transitions.size());
  for (chat::PlanTransitionNote& note : transitions) {
    records.push_back({.timestamp_ms = now,
                       .session_id = session_id_,
                       .phase = std::move(note.phase),
                       .status = std::move(note.status),
                       .detail = std::move(note.detail)});
  }
  co_return co_await daemon::append_plan_transitions(state_, std::move(records));
}

bool DaemonTurnPorts::writes_memories() const { return !is_eval_scenario_session(session_id_); }

void DaemonTurnPorts::write_memory(memory::MemoryRecordInput record) {
  spawn_memory_writeback(state_, session_id_, std::move(record), forwarding_);
}

boost::asio::awaitable<std::optional<std::string>> DaemonTurnPorts::keep_full_result(
    std::string session_id, std::string tool_call_id, std::string tool_name,
    std::string result_text) {
  // A write of the run: a run another act ended keeps no file.
  std::optional<std::string> kept;
  auto write = [&]() -> boost::asio::awaitable<Status> {
    kept = co_await full_results_(std::move(session_id), std::move(tool_call_id),
                                  std::move(tool_name), std::move(result_text));
    co_return Status();
  };
  if (!co_await run_write(state_, session_id_, forwarding_.get(), std::move(write))) {
    co_return std::nullopt;
  }
  co_return kept;
}

boost::asio::awaitable<Status> DaemonTurnPorts::stream_text_answer(planner::PlanRequest request) {
  co_return co_await daemon::stream_text_answer(
      state_, session_id_, std::move(request), [this] { return stop_requested(); },
      forwarding_.get());
}

chat::TurnSettings turn_settings(const AppState& state) {
  return chat::TurnSettings{state.config->settings, state.models->llm_config, state.models->gate};
}

}  // namespace korvend::daemon
