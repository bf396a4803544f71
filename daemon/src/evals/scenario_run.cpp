#include "daemon/src/evals/scenario_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/within.hpp"
#include "base/src/clock.hpp"
#include "base/src/fs.hpp"
#include "base/src/ids.hpp"
#include "base/src/log.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/llm/config.hpp"
#include "daemon/src/audit/missing_record.hpp"
#include "daemon/src/audit/session_trajectory.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/evals/journals.hpp"
#include "daemon/src/evals/judge_client.hpp"
#include "daemon/src/evals/regression.hpp"
#include "daemon/src/http/api_version.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/sessions/calls/call_settlement.hpp"
#include "daemon/src/sessions/queue/run_registry.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/agentic_turn.hpp"
#include "daemon/src/sessions/runs/message_size.hpp"
#include "daemon/src/sessions/runs/run_close.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"
#include "daemon/src/sessions/runs/triage.hpp"
#include "daemon/src/sessions/runs/turn_ports.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/calls_out.hpp"
#include "daemon/src/store/session_events.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"
#include "daemon/src/tools/tool_audit.hpp"

namespace korvend::daemon {

namespace {

constexpr char kScenarioRunLogTarget[] = "korvend_daemon::scenario_runner";
constexpr char kTurnTimeout[] = "turn timeout";

using records::ScenarioCase;
using records::ScenarioCaseResult;
using records::ScenarioStatus;
using records::ScenarioTurnResult;

using SuiteResult = std::expected<records::ScenarioSuite, ScenarioRunRefusal>;
using PluginList = PluginResult<std::vector<plugins::InstalledPlugin>>;

std::unexpected<ScenarioRunRefusal> refuse(int status, std::string error) {
  return std::unexpected(ScenarioRunRefusal{status, std::move(error)});
}

boost::asio::awaitable<PluginList> list_plugins(const AppState& state) {
  const std::filesystem::path& dir = state.config->plugins_dir;
  auto job = [&dir] { return load_installed_plugins(dir); };
  co_return co_await run_blocking(job);
}

// The suite file of the plugin's suite, read and parsed on the blocking pool.
SuiteResult read_plugin_suite_file(const std::filesystem::path& path) {
  if (!fs::path_exists(path)) {
    return refuse(404, fmt::format("Suite file not found at {}", path.string()));
  }
  Result<std::string> text = fs::read_file_text(path);
  if (!text)
    return refuse(500, fmt::format("failed to read suite file: {}", text.error().message()));
  json::ReadResult<records::ScenarioSuite> suite = records::scenario_suite_from_text(*text);
  if (!suite)
    return refuse(500, fmt::format("failed to parse suite JSON: {}", suite.error().text()));
  return std::move(*suite);
}

boost::asio::awaitable<SuiteResult> plugin_suite(const AppState& state,
                                                 const eval::PluginSuiteSource& source) {
  PluginList plugins = co_await list_plugins(state);
  if (!plugins) co_return refuse(500, plugins.error().text());
  auto plugin = std::ranges::find_if(*plugins, [&source](const plugins::InstalledPlugin& p) {
    return p.enabled && p.manifest.id == source.plugin_id;
  });
  if (plugin == plugins->end()) {
    co_return refuse(404, fmt::format("Plugin '{}' not found or disabled", source.plugin_id));
  }
  const std::vector<plugins::EvalSuiteRef>& suites = plugin->manifest.eval_suites;
  auto ref = std::ranges::find_if(
      suites, [&source](const plugins::EvalSuiteRef& r) { return r.id == source.suite_id; });
  if (ref == suites.end()) {
    co_return refuse(
        404, fmt::format("Suite '{}' not found in plugin '{}'", source.suite_id, source.plugin_id));
  }
  if (!eval::plugin_suite_path_allowed(ref->path)) {
    co_return refuse(500, "invalid suite path: path traversal or absolute path not allowed");
  }
  std::filesystem::path path = state.config->plugins_dir / source.plugin_id / ref->path;
  auto job = [&path] { return read_plugin_suite_file(path); };
  co_return co_await run_blocking(job);
}

boost::asio::awaitable<SuiteResult> chosen_suite(const AppState& state,
                                                 eval::ScenarioSuiteSource source) {
  if (auto* plugin = std::get_if<eval::PluginSuiteSource>(&source)) {
    co_return co_await plugin_suite(state, *plugin);
  }
  if (auto* given = std::get_if<eval::InlineSuiteSource>(&source))
    co_return std::move(given->suite);
  Result<records::ScenarioSuite> regression = co_await load_regression_suite(state);
  if (!regression) {
    co_return refuse(
        500, fmt::format("failed to load regression suite: {}", regression.error().message()));
  }
  co_return std::move(*regression);
}

// Manifest id to version of the enabled plugins; empty when they cannot be
// listed.
boost::asio::awaitable<std::map<std::string, std::string>> enabled_plugin_versions(
    const AppState& state) {
  std::map<std::string, std::string> versions;
  PluginList plugins = co_await list_plugins(state);
  if (!plugins) co_return versions;
  for (const plugins::InstalledPlugin& plugin : *plugins) {
    if (plugin.enabled) versions[plugin.manifest.id] = plugin.manifest.version;
  }
  co_return versions;
}

ScenarioTurnResult turn_error(std::string error) {
  return ScenarioTurnResult{
      .status = ScenarioStatus::kError, .score = 0.0, .error = std::move(error)};
}

// What a turn may do: the catalog, the start-up hard-deny prefixes, no
// rule or grant, nobody to approve, and the scenario budget.
boost::asio::awaitable<chat::SessionToolPolicy> scenario_turn_policy(const AppState& state) {
  CapabilityCatalog catalog = co_await list_capabilities(state);
  chat::SessionToolPolicy policy;
  policy.capabilities = std::move(catalog.capabilities);
  policy.permissions.hard_deny_prefixes = state.config->settings.hard_deny_prefixes;
  policy.permissions.unattended = true;
  policy.budget = eval::scenario_turn_budget();
  co_return policy;
}

struct CaseState {
  std::string session_id;
  std::vector<ScenarioTurnResult> turns;
  std::optional<std::string> error;
  // What the kill switch said when it stopped a turn or the judge of the
  // case.
  std::optional<std::string> kill_switch;
};

// Why a turn that was cut short or closed without completing did not run to
// its end. An aborted turn under the armed kill switch is named by the
// switch: its refusal is published to the session, not returned.
boost::asio::awaitable<std::string> unfinished_turn_why(const AppState& state, std::string why,
                                                        bool aborted, CaseState& run) {
  if (aborted) {
    // Found armed as the turn started, or armed while it ran.
    if (run.kill_switch) co_return *run.kill_switch;
    if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
      run.kill_switch = *engaged;
      co_return std::move(*engaged);
    }
  }
  co_return why;
}

// One turn once the case clock and the case error let it run; sets the case
// error when the turn ends in error. A turn that did not run to its end is
// in error, never scored.
boost::asio::awaitable<ScenarioTurnResult> run_scenario_turn(const AppState& state,
                                                             const ScenarioCase& scenario_case,
                                                             const records::ScenarioTurn& turn,
                                                             CaseState& run,
                                                             std::uint64_t elapsed_secs) {
  Result<eval::SessionTrajectory> before = co_await load_session_trajectory(state, run.session_id);
  if (!before) {
    run.error = fmt::format("failed to load initial trajectory: {}", before.error().message());
    co_return turn_error(before.error().message());
  }
  TurnRequest request;
  request.session_id = run.session_id;
  request.message = turn.prompt;
  request.policy = co_await scenario_turn_policy(state);
  // While the kill switch is armed no model is asked, not even to triage:
  // the turn still runs on its slot and ends at once, its session telling
  // why (chat::run_turn_body), as a message's turn does.
  PlannerChoice choice;
  // Read once: the turn ends on this reading, and an aborted turn is named
  // by it.
  request.kill_switch = co_await kill_switch_engaged(state);
  if (request.kill_switch) {
    run.kill_switch = request.kill_switch;
    choice.planner = state.models->planner;
  } else {
    // A prompt too large for the window is not triaged: its turn fails on
    // the window before any model is asked.
    Status fits = co_await message_fits_window(state, turn.prompt, request.policy.capabilities);
    if (fits) {
      choice = co_await triage_difficulty(state, turn.prompt);
    } else {
      choice.planner = state.models->planner;
    }
    if (!choice.planner) {
      run.error = "no planner configured";
      co_return turn_error(*run.error);
    }
  }
  auto forwarding = std::make_shared<RunEventsForwarding>();
  request.forwarding = forwarding;
  // The turn holds its session's slot like any other run: an abort or a
  // delete cancels it.
  std::variant<SessionRunReservation, SessionBusy> reserved =
      co_await start_run_in_step(state, run.session_id);
  if (auto* busy = std::get_if<SessionBusy>(&reserved)) {
    run.error = "session_busy: run " + busy->run_id;
    co_return turn_error(*run.error);
  }
  SessionRunReservation& reservation = std::get<SessionRunReservation>(reserved);
  // A limit far beyond any run, so that a huge `timeout_secs` cannot overflow.
  constexpr std::uint64_t kLongestWaitSecs = 100ULL * 365 * 24 * 3600;
  std::chrono::seconds left(std::min(scenario_case.timeout_secs - elapsed_secs, kLongestWaitSecs));
  Status closed;
  std::optional<Result<std::vector<chat::ChatEvent>>> outcome = co_await within(
      left, drive_agentic_turn(choice.planner, state, std::move(request), &reservation, &closed));
  if (!outcome) {
    run.error = kTurnTimeout;
    // The turn was dropped: unless it stored its own `done` first, its
    // session ends here, as a run that failed, after the events it sent.
    (void)co_await events_forwarded(*forwarding);
    Status closed = co_await close_timed_out_turn(state, run.session_id, reservation);
    warn_if_write_failed(closed, "closing the timed-out turn", run.session_id);
    co_await reservation.release();
    // A close that could not be stored leaves the session without the
    // turn's end: the error names that record after the time-out.
    if (!closed) {
      run.error =
          fmt::format("{}; {}", kTurnTimeout, missing_record(kSessionRunEndRecord, closed.error()));
    }
    co_return turn_error(*run.error);
  }
  co_await reservation.release();
  // The turn closed itself, a refused event included (its error is the
  // turn's); the wait only keeps what follows after its events.
  (void)co_await events_forwarded(*forwarding);
  if (!*outcome) {
    const bool aborted = outcome->error().message() == chat::kTurnAborted;
    std::string why = co_await unfinished_turn_why(state, outcome->error().joined(), aborted, run);
    run.error = why;
    co_return turn_error(std::move(why));
  }
  // A turn whose end its session does not hold did not end as scored.
  if (!closed) {
    run.error = missing_record(kSessionRunEndRecord, closed.error());
    co_return turn_error(*run.error);
  }
  if (std::optional<std::string> unfinished = eval::unfinished_turn_reason(**outcome)) {
    const bool aborted = chat::closing_status(**outcome) == chat::DoneStatus::kAborted;
    std::string why = co_await unfinished_turn_why(state, std::move(*unfinished), aborted, run);
    run.error = why;
    co_return turn_error(std::move(why));
  }
  std::int64_t end_ms = now_ms();
  std::vector<std::string> denied = eval::turn_denied_tools(**outcome);
  std::optional<std::string> final_text = eval::turn_final_text(**outcome);

  Result<eval::SessionTrajectory> after = co_await load_session_trajectory(state, run.session_id);
  if (!after) {
    run.error = fmt::format("failed to load final trajectory: {}", after.error().message());
    co_return turn_error(after.error().message());
  }
  eval::SessionTrajectory delta =
      eval::turn_trajectory_delta(*before, std::move(*after), denied, end_ms);
  records::TrajectoryScore score =
      eval::score_trajectory(delta, turn.expectations.value_or(records::TrajectoryExpectations{}));
  double threshold = turn.min_score.value_or(scenario_case.min_score);
  co_return ScenarioTurnResult{.status = eval::scored_turn_status(score, threshold),
                               .score = score.score,
                               .final_text = std::move(final_text),
                               .denied_tools = std::move(denied),
                               .error = std::nullopt};
}

// False when the judge gave no verdict (its error is logged).
boost::asio::awaitable<bool> judge_case(const std::string& answer_rubric,
                                        const llm::LlmClient& judge, ScenarioCaseResult& result) {
  std::string text =
      eval::scenario_judge_text(result.session_id, result.score, result.turn_results);
  Result<eval::JudgeResult> verdict = co_await eval::judge_trajectory(
      judge, std::move(text), eval::scenario_judge_rubric(answer_rubric));
  if (!verdict) {
    log::warn(kScenarioRunLogTarget, fmt::format("LlmJudge error: {}", verdict.error().message()),
              {{"session_id", result.session_id}});
    co_return false;
  }
  if (std::optional<eval::GoalVerdict> goal = eval::goal_achievement_verdict(*verdict)) {
    result.judge_score = goal->score;
    result.judge_explanation = std::move(goal->reasoning);
  }
  co_return true;
}

boost::asio::awaitable<void> run_scenario_suite_task(AppState state, records::ScenarioSuite suite,
                                                     records::EvalSuiteRunRecord record) {
  std::optional<llm::LlmClient> judge = startup_judge_client(state);
  records::ScenarioSuiteReport report;
  report.suite_id = suite.suite_id;
  for (const ScenarioCase& scenario_case : suite.cases) {
    PlayedScenarioCase played = co_await run_scenario_case(state, scenario_case, judge);
    (played.result.status == "pass" ? report.passed_count : report.failed_count) += 1;
    report.case_results.push_back(std::move(played.result));
    // The record names the switch that stopped a part of the run.
    if (played.kill_switch && !record.error) record.error = std::move(played.kill_switch);
  }
  report.passed = report.failed_count == 0 && !report.case_results.empty();
  record.completed_at_ms = now_ms();
  record.status = records::EvalRunStatus::kCompleted;
  record.passed = report.passed;
  record.passed_count = report.passed_count;
  record.failed_count = report.failed_count;
  // A run whose report cannot be appended would stay "running" in the
  // lists: a shorter line, without the report, says that it failed and why.
  records::EvalSuiteRunRecord unreported = record;
  record.scenario_report = std::move(report);
  Status stored = co_await store_eval_run_record(state, std::move(record));
  if (stored) co_return;
  unreported.status = records::EvalRunStatus::kError;
  std::string unstored = "the eval run record could not be stored: " + stored.error().message();
  unreported.error = unreported.error ? unstored + "; " + *unreported.error : unstored;
  // Should this line fail too, the run stays "running"; standard error has
  // a line for each failed append.
  (void)co_await store_eval_run_record(state, std::move(unreported));
}

}  // namespace

