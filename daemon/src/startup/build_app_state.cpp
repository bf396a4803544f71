/*
 * Assembles the daemon's shared state from the settings, the data paths and an optional model
 * profile. The model gate is made first because the embedder and the triage client are built
 * around it, and a kill switch restored as armed then closes that same gate. The profile and the
 * settings are moved away only after their last reader, and the finished services are gathered
 * into one AppState.
 */
#include "daemon/src/startup/build_app_state.hpp"

#include <utility>

#include "core/src/llm/config.hpp"
#include "core/src/llm/request_gate.hpp"
#include "core/src/settings/settings.hpp"
#include "core/src/tokens/token_counter.hpp"
#include "daemon/src/audit/chain_journals.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/dashboard/service.hpp"
#include "daemon/src/evals/service.hpp"
#include "daemon/src/events/service.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/loops/service.hpp"
#include "daemon/src/memory/memory_loader.hpp"
#include "daemon/src/memory/service.hpp"
#include "daemon/src/models/model_clients.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_queue.hpp"
#include "daemon/src/tools/service.hpp"

namespace korvend::daemon {

// `regular` and `settings` are taken by value and consumed on the way. A new step that reads
// either must stand before the line that moves it; after that the code still compiles but may see
// emptied values.
AppState build_app_state(const std::filesystem::path& plugins_dir,
                         std::shared_ptr<planner::Planner> planner, const DataPaths& paths,
                         std::optional<llm::LlmConfig> regular, settings::AgentSettings settings,
                         std::shared_ptr<const llm::RequestGate> model_gate) {
  auto hosts = std::make_shared<HostRegistry>(settings.host_tool_timeout_ms);
  auto models = std::make_shared<ModelServices>();
  // A caller whose planner was built around a gate has to pass that gate here, or closing this one
  // would not hold back the planner. With null, the new gate counts tokens as
  // `settings.token_counter` says.
  models->gate = model_gate ? std::move(model_gate)
                            : std::make_shared<const llm::RequestGate>(
                                  core::make_token_counter(settings.token_counter));
  // Embedding requests pass the model gate too.
  auto memory = std::make_shared<MemoryService>(load_memory_store(paths.memory),
                                                build_embedder(regular, settings, models->gate));

  auto kill_switch = std::make_shared<KillSwitch>();
  kill_switch->state = load_kill_switch(paths.data_dir);

  // Restored armed: no model request leaves from the start.
  if (kill_switch->state.armed) {
    // This reaches the embedder built above too, since it was given a pointer to this very gate.
    models->gate->close(kill_switch_engaged_text(kill_switch->state.reason));
  }
  models->planner = std::move(planner);
  if (std::optional<TriageClient> triage = build_triage(regular, settings, models->gate)) {
    models->triage = std::make_shared<const TriageClient>(std::move(*triage));
  }
  // Moved only now, as the embedder and the triage client read the profile above. Without a
  // profile `llm_config` stays null.
  if (regular) models->llm_config = std::make_shared<const llm::LlmConfig>(std::move(*regular));

  auto config = std::make_shared<DaemonConfig>();
  config->data_dir = paths.data_dir;
  config->memory_dir = paths.memory;
  config->plugins_dir = plugins_dir;
  config->tool_audit_path = paths.audit / "tool_calls.jsonl";
  config->plan_transitions_path = paths.audit / "plan_transitions.jsonl";
  config->eval_runs_path = paths.evals / "eval_runs.jsonl";
  config->regression_suite_path = paths.evals / "regression.suite.json";
  config->research_runs_path = paths.research / "research_runs.jsonl";
  config->subagent_runs_path = paths.subagents / "subagent_runs.jsonl";
  // The last use of `settings`: the host timeout, the token counter, the embedder and the triage
  // client have been set up from it by now.
  config->settings = std::move(settings);

  // The local pointers moved in here are null afterwards, so the code below reaches the paths
  // through `state.config`.
  AppState state{
      .config = std::move(config),
      .sessions = std::make_shared<SessionRegistry>(),
      .runs = std::make_shared<RunRegistry>(),
      .grants = std::make_shared<ApprovalGrants>(),
      .hosts = std::move(hosts),
      .events = std::make_shared<EventBus>(),
      .memory = std::move(memory),
      .models = std::move(models),
      .store = store::Store{},
      .loops = std::make_shared<LoopManager>(),
      .dashboard = std::make_shared<DashboardEvents>(),
      .kill_switch = std::move(kill_switch),
      .tool_audit = std::make_shared<ToolAuditQueue>(),
      .evals = std::make_shared<EvalStore>(),
      // A step of a session's queue stores what a refused close owes the
      // session before its own work, through the runs' writer.
      .session_queue = std::make_shared<SessionQueue>(),
  };
  // The journals that mirror the audit chain get their lines after each
  // commit of their rows.
  state.store.conn->after_use =
      chain_journal_writer({state.config->tool_audit_path, state.config->plan_transitions_path});
  load_plugin_skills(plugins_dir);
  return state;
}

}  // namespace korvend::daemon
