#include "daemon/src/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "core/src/planner/fallback_chain.hpp"
#include "core/src/records/research_run.hpp"
#include "core/src/records/subagent_run.hpp"
#include "daemon/src/audit/chain.hpp"
#include "daemon/src/audit/chain_journals.hpp"
#include "daemon/src/config/data_dir.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/http/server.hpp"
#include "daemon/src/loops/loop_manager.hpp"
#include "daemon/src/loops/registry.hpp"
#include "daemon/src/memory/journal.hpp"
#include "daemon/src/memory/rehydrate.hpp"
#include "daemon/src/memory/restore.hpp"
#include "daemon/src/models/model_clients.hpp"
#include "daemon/src/outbox/outbox.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/routes/router.hpp"
#include "daemon/src/runs/open_runs.hpp"
#include "daemon/src/sessions/calls/full_result.hpp"
#include "daemon/src/sessions/runs/start_up_waits.hpp"
#include "daemon/src/startup/build_app_state.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/memory.hpp"
#include "daemon/src/store/pending.hpp"
#include "daemon/src/store/sessions.hpp"
#include "daemon/src/tools/kill_switch.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

void print_line(FILE* stream, const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

http::SocketAddress bind_address() {
  const char* value = std::getenv("KORVEND_DAEMON_BIND");
  if (value != nullptr && text::is_valid_utf8(value)) {
    if (auto parsed = http::parse_socket_address(value)) return *parsed;
  }
  return *http::parse_socket_address("127.0.0.1:8780");
}

// Counted once start-up's settlements are done, so that the number is what
// GET /api/sessions/incomplete lists: a run a crash cut off is closed by
// them and is not waiting.
void report_incomplete_sessions(const AppState& state) {
  Result<std::vector<store::SessionRow>> sessions = store::list_incomplete_sessions(state.store);
  if (!sessions) {
    print_line(stderr, fmt::format("korvend resume scan failed: {}", sessions.error().message()));
  } else if (!sessions->empty()) {
    print_line(stdout, fmt::format("korvend resume: {} incomplete session(s) waiting (use "
                                   "/api/sessions/incomplete)",
                                   sessions->size()));
  }
}

// Files replaced through a temporary sibling leave that sibling behind when
// the process dies between creating and renaming it; nothing reads them, so
// they go before anything is written again.
void remove_interrupted_writes(const DataPaths& paths) {
  fs::remove_atomic_temporaries(paths.data_dir);
  std::error_code ignored;
  std::filesystem::remove(kill_switch_temp_path(paths.data_dir), ignored);
  std::filesystem::remove(memories_jsonl_temp_path(paths.memory), ignored);
  remove_plugin_write_leftovers(paths.data_dir / "plugins");
}

// The kept full results of sessions a stop deleted before their folder
// went, and those a stop left before the step that would refer to them.
void remove_unkept_results(const AppState& state) {
  Result<std::size_t> removed =
      remove_unreferenced_results(state.store, state.config->data_dir / kToolResultsDir);
  if (!removed) {
    print_line(stderr,
               fmt::format("korvend reconcile kept results failed: {}", removed.error().message()));
  } else if (*removed > 0) {
    print_line(stderr, fmt::format("korvend reconcile: {} kept result(s) that no stored message "
                                   "refers to removed",
                                   *removed));
  }
}

// The research and subagent runs a stop cut short, journaled as such, so
// that their run lists tell them.
void journal_cut_research_and_subagent_runs(const AppState& state) {
  // A cut run ends now; a run's own record the journal refused keeps its
  // end.
  auto stamp = [](auto& record) {
    if (!record.completed_at_ms) record.completed_at_ms = now_ms();
  };
  Result<std::size_t> research = journal_cut_runs<records::ResearchRunRecord>(
      state.store, kResearchRunKind, state.config->research_runs_path,
      &records::ResearchRunRecord::run_id, stamp);
  Result<std::size_t> subagents = journal_cut_runs<records::SubagentRunRecord>(
      state.store, kSubagentRunKind, state.config->subagent_runs_path,
      &records::SubagentRunRecord::session_id, stamp);
  for (const auto& [kind, journaled] :
       {std::pair{"research", &research}, std::pair{"subagent", &subagents}}) {
    if (!*journaled) {
      print_line(stderr, fmt::format("korvend reconcile {} runs failed: {}", kind,
                                     journaled->error().message()));
    } else if (**journaled > 0) {
      print_line(stderr, fmt::format("korvend reconcile: {} {} run(s) the daemon stopped "
                                     "journaled as cut short",
                                     **journaled, kind));
    }
  }
}

// Everything before serving that touches files or the store, in the order
// of start-up: leftovers of interrupted writes, the settings, the state, the
// token, then the store (opened and migrated on first use), the settlement
// of what a stopped daemon left (calls out, orphaned and answered resumes,
// stale pending actions, abandoned runs), and the count of the sessions
// still incomplete after it.
// Blocking: runs on the blocking pool.
AppState prepare_state() {
  std::filesystem::path data_dir = resolve_data_dir();
  DataPaths paths = data_paths(data_dir);
  remove_interrupted_writes(paths);
  nlohmann::json document = settings::settings_value_or_default(
      settings::read_settings_json(data_dir), nlohmann::json::object());
  settings::AgentSettings agent = settings::agent_settings_from_json(document);

  // The fallback chain, else the "regular" profile, else no planner; its
  // requests pass the gate of every model request, which sizes them with
  // the run's token counter.
  auto model_gate =
      std::make_shared<const llm::RequestGate>(core::make_token_counter(agent.token_counter));
  std::shared_ptr<planner::Planner> planner = planner::choose_daemon_planner(document, model_gate);
  AppState state =
      build_app_state(data_dir / "plugins", std::move(planner), paths,
                      load_regular_llm_config(document), std::move(agent), std::move(model_gate));
  document = nullptr;

  {
    // The token is set before any other copy of the state exists.
    auto config = std::make_shared<DaemonConfig>(*state.config);
    config->api_token = load_or_create_token(config->data_dir);
    state.config = std::move(config);
  }
  state.store.set_path(store::default_db_path());

  // The journals' lines a stop left owed, before anything else is written.
  if (Status written = write_owed_journal_lines_now(
          state.store, {state.config->tool_audit_path, state.config->plan_transitions_path});
      !written) {
    print_line(stderr, fmt::format("korvend reconcile audit journals failed: {}",
                                   written.error().message()));
  }
  // The kill switch's file a stop left owed by a committed change, before
  // anything can ask a model or run a tool.
  if (Status carried = carry_out_owed_kill_switch(state); !carried) {
    print_line(stderr,
               fmt::format("korvend reconcile kill switch failed: {}", carried.error().message()));
  }
  // The rules of "always" approvals a stop left owed to settings.json.
  if (Status carried = carry_out_owed_effects(state.store, state.config->data_dir); !carried) {
    print_line(stderr,
               fmt::format("korvend reconcile owed effects failed: {}", carried.error().message()));
  }
  // The resumes a stop cut short first: each call is answered and audited
  // with its note, so that the calls out left after them are a run's own.
  reconcile_orphaned(state);
  settle_calls_out(state);
  close_answered_waits(state);
  expire_stale(state);
  close_held_runs(state);
  close_abandoned_runs(state);
  journal_cut_research_and_subagent_runs(state);
  remove_unkept_results(state);
  report_incomplete_sessions(state);
  return state;
}

}  // namespace