boost::asio::awaitable<Status> close_timed_out_turn(const AppState& state,
                                                    const std::string& session_id,
                                                    SessionRunReservation& reservation) {
  SessionClosing closing;
  closing.end.done = chat::DoneStatus::kError;
  closing.end.errors.push_back(kTurnTimeout);
  // Stored only while the turn is its session's current run: a turn that
  // closed itself first is not closed twice.
  closing.reservation = &reservation;
  // The calls the turn left noted out are audited and answered in the
  // close (settle_noted_calls), keeping the records of those that came back
  // once the turn's queue stored them.
  co_await write_queued_tool_audits(state);
  closing.also = [&session_id](store::OpenStore& open, chat::RunEnd&) -> Result<bool> {
    Result<std::vector<store::CallOut>> calls =
        store::list_session_calls_out(open.conn, session_id);
    if (!calls) return fail(std::move(calls.error()));
    if (calls->empty()) return true;
    Result<NotedCallsSettled> settled = settle_noted_calls(open, session_id, *calls, kTurnTimeout);
    if (!settled) return fail(std::move(settled.error()));
    return true;
  };
  co_return co_await close_session_run(state, session_id, std::move(closing));
}

boost::asio::awaitable<PlayedScenarioCase> run_scenario_case(
    const AppState& state, const ScenarioCase& scenario_case,
    const std::optional<llm::LlmClient>& judge) {
  CaseState run;
  run.session_id = "eval_scn_" + uuid_v4();
  co_await state.sessions->note_known(run.session_id);
  // A case whose session cannot be stored plays no turn: it ends in error
  // with the reason, its turns skipped.
  store::SessionUpsert open{run.session_id, "open",       std::nullopt,
                            std::nullopt,   std::nullopt, now_ms()};
  Status opened = co_await upsert_session(state, std::move(open));
  if (!opened) {
    log::warn(kScenarioRunLogTarget, "scenario session row not written",
              {{"session_id", run.session_id}, {"error", opened.error().message()}});
    run.error = "the scenario session could not be stored: " + opened.error().message();
  }

  auto started = std::chrono::steady_clock::now();
  for (const records::ScenarioTurn& turn : scenario_case.turns) {
    auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count());
    if (elapsed >= scenario_case.timeout_secs) {
      run.error = "case timeout";
      run.turns.push_back(turn_error("case timeout"));
    } else if (run.error) {
      run.turns.push_back(ScenarioTurnResult{.status = ScenarioStatus::kSkipped, .score = 0.0});
    } else {
      ScenarioTurnResult played =
          co_await run_scenario_turn(state, scenario_case, turn, run, elapsed);
      run.turns.push_back(std::move(played));
    }
  }

  Result<eval::SessionTrajectory> loaded = co_await load_session_trajectory(state, run.session_id);
  eval::SessionTrajectory trajectory =
      loaded ? std::move(*loaded) : eval::SessionTrajectory{run.session_id, {}, {}};
  std::vector<std::string> denied;
  for (const ScenarioTurnResult& turn : run.turns) {
    denied.insert(denied.end(), turn.denied_tools.begin(), turn.denied_tools.end());
  }
  for (eval::TrajectoryToolCall& call : eval::policy_deny_trajectory_calls(now_ms(), denied)) {
    trajectory.tool_calls.push_back(std::move(call));
  }
  records::TrajectoryScore score = eval::score_trajectory(trajectory, scenario_case.expectations);
  ScenarioStatus status =
      eval::scenario_case_status(run.error.has_value(), run.turns, score, scenario_case.min_score);

  ScenarioCaseResult result;
  result.case_id = scenario_case.case_id;
  result.session_id = run.session_id;
  result.status = std::string(json::enum_name(status));
  result.turn_results = std::move(run.turns);
  result.min_score = scenario_case.min_score;
  result.score = std::move(score);
  result.judge_rubric = scenario_case.answer_rubric;
  result.error = std::move(run.error);
  if (scenario_case.answer_rubric && judge) {
    // Under the armed kill switch the judge is not asked either, and a
    // judge the arming cut short is not heard (its request passes the
    // switch's gate): either way the case has no verdict, so it is in
    // error, named by the switch, never a pass, and the run's record names
    // the switch too.
    std::optional<std::string> engaged = co_await kill_switch_engaged(state);
    if (!engaged && !co_await judge_case(*scenario_case.answer_rubric, *judge, result)) {
      engaged = co_await kill_switch_engaged(state);
    }
    if (engaged) {
      result.status = std::string(json::enum_name(ScenarioStatus::kError));
      if (!result.error) result.error = *engaged;
      if (!run.kill_switch) run.kill_switch = std::move(engaged);
    }
  }
  co_return PlayedScenarioCase{std::move(result), std::move(run.kill_switch)};
}

