#include "daemon/src/research/runs.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/src/async/runtime.hpp"
#include "base/src/clock.hpp"
#include "base/src/heap.hpp"
#include "base/src/stderr_line.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/research/engine.hpp"
#include "core/src/research/expert_runners.hpp"
#include "core/src/research/run_record.hpp"
#include "core/src/research/synthesizers.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/plugins/plugins.hpp"
#include "daemon/src/research/tool_invoker.hpp"
#include "daemon/src/runs/open_runs.hpp"
#include "daemon/src/runs/service.hpp"
#include "daemon/src/sessions/runs/child_session.hpp"
#include "daemon/src/tools/catalog.hpp"
#include "daemon/src/tools/executor.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

namespace {

using records::ResearchEvent;
using records::ResearchRunRecord;
using EventsResult = Result<std::vector<ResearchEvent>>;

constexpr char kResearchAborted[] = "research run aborted";

// The engine with model-backed experts and synthesis when the profile's two
// clients can be built, else with the fallback experts and the template.
// The tool calls' records that could not be stored are noted in `missing`,
// and each call is told to `noted` before it leaves.
boost::asio::awaitable<EventsResult> execute_research(
    AppState state, research::ResearchRequest request,
    std::vector<plugins::ResearchExpertRef> experts, std::vector<records::Capability> tools,
    std::shared_ptr<MissingToolRecord> missing, std::shared_ptr<ChildCallsNoted> noted) {
  if (std::shared_ptr<const llm::LlmConfig> profile = state.models->llm_config) {
    auto invoker = std::make_shared<const ExecutorResearchToolInvoker>(state, std::move(missing),
                                                                       std::move(noted));
    llm::LlmResult<llm::LlmClient> expert_client =
        llm::new_llm_client(*profile, state.models->gate);
    llm::LlmResult<llm::LlmClient> synthesis_client =
        llm::new_llm_client(*profile, state.models->gate);
    if (expert_client && synthesis_client) {
      research::LlmExpertRunner runner(std::move(*expert_client), std::move(tools), {}, experts,
                                       std::move(invoker));
      research::LlmSynthesizer synthesizer(std::move(*synthesis_client));
      co_return co_await research::run_research(std::move(request), std::move(experts), runner,
                                                synthesizer);
    }
    const llm::LlmError& error = expert_client ? synthesis_client.error() : expert_client.error();
    print_stderr_line(fmt::format("korvend research LLM executor disabled: {}", error.display()));
  }
  research::FallbackExpertRunner fallback;
  co_return co_await research::run_research_with_template(std::move(request), std::move(experts),
                                                          fallback);
}

}  // namespace

std::vector<plugins::ResearchExpertRef> research_expert_catalog(
    const std::vector<plugins::InstalledPlugin>& installed) {
  std::vector<plugins::ResearchExpertRef> experts;
  std::vector<std::string> ids;
  for (const plugins::InstalledPlugin& plugin : installed) {
    if (!plugin.enabled) continue;
    for (const plugins::ResearchExpertRef& expert : plugin.manifest.research_experts) {
      if (text::list_contains_str(ids, expert.id)) continue;
      ids.push_back(expert.id);
      experts.push_back(expert);
    }
  }
  return experts;
}

