#include "daemon/src/subagents/runs.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_record.hpp"
#include "base/src/stderr_line.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/tools/auto_approval.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/runs/open_runs.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/runs/child_session.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace asio = boost::asio;

namespace {

using records::AgentTask;
using records::HandoffPackage;
using records::ScopedSubagentPlan;
using records::ScopedSubagentRunReport;
using records::SubagentRunRecord;
using ChildResult = Result<HandoffPackage>;
using RunOutcome = Result<ScopedSubagentRunReport>;

constexpr char kEscalatedPrefix[] = "handoff escalated:";

// The plan the run executes, with where it came from.
struct PlanChoice {
  std::string source = "deterministic";
  std::optional<records::TokenUsage> usage;
  std::optional<std::string> error;  // why the model's plan was not used
  ScopedSubagentPlan plan;
};

// The model's plan through `profile`, or the error that makes it unusable.
asio::awaitable<Result<llm::TextCompletion>> ask_for_plan(const AppState& state,
                                                          const llm::LlmConfig& profile,
                                                          const SubagentRunBody& body,
                                                          std::string_view goal) {
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(profile, state.models->gate);
  if (!client) co_return fail(client.error().display());
  CapabilityCatalog catalog = co_await list_capabilities(state);
  std::vector<records::Capability> child_tools;
  for (records::Capability& capability : catalog.capabilities) {
    if (!tools::auto_approval_block_reason(capability)) {
      child_tools.push_back(std::move(capability));
    }
  }
  subagents::PlannerRequest request =
      subagents::subagent_planner_request(goal, body.context_refs, child_tools);
  Result<llm::TextCompletion> answer = co_await llm::complete_text(
      std::move(*client), std::move(request.system_prompt), std::move(request.user_prompt));
  co_return answer;
}

// The model's plan when the state holds a profile and every step works;
// otherwise the default plan (with the model's error). Fails only when the
// default plan does.
asio::awaitable<Result<PlanChoice>> choose_plan(const AppState& state, const SubagentRunBody& body,
                                                const std::string& goal) {
  PlanChoice choice;
  if (std::shared_ptr<const llm::LlmConfig> profile = state.models->llm_config) {
    Result<llm::TextCompletion> answer = co_await ask_for_plan(state, *profile, body, goal);
    if (answer) {
      subagents::PlanResult<ScopedSubagentPlan> plan =
          subagents::plan_from_model_answer(answer->text, goal);
      if (plan) {
        choice.source = "llm";
        choice.usage = std::move(answer->usage);
        choice.plan = std::move(*plan);
        co_return choice;
      }
      choice.error = plan.error().message();
    } else {
      choice.error = answer.error().joined();
    }
  }
  subagents::PlanResult<ScopedSubagentPlan> fallback =
      subagents::default_subagent_plan(goal, body.context_refs);
  if (!fallback) co_return std::unexpected(std::move(fallback.error()));
  choice.plan = std::move(*fallback);
  co_return choice;
}

asio::awaitable<void> store_child_result(AppState state, AgentTask task, std::string child_id,
                                         std::string root_goal,
                                         std::vector<HandoffPackage> inherited,
                                         std::shared_ptr<ChildCallsNoted> noted,
                                         std::optional<ChildResult>& out) {
  out = co_await run_scoped_child_session(std::move(state), std::move(task), std::move(child_id),
                                          std::move(root_goal), std::move(inherited),
                                          std::move(noted));
}

// Runs the group's child sessions together; results in the group's order.
// Each child's calls are told to `noted` before they leave.
asio::awaitable<std::vector<std::optional<ChildResult>>> run_group_children(
    AppState state, std::vector<AgentTask> tasks, std::string session_id, std::string root_goal,
    std::vector<HandoffPackage> inherited, std::shared_ptr<ChildCallsNoted> noted) {
  std::vector<std::optional<ChildResult>> results(tasks.size());
  auto executor = co_await asio::this_coro::executor;
  using Op =
      decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    std::string child_id = fmt::format("subagent:{}:{}", session_id, tasks[k].id);
    ops.push_back(asio::co_spawn(executor,
                                 store_child_result(state, std::move(tasks[k]), std::move(child_id),
                                                    root_goal, inherited, noted, results[k]),
                                 asio::deferred));
  }
  if (!ops.empty()) {
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  co_return results;
}

}  // namespace