boost::asio::awaitable<std::expected<std::string, ScenarioRunRefusal>> start_scenario_suite_run(
    const AppState& state, eval::RunScenarioSuiteRequest request) {
  std::optional<eval::ScenarioSuiteSource> source =
      eval::choose_scenario_source(std::move(request));
  if (!source) co_return refuse(400, eval::kScenarioSourceError);
  SuiteResult suite = co_await chosen_suite(state, std::move(*source));
  if (!suite) co_return std::unexpected(std::move(suite.error()));
  if (std::optional<std::string> invalid = eval::validate_scenario_suite(suite->cases)) {
    co_return refuse(400, fmt::format("Scenario suite validation failed: {}", *invalid));
  }

  records::EvalSuiteRunRecord record;
  record.run_id = "eval_scn_run_" + uuid_v4();
  record.suite_id = suite->suite_id;
  record.status = records::EvalRunStatus::kRunning;
  record.started_at_ms = now_ms();
  record.case_count = suite->cases.size();
  if (state.models->llm_config) record.model_profile = state.models->llm_config->model;
  record.plugin_versions = co_await enabled_plugin_versions(state);
  record.daemon_version = fmt::format("0.1.0-api{}", http::kApiVersion);
  const store::RunJournal<records::EvalSuiteRunRecord> journal = eval_run_journal(state);
  if (Status written = co_await journal.append(record); !written) {
    co_return refuse(
        500, fmt::format("Failed to write running status to store: {}", written.error().message()));
  }
  std::string run_id = record.run_id;
  spawn(run_scenario_suite_task(state, std::move(*suite), std::move(record)), "scenario_run");
  co_return run_id;
}

}  // namespace korvend::daemon