StartupEnvironment settle_startup_environment() {
  log::init_logging();
  settle_subscription_login_env();
  return StartupEnvironment{bind_address()};
}

boost::asio::awaitable<Status> run_daemon(Runtime& runtime, StartupEnvironment environment) {
  http::SocketAddress address = environment.bind;
  Result<http::Listener> listener = http::bind_listener(runtime.listener_io_context(), address);
  if (!listener) co_return fail(listener.error());
  // Port 0 asks the system for a free port; the line names the one it gave.
  address.port = listener->local_port();
  print_line(stdout, "korvend daemon listening on http://" + address.to_string());

  // Nothing is served before the state is ready, and its file and store
  // work keeps off the I/O threads.
  AppState state = co_await run_blocking(prepare_state);
  // After the settlement: on a disk with little room, what was acknowledged
  // gets it before the memory rows the journal can always give again.
  co_await restore_memory_rows(state);
  co_await rehydrate_embeddings(state);

  for (NightlyJob& job : nightly_jobs()) register_nightly_job(*state.loops, std::move(job));
  runtime.spawn(run_loop_manager(state), "loop_manager");

  co_return co_await serve_routes(std::move(*listener), state);
}

int run_daemon_process() {
  // Before the runtime's threads exist: this may set environment variables.
  StartupEnvironment environment = settle_startup_environment();
  std::optional<Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  Status result = runtime->block_on(run_daemon(*runtime, std::move(environment)));
  if (!result) {
    std::string line = "Error: " + result.error().report() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace korvend::daemon
