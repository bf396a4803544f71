#include "daemon/src/sessions/runs/child_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_record.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/run_record.hpp"
#include "core/src/chat/tool_evidence.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/planner/llm_planner.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/subagents/plan.hpp"
#include "core/src/tools/auto_approval.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/session_policy.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/short_write.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/chat_invoker.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

using records::AgentTask;
using records::Capability;
using records::HandoffPackage;

constexpr std::size_t kSummaryChars = 400;
constexpr std::uint64_t kChildWallSecs = 120;
constexpr double kDefaultChildCostUsd = 2.0;
constexpr char kContextRefPrefix[] = "context_ref:";
constexpr char kWorkspaceSummary[] = "workspace.summary";
constexpr char kWorkspaceSummaryPrefix[] = "workspace.summary.";

std::string joined_or_none(const std::vector<std::string>& items) {
  return items.empty() ? "none" : fmt::format("{}", fmt::join(items, ","));
}

// The capabilities the task may call: all when it names none.
std::vector<Capability> allowed_capabilities(std::vector<Capability> catalog,
                                             const std::vector<std::string>& allowed_tools) {
  if (allowed_tools.empty()) return catalog;
  std::erase_if(catalog, [&](const Capability& capability) {
    return std::find(allowed_tools.begin(), allowed_tools.end(), capability.tool_name) ==
           allowed_tools.end();
  });
  return catalog;
}

