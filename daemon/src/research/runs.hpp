// Research runs in the daemon: the task that executes one run and streams
// its progress, the abort of a running run, and the research-runs journal
// (`research/research_runs.jsonl`) read back for the run list and detail.
//
// A running run is registered in the RunRegistry (RunKind::kResearch, by
// run id) with the sending end of its cancel signal and an owner token of
// its own. An abort, the kill switch or a newer run with the same id fires
// that signal; the run only listens while its engine runs, settles the
// calls its cut experts left out (settle_cut_child_calls) before it tells
// its end, and removes its entry at the end only while the entry is still
// its own.
//
// Coroutines for any task of the runtime. The journal is a store::RunJournal
// (read on each call, on the blocking pool; appends take no lock of the
// state).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/json_record.hpp"
#include "core/src/plugins/manifest.hpp"
#include "core/src/records/research_run.hpp"
#include "daemon/src/events/json_broadcast.hpp"
#include "daemon/src/state.hpp"
#include "daemon/src/store/run_journal.hpp"

namespace korvend::daemon {

// The body of POST /api/research. An absent scenario hint is empty (null is
// refused); a null run id is none.
struct ResearchBody {
  std::string question{};
  std::string scenario_hint{};
  std::optional<std::string> run_id{};
};
constexpr auto json_record(json::Tag<ResearchBody>) {
  using B = ResearchBody;
  return json::record<B>("ResearchBody", json::required("question", &B::question),
                         json::defaulted("scenario_hint", &B::scenario_hint),
                         json::defaulted("run_id", &B::run_id));
}

// The messages of one run's stream, in order: a channel with one receiver
// (the client's stream) that keeps the last 1024 messages, so a client that
// reads slowly lags (and is told) instead of the run's messages piling up.
inline constexpr std::size_t kResearchStreamCapacity = 1024;
using ResearchStream = JsonBroadcast;

// The research experts of the enabled plugins, in plugin order then each
// manifest's order, an expert whose id came earlier left out.
std::vector<plugins::ResearchExpertRef> research_expert_catalog(
    const std::vector<plugins::InstalledPlugin>& installed);

// Runs one research run, sending on `out`: {"run_id","type":"started"} at
// once, then either the run's events (after its record was appended to the
// journal), or {"error","run_id","type":"error"} and {"run_id","status":
// "error","type":"done"} when the engine failed or the run was aborted
// ("research run aborted"; nothing is journaled). The run is stored as
// open (runs/open_runs.hpp) before its experts run, so that start-up
// journals it when a stop cuts it short; one that cannot be stored so runs
// no expert and ends with that error. When the record cannot be
// appended, the run's events other than its `done` are sent, then the error
// ("the research run record could not be stored: <reason>") and the `done`
// with status "error". The run id is the body's, trimmed, else a new
// "research_" id. Model-backed experts and synthesis when the state holds a
// model profile whose clients can be built, else the fallback experts and
// the template synthesis. A receiver that went away stops nothing. Ends by
// closing `out` (it owns the sender).
boost::asio::awaitable<void> run_research_task(AppState state, ResearchBody body,
                                               ResearchStream out);

// Removes the entry of the run with this id (as given, not trimmed) and
// fires its cancel signal. Mind the sense, the inverse of
// send_cancel_signal: true when a run was still listening; false without an
// entry, without a signal left in it, or when the run no longer listened.
boost::asio::awaitable<bool> cancel_research_run(const AppState& state, std::string run_id);

// The research-runs journal of the state, keyed by run id.
store::RunJournal<records::ResearchRunRecord> research_run_journal(const AppState& state);

}  // namespace korvend::daemon