asio::awaitable<RunOutcome> execute_scoped_plan(
    AppState state, const ScopedSubagentPlan& plan, std::string session_id,
    std::optional<subagents::RoutingThresholds> thresholds,
    std::vector<records::ScopedSubagentExecutionEvent>& events, RunCancelReceiver& cancel) {
  subagents::PlanResult<records::SubagentGroups> groups =
      subagents::validate_subagent_plan(plan.tasks);
  if (!groups) co_return std::unexpected(std::move(groups.error()));
  std::map<std::string, const AgentTask*> by_id;
  for (const AgentTask& task : plan.tasks) by_id[task.id] = &task;

  std::vector<HandoffPackage> handoffs;
  std::vector<std::vector<HandoffPackage>> group_results;
  auto noted = std::make_shared<ChildCallsNoted>();
  for (std::size_t index = 0; index < groups->size(); ++index) {
    // No child asks a model while the kill switch is armed.
    if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
      co_return failf("{}: {}", kSubagentRunAborted, *engaged);
    }
    const std::vector<std::string>& ids = (*groups)[index];
    events.push_back(records::SubagentGroupStarted{index, ids});
    std::vector<AgentTask> tasks;
    for (const std::string& id : ids) {
      auto found = by_id.find(id);
      if (found == by_id.end()) {
        co_return failf("unknown task {} in execution group", id);
      }
      tasks.push_back(*found->second);
    }

    std::optional<std::vector<std::optional<ChildResult>>> results = co_await cancel.until_received(
        run_group_children(state, std::move(tasks), session_id, plan.root_goal, handoffs, noted));
    if (!results) {
      // Cut short: by the kill switch, when it is armed now, named so.
      std::string aborted = kSubagentRunAborted;
      if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
        aborted += ": " + *engaged;
      }
      // The children have ended: the calls they left out are settled now,
      // each audited once.
      Status settled = co_await settle_cut_child_calls(state, *noted, aborted, kSourceSubagent);
      if (!settled) aborted += "; " + settled.error().message();
      co_return fail(std::move(aborted));
    }

    std::vector<HandoffPackage> accepted;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::optional<ChildResult>& result = (*results)[k];
      if (!result || !*result) {
        std::string message = result ? result->error().joined() : "child session did not end";
        co_return failf("task {} failed: {}", ids[k], message);
      }
      const HandoffPackage& package = **result;
      if (package.task_id != ids[k]) {
        co_return failf("task {} returned handoff for wrong task {}", ids[k], package.task_id);
      }
      if (thresholds) {
        subagents::RoutingDecision decision =
            subagents::route_handoff_by_confidence(package, *thresholds);
        if (decision.kind != subagents::RoutingDecision::Kind::kProceed) {
          events.push_back(records::SubagentEscalateToHuman{index, package, decision.reason});
          co_return failf("handoff escalated: {}", decision.reason);
        }
      }
      events.push_back(records::SubagentHandoff{index, package});
      accepted.push_back(package);
    }
    handoffs.insert(handoffs.end(), accepted.begin(), accepted.end());
    group_results.push_back(std::move(accepted));
  }

  std::string merged = subagents::merge_handoff_context(handoffs);
  co_return ScopedSubagentRunReport{plan.root_goal, std::move(*groups), std::move(group_results),
                                    std::move(handoffs), std::move(merged)};
}

namespace {

// What every answer of a run holds: the run, its plan and how it was made,
// and its events.
nlohmann::json answer_of(const std::string& session_id, const PlanChoice& choice,
                         const ScopedSubagentPlan& plan,
                         const std::vector<records::ScopedSubagentExecutionEvent>& events) {
  return {{"session_id", session_id},
          {"plan_source", choice.source},
          {"llm_usage", records::token_usage_to_value(choice.usage)},
          {"llm_plan_error", json::to_value(choice.error)},
          {"plan", records::scoped_plan_to_value(plan)},
          {"events", records::subagent_event_to_value(events)}};
}

}  // namespace