boost::asio::awaitable<void> run_research_task(AppState state, ResearchBody body,
                                               ResearchStream out) {
  // A receiver that went away loses the message; the run goes on.
  auto send = [&out](nlohmann::json message) { (void)out.send(std::move(message)); };
  std::string run_id =
      store::asked_or_new_run_id(body.run_id, [] { return research::new_research_run_id(); });
  // An earlier run under this id is aborted.
  RunKey key{RunKind::kResearch, run_id};
  RunTicket registered = co_await state.runs->register_replacing(std::move(key));
  send({{"run_id", run_id}, {"type", "started"}});
  auto send_failure = [&send, &run_id](std::string error) {
    send({{"error", std::move(error)}, {"run_id", run_id}, {"type", "error"}});
    send({{"run_id", run_id}, {"status", "error"}, {"type", "done"}});
  };
  // A run started while the kill switch is armed asks no model: it ends at
  // once as an aborted run does, naming the switch and its reason.
  if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
    send_failure(std::string(kResearchAborted) + ": " + *engaged);
    co_await state.runs->release(registered.key, registered.run_id);
    co_return;
  }

  const std::filesystem::path& plugins_dir = state.config->plugins_dir;
  auto load = [&plugins_dir] { return load_installed_plugins(plugins_dir); };
  PluginResult<std::vector<plugins::InstalledPlugin>> installed = co_await run_blocking(load);
  // A plugin store that cannot be read offers no expert.
  std::vector<plugins::ResearchExpertRef> experts =
      installed ? research_expert_catalog(*installed) : std::vector<plugins::ResearchExpertRef>{};
  CapabilityCatalog tools = co_await list_capabilities(state);
  std::int64_t started_at_ms = now_ms();
  research::ResearchRequest request{body.question, body.scenario_hint, run_id};

  // Stored as open before any expert runs, owing the record of a run a stop
  // cut short: start-up journals it when the run never ends.
  std::vector<ResearchEvent> cut_events(1);
  cut_events.front().type = "error";
  cut_events.front().run_id = run_id;
  cut_events.front().message = kRunCutByStop;
  Result<std::int64_t> open = co_await open_journaled_run(
      state, kResearchRunKind, run_id, started_at_ms,
      json::to_value(research::build_research_run_record(request, cut_events, started_at_ms)));
  if (!open) {
    send_failure(open.error().joined());
    co_await state.runs->release(registered.key, registered.run_id);
    co_return;
  }

  auto missing = std::make_shared<MissingToolRecord>();
  auto noted = std::make_shared<ChildCallsNoted>();
  auto run = execute_research(state, request, std::move(experts), std::move(tools.capabilities),
                              missing, noted);
  std::optional<EventsResult> raced = co_await registered.cancel.until_received(std::move(run));
  if (raced && *raced) {
    ResearchRunRecord record = research::build_research_run_record(request, **raced, started_at_ms);
    // Without its record, or a record of one of its tool calls, the findings
    // still reach the client, but the run does not end as completed, in its
    // stream or in its journaled record.
    std::optional<std::string> unrecorded_call = missing->first();
    if (unrecorded_call) record.status = records::ResearchRunStatus::kFailed;
    const store::RunJournal<ResearchRunRecord> journal = research_run_journal(state);
    Status journaled = co_await journal.append_or_report(record);
    // The record the journal refused stays owed.
    std::optional<nlohmann::json> owed;
    if (!journaled) owed = json::to_value(record);
    co_await close_journaled_run(state, *open, std::move(owed));
    const bool complete = journaled && !unrecorded_call;
    for (const ResearchEvent& event : **raced) {
      if (complete || event.type != "done") send(records::research_event_to_value(event));
    }
    if (!journaled) {
      send_failure("the research run record could not be stored: " + journaled.error().message());
    } else if (unrecorded_call) {
      send_failure("run record incomplete: " + *unrecorded_call);
    }
  } else if (raced) {
    // The error with its causes, as a session run tells it; not journaled.
    co_await close_journaled_run(state, *open, std::nullopt);
    send_failure(raced->error().joined());
  } else {
    // Cut short: by the kill switch, when it is armed now, named so.
    std::string aborted = kResearchAborted;
    if (std::optional<std::string> engaged = co_await kill_switch_engaged(state)) {
      aborted += ": " + *engaged;
    }
    // The experts have ended: the calls they left out are settled before
    // the run's end is told, each audited once.
    Status settled = co_await settle_cut_child_calls(state, *noted, aborted, kSourceResearch);
    if (!settled) aborted += "; " + settled.error().message();
    // An aborted run is not journaled.
    co_await close_journaled_run(state, *open, std::nullopt);
    send_failure(std::move(aborted));
  }

  // A newer run under this id keeps its entry.
  co_await state.runs->release(registered.key, registered.run_id);
  // The run's events, reports and record are freed with this task; a
  // streamed answer gets no release from the server after it.
  release_free_heap_soon();
}

boost::asio::awaitable<bool> cancel_research_run(const AppState& state, std::string run_id) {
  RunKey key{RunKind::kResearch, std::move(run_id)};
  co_return co_await state.runs->remove_and_cancel(std::move(key));
}

store::RunJournal<ResearchRunRecord> research_run_journal(const AppState& state) {
  return {"research", state.config->research_runs_path, &ResearchRunRecord::run_id};
}

}  // namespace korvend::daemon