// The arguments a baseline call of the tool gets from the task.
nlohmann::json baseline_args(const AgentTask& task, const std::string& tool_name) {
  if (tool_name == "memory_search") return {{"query", task.prompt}, {"limit", 5}};
  if (tool_name != "workspace_fetchContextRef") return nlohmann::json::object();
  std::string ref = kWorkspaceSummary;
  for (const std::string& scope : task.context_scope) {
    if (scope.starts_with(kContextRefPrefix)) {
      ref = scope.substr(std::string_view(kContextRefPrefix).size());
      break;
    }
  }
  nlohmann::json paths = nlohmann::json::array();
  if (ref.starts_with(kWorkspaceSummaryPrefix)) {
    std::string_view rest =
        std::string_view(ref).substr(std::string_view(kWorkspaceSummaryPrefix).size());
    while (true) {
      std::size_t dot = rest.find('.');
      std::string_view segment = rest.substr(0, dot);
      if (!text::trim(segment).empty()) paths.push_back(std::string(segment));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  return {{"refId", ref}, {"paths", std::move(paths)}};
}

// The child's tool invoker: each call is told to the run's ChildCallsNoted
// before the tracked invoker stores its note and hands it off.
class ChildToolInvoker final : public chat::ChatToolInvoker {
 public:
  ChildToolInvoker(const AppState& state, std::shared_ptr<RunToolAudits> audits,
                   std::shared_ptr<CallsOut> calls, std::shared_ptr<ChildCallsNoted> noted)
      : inner_(state, DaemonToolInvoker(state, kSourceSubagent, std::move(audits)),
               std::move(calls)),
        noted_(std::move(noted)) {}

  boost::asio::awaitable<Result<tools::ToolCallResult>> invoke(
      tools::ToolCallRequest request) const override {
    if (noted_) noted_->handing_off(request.session_id, request.tool_call_id);
    co_return co_await inner_.invoke(std::move(request));
  }

 private:
  TrackedToolInvoker inner_;
  std::shared_ptr<ChildCallsNoted> noted_;
};

// Stores the audit records of the child's calls, then ends the notes of
// those that came back before (call_settlement.hpp): a child has no
// history whose answers would. The records' failure is returned.
boost::asio::awaitable<Status> store_child_calls(
    AppState state, std::shared_ptr<RunToolAudits> audits, std::shared_ptr<CallsOut> calls,
    std::string child_session_id, std::shared_ptr<HeldWritebacks> memories = nullptr) {
  // The memories of its calls first, as a session run's step writes them: a
  // child cut short before its step writes none.
  if (memories) co_await memories->write(state);
  // Taken first: each of these calls queued its record before it came back,
  // so the records and the notes they end go in one commit.
  std::vector<std::string> returned = calls->take_returned();
  auto drop = [&child_session_id, &returned](store::OpenStore& open) {
    return store::drop_calls_out(open.conn, child_session_id, returned);
  };
  Status recorded = co_await store_run_tool_audits(state, *audits, std::move(drop));
  if (!recorded) calls->give_back_returned(std::move(returned));
  co_return recorded;
}

boost::asio::awaitable<Result<HandoffPackage>> baseline_handoff(
    const AppState& state, const AgentTask& task, const std::string& child_session_id,
    const std::vector<Capability>& capabilities, std::size_t inherited_count,
    std::shared_ptr<ChildCallsNoted> noted) {
  // The calls' audit records are stored together once the calls are made;
  // each call is noted before it leaves.
  auto audits = std::make_shared<RunToolAudits>(state);
  auto calls = std::make_shared<CallsOut>();
  ChildToolInvoker invoker(state, audits, calls, std::move(noted));
  HandoffPackage handoff;
  handoff.task_id = task.id;
  handoff.summary = task.role + " completed baseline handoff for scoped prompt: " + task.prompt;
  handoff.evidence = {"child_session=" + child_session_id,
                      "scoped_context=" + joined_or_none(task.context_scope),
                      "allowed_tools=" + joined_or_none(task.allowed_tools),
                      fmt::format("inherited_handoffs={}", inherited_count)};
  handoff.confidence = 0.6;
  if (inherited_count == 0) handoff.open_questions.push_back(kNoInheritedHandoffs);
  handoff.meta_json = {{"child_session_id", child_session_id},
                       {"role", task.role},
                       {"execution_class", std::string(json::enum_name(task.execution_class))},
                       {"context_budget_tokens", task.context_budget_tokens},
                       {"inherited_handoff_count", inherited_count}};

  std::map<std::string, const Capability*> by_name;
  for (const Capability& capability : capabilities) {
    by_name.try_emplace(capability.tool_name, &capability);
  }
  for (const std::string& name : task.allowed_tools) {
    auto found = by_name.find(name);
    if (found == by_name.end()) {
      handoff.evidence.push_back("tool_skipped:" + name + ":capability_missing");
      continue;
    }
    const Capability& capability = *found->second;
    if (std::optional<std::string_view> reason = tools::auto_approval_block_reason(capability)) {
      handoff.evidence.push_back(fmt::format("tool_skipped:{}:{}", name, *reason));
      continue;
    }
    tools::ToolCallRequest request;
    request.connector_id = capability.connector_id;
    request.tool_name = name;
    request.tool_call_id = uuid_v4();
    request.session_id = child_session_id;
    request.args = baseline_args(task, name);
    request.decision = records::PermissionDecision::kAllow;
    request.execution_class = capability.execution_class;
    request.execution_policy = capability.execution_policy;
    Result<tools::ToolCallResult> executed = co_await invoker.invoke(std::move(request));
    if (executed) {
      handoff.evidence.push_back(fmt::format("tool_result:{}:{}:{}", name,
                                             tool_result_status_str(executed->status),
                                             chat::json_preview(executed->result)));
    } else {
      handoff.evidence.push_back(fmt::format("tool_error:{}:{}", name, executed.error().message()));
    }
  }
  if (Status recorded = co_await store_child_calls(state, audits, calls, child_session_id);
      !recorded) {
    co_return fail(std::move(recorded.error()));
  }
  co_return handoff;
}

// The handoff of a finished child run, condensed from its events.
HandoffPackage condensed_handoff(const AgentTask& task, const std::string& child_session_id,
                                 const std::vector<chat::ChatEvent>& events) {
  HandoffPackage handoff;
  handoff.task_id = task.id;
  handoff.evidence = chat::first_tool_result_evidence(events);
  std::uint64_t ok_count = 0;
  std::optional<std::string> last_text;
  // The first event is the loop's opening banner, not the model's text: a
  // run in which the model said nothing gets the role's summary.
  for (std::size_t i = 1; i < events.size(); ++i) {
    const chat::ChatEvent& event = events[i];
    if (const auto* result = std::get_if<chat::event_kind::ToolResult>(&event)) {
      ok_count += result->status == records::ToolResultStatus::kOk;
    } else if (const auto* text = std::get_if<chat::event_kind::Text>(&event)) {
      last_text = text->content;
    }
  }
  handoff.summary = last_text && !last_text->empty()
                        ? std::string(text::truncate_chars(*last_text, kSummaryChars))
                        : task.role + " completed agentic run";
  handoff.confidence = ok_count >= 1 ? 0.75 : 0.4;
  if (ok_count == 0) handoff.open_questions.push_back(kNoSuccessfulToolResults);
  handoff.meta_json = {{"child_session_id", child_session_id},
                       {"role", task.role},
                       {"execution_class", std::string(json::enum_name(task.execution_class))},
                       {"ok_tool_count", ok_count},
                       {"total_events", events.size()},
                       {"model_override", json::to_value(task.model_override)},
                       {"memory_namespace", json::to_value(task.memory_namespace)}};
  return handoff;
}

// The planner of the child: a client of the task's model override when the
// daemon has a profile and the client can be built, else the daemon's.
std::shared_ptr<const planner::Planner> child_planner(const AppState& state,
                                                      const AgentTask& task) {
  const std::shared_ptr<const llm::LlmConfig>& profile = state.models->llm_config;
  if (task.model_override && profile) {
    llm::LlmConfig config = *profile;
    config.model = *task.model_override;
    if (llm::LlmResult<llm::LlmClient> client =
            llm::new_llm_client(std::move(config), state.models->gate)) {
      return std::make_shared<const planner::LlmPlanner>(std::move(*client));
    }
  }
  return state.models->planner;
}

}  // namespace

chat::MemoryWritebackSink child_session_writeback(std::shared_ptr<HeldWritebacks> held,
                                                  std::string memory_namespace) {
  return [held = std::move(held),
          memory_namespace = std::move(memory_namespace)](memory::MemoryRecordInput record) {
    record.namespace_ = memory_namespace;
    held->hold(std::move(record));
  };
}

std::uint64_t child_max_iterations(const AgentTask& task, std::uint64_t agentic_max_iterations) {
  std::uint64_t settings_limit = std::max<std::uint64_t>(agentic_max_iterations, 1);
  std::uint64_t task_limit =
      std::max<std::uint64_t>(task.max_iterations.value_or(settings_limit), 1);
  return std::min({task_limit, settings_limit, chat::kMaxIterationsLimit});
}

void ChildCallsNoted::handing_off(const std::string& session_id, const std::string& tool_call_id) {
  std::lock_guard lock(mu_);
  calls_[session_id].insert(tool_call_id);
}

std::map<std::string, std::set<std::string>> ChildCallsNoted::by_session() const {
  std::lock_guard lock(mu_);
  return calls_;
}

boost::asio::awaitable<Status> settle_cut_child_calls(const AppState& state,
                                                      const ChildCallsNoted& noted,
                                                      std::string cause, std::string_view source) {
  const std::map<std::string, std::set<std::string>> ids = noted.by_session();
  if (ids.empty()) co_return Status();
  Status first;
  // No host is handed a call of a child that no longer waits for it.
  auto theirs = [&ids](const std::string& session_id) { return ids.contains(session_id); };
  WithdrawnHostCalls withdrawn =
      co_await withdraw_host_calls(state, theirs, cause, nullptr, source);
  if (!withdrawn.audited) {
    first =
        fail(chat::run_record_incomplete(kWithdrawnHostCallAuditRecord, withdrawn.audited.error()));
  }
  // A child dropped where it stood left the records of the calls that came
  // back before to be written by a task of their own: written now, the
  // settlement below finds them and writes none again.
  co_await write_queued_tool_audits(state);

  // The calls of the children still noted out, by child session id.
  auto still_noted =
      [&ids](
          store::Connection& conn) -> Result<std::map<std::string, std::vector<store::CallOut>>> {
    std::map<std::string, std::vector<store::CallOut>> out;
    for (const auto& [session_id, call_ids] : ids) {
      Result<std::vector<store::CallOut>> rows = store::list_session_calls_out(conn, session_id);
      if (!rows) return fail(std::move(rows.error()));
      std::erase_if(*rows, [&call_ids](const store::CallOut& call) {
        return !call_ids.contains(call.tool_call_id);
      });
      if (!rows->empty()) out.emplace(session_id, std::move(*rows));
    }
    return out;
  };
  auto read_noted = [&state, &still_noted] {
    return store::with_connection(state.store, still_noted);
  };
  Result<std::map<std::string, std::vector<store::CallOut>>> found =
      co_await run_blocking(std::move(read_noted));
  Status settled;
  if (!found) {
    settled = fail(std::move(found.error()));
  } else if (!found->empty()) {
    auto commit = [&](store::OpenStore& open) -> Status {
      Result<store::Transaction> tx = store::Transaction::begin(open.conn);
      if (!tx) return fail(tx.error());
      Result<std::map<std::string, std::vector<store::CallOut>>> calls = still_noted(open.conn);
      if (!calls) return fail(std::move(calls.error()));
      for (const auto& [session_id, session_calls] : *calls) {
        // A child has no history: no call of it is answered there.
        Result<NotedCallsSettled> done =
            settle_noted_calls(open, session_id, session_calls, cause, ids.at(session_id));
        if (!done) return fail(std::move(done.error()));
      }
      return tx->commit();
    };
    settled = co_await store::run_short_write(state.store, std::move(commit));
  }
  if (!settled) {
    // Left noted, the calls are settled at the next start.
    warn_if_write_failed(settled, "settling the calls of a cut child run", ids.begin()->first);
    if (first) first = fail(chat::run_record_incomplete(chat::kToolAuditRecord, settled.error()));
  }
  co_return first;
}

boost::asio::awaitable<Result<HandoffPackage>> run_scoped_child_session(
    AppState state, AgentTask task, std::string child_session_id, std::string root_goal,
    std::vector<HandoffPackage> inherited, std::shared_ptr<ChildCallsNoted> noted) {
  CapabilityCatalog catalog = co_await list_capabilities(state);
  std::vector<Capability> capabilities =
      allowed_capabilities(std::move(catalog.capabilities), task.allowed_tools);
  if (!state.models->planner) {
    co_return co_await baseline_handoff(state, task, child_session_id, capabilities,
                                        inherited.size(), std::move(noted));
  }
  std::shared_ptr<const planner::Planner> planner = child_planner(state, task);

  const settings::AgentSettings& settings = state.config->settings;
  std::string memory_namespace = task.memory_namespace.value_or("session:" + child_session_id);
  chat::SessionToolPolicy policy =
      co_await resolve_session_policy(state, std::move(capabilities), child_session_id);
  policy.budget.max_wall_secs = kChildWallSecs;
  policy.budget.max_cost_usd = task.max_cost_usd.value_or(kDefaultChildCostUsd);
  policy.budget.max_tokens = task.context_budget_tokens;

  // The child stores no checkpoints: its steps store the audit records of
  // their calls, and a record that cannot be stored ends the child.
  auto audits = std::make_shared<RunToolAudits>(state);
  auto calls = std::make_shared<CallsOut>();
  chat::AgenticRunOptions options;
  chat::apply_run_limits(options, settings);
  // The child's requests go to the daemon's profile (its model replaced at
  // most): they fit that profile's window.
  if (const std::shared_ptr<const llm::LlmConfig>& profile = state.models->llm_config) {
    options.context_window_tokens = llm::context_window_of(*profile);
  }
  options.max_iterations = child_max_iterations(task, settings.agentic_max_iterations);
  auto memories = std::make_shared<HeldWritebacks>();
  options.memory_writeback = child_session_writeback(memories, std::move(memory_namespace));
  options.checkpoint_sink = [state, audits, calls, child_session_id, memories](std::string,
                                                                               std::string) {
    return store_child_calls(state, audits, calls, child_session_id, memories);
  };

  std::string first_message = subagents::scoped_task_message(task, root_goal, inherited);
  chat::Conversation conversation{child_session_id,
                                  {chat::make_user_message(std::move(first_message))}};
  ChildToolInvoker invoker(state, audits, calls, std::move(noted));
  chat::AgenticLoopResult events =
      co_await chat::start_agentic_loop(invoker, *planner, policy, conversation, options);
  // The records of calls no step stored (a run cut short in its step). A
  // child its run cuts short ends where it stands: that run settles the
  // calls it left out (settle_cut_child_calls).
  Status recorded = co_await store_child_calls(state, audits, calls, child_session_id, memories);
  if (events && !recorded) events = fail(std::move(recorded.error()));
  if (!events) {
    co_return fail(Error("subagent loop failed: " + events.error().message(), events.error()));
  }
  co_return condensed_handoff(task, child_session_id, *events);
}

}  // namespace korvend::daemon