asio::awaitable<SubagentAnswer> run_scoped_subagents(AppState state, SubagentRunBody body) {
  std::string goal(text::trim(body.goal));
  if (goal.empty()) co_return SubagentAnswer{400, {{"error", "goal_required"}, {"ok", false}}};
  std::string session_id =
      store::asked_or_new_run_id(body.session_id, [] { return fmt::format("task_{}", uuid_v4()); });
  std::int64_t started_at_ms = now_ms();

  // A run started while the kill switch is armed asks no model: it ends at
  // once, cancelled, its answer and record naming the switch and its reason.
  if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
    SubagentRunRecord record{session_id,
                             std::move(goal),
                             records::SubagentRunStatus::kCancelled,
                             started_at_ms,
                             now_ms(),
                             ScopedSubagentPlan{},
                             {},
                             std::nullopt,
                             *engaged};
    const store::RunJournal<SubagentRunRecord> journal = subagent_run_journal(state);
    Status journaled = co_await journal.append_or_report(record);
    // Answered in the shape of every run's answer: no plan was made (its
    // source stays "deterministic"), and the plan and events are the empty
    // ones the record holds.
    nlohmann::json answer = answer_of(session_id, PlanChoice{}, record.plan, record.events);
    answer["ok"] = false;
    answer["status"] = "cancelled";
    answer["error"] = *engaged;
    if (!journaled) {
      answer["error"] = *engaged + "; the subagent run record could not be stored: " +
                        journaled.error().message();
      co_return SubagentAnswer{500, std::move(answer)};
    }
    co_return SubagentAnswer{200, std::move(answer)};
  }

  Result<PlanChoice> choice = co_await choose_plan(state, body, goal);
  if (!choice) co_return SubagentAnswer{400, {{"error", choice.error().message()}, {"ok", false}}};

  // A run whose start cannot be recorded does not start. Stored as open
  // first, owing the record of a run a stop cut short: start-up journals it
  // when the run never does.
  SubagentRunRecord cut{session_id,
                        goal,
                        records::SubagentRunStatus::kFailed,
                        started_at_ms,
                        std::nullopt,
                        choice->plan,
                        {},
                        std::nullopt,
                        std::string(kRunCutByStop)};
  Result<std::int64_t> open = co_await open_journaled_run(state, kSubagentRunKind, session_id,
                                                          started_at_ms, json::to_value(cut));
  Status started;
  if (!open) {
    started = fail(open.error());
  } else {
    started = co_await append_plan_transition(
        state, session_id, "subagents_started", "ok",
        fmt::format("goal={};tasks={}", goal, choice->plan.tasks.size()));
  }
  if (!started) {
    if (open) co_await close_journaled_run(state, *open, std::nullopt);
    nlohmann::json answer = answer_of(session_id, *choice, choice->plan, {});
    answer["ok"] = false;
    answer["status"] = "error";
    answer["error"] = started.error().message();
    co_return SubagentAnswer{500, std::move(answer)};
  }

  // An earlier run with this session id is cancelled.
  RunKey key{RunKind::kSubagent, session_id};
  RunTicket registered = co_await state.runs->register_replacing(std::move(key));

  std::optional<subagents::RoutingThresholds> thresholds;
  if (body.enable_routing) {
    thresholds = subagents::RoutingThresholds{body.routing_auto_proceed_above.value_or(0.7),
                                              body.routing_escalate_below.value_or(0.45)};
  }
  std::vector<records::ScopedSubagentExecutionEvent> events;
  RunOutcome outcome = co_await execute_scoped_plan(state, choice->plan, session_id, thresholds,
                                                    events, registered.cancel);

  // A newer run with this session id keeps its entry.
  co_await state.runs->release(registered.key, registered.run_id);

  // The plan, the events and the report hold the goal many times over: they
  // are moved into the record, and the answer is built from the record.
  SubagentRunRecord record{
      session_id,        std::move(goal), records::SubagentRunStatus::kCompleted,
      started_at_ms,     now_ms(),        std::move(choice->plan),
      std::move(events), std::nullopt,    std::nullopt};
  std::string status_text = "ok";
  int http_status = 200;
  if (outcome) {
    record.report = std::move(*outcome);
  } else {
    status_text = "error";
    http_status = 500;
    record.status = records::SubagentRunStatus::kFailed;
    const std::string error = outcome.error().joined();
    if (error.find(kSubagentRunAborted) != std::string::npos) {
      status_text = "cancelled";
      http_status = 200;
      record.status = records::SubagentRunStatus::kCancelled;
    } else if (error.find(kEscalatedPrefix) != std::string::npos) {
      status_text = "escalated";
      http_status = 202;
    }
    record.error = error;
  }
  const store::RunJournal<SubagentRunRecord> journal = subagent_run_journal(state);
  Status journaled = co_await journal.append_or_report(record);
  // The record the journal refused stays owed.
  std::optional<nlohmann::json> owed;
  if (!journaled) owed = json::to_value(record);
  co_await close_journaled_run(state, *open, std::move(owed));
  // Named first: g++ 12 destroys a temporary of a conditional inside a
  // co_await expression twice.
  std::string detail =
      record.report ? fmt::format("handoffs={}", record.report->handoffs.size()) : *record.error;
  Status completed = co_await append_plan_transition(state, session_id, "subagents_completed",
                                                     status_text, detail);

  nlohmann::json answer = answer_of(record.session_id, *choice, record.plan, record.events);
  answer["ok"] = record.report.has_value() && journaled && completed;
  std::string error;
  if (record.report) {
    answer["report"] = records::subagent_run_report_to_value(*record.report);
  } else {
    answer["status"] = std::move(status_text);
    error = std::move(*record.error);
  }
  // A run whose record is not in the journal is not answered as a success:
  // the runs list would not know it.
  if (!journaled) {
    http_status = 500;
    if (!error.empty()) error += "; ";
    error += "the subagent run record could not be stored: " + journaled.error().message();
  }
  // Nor is one whose end is missing from the plan transitions.
  if (!completed) {
    http_status = 500;
    if (!error.empty()) error += "; ";
    error += completed.error().message();
  }
  if (!record.report || !journaled || !completed) answer["error"] = std::move(error);
  co_return SubagentAnswer{http_status, std::move(answer)};
}

asio::awaitable<bool> cancel_subagent_run(const AppState& state, std::string session_id) {
  RunKey key{RunKind::kSubagent, std::move(session_id)};
  co_return co_await state.runs->remove_and_cancel(std::move(key));
}

store::RunJournal<SubagentRunRecord> subagent_run_journal(const AppState& state) {
  return {"subagent", state.config->subagent_runs_path, &SubagentRunRecord::session_id};
}

}  // namespace korvend::daemon
