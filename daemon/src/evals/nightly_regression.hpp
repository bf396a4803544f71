// The nightly eval regression: once a night the daemon scores the sessions
// most recently active in the tool-call journal by the trajectory rule
// checks (trading tools forbidden) and, when the "regular" model profile was
// loaded, by the LLM judge on a five-item rubric; it appends one record of
// suite "nightly_regression" to the eval-runs journal and sends the summary
// with every per-session detail to the dashboard streams.
//
// The job never fails as a whole: a session whose trajectory cannot be
// loaded is skipped and a failed judge call leaves its detail without a
// verdict, each with a structured warning; while the kill switch is armed
// the judge is not asked ("judge skipped: kill switch engaged...").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "core/src/eval/judge.hpp"
#include "core/src/records/eval_run.hpp"

namespace korvend::daemon {

struct AppState;

inline constexpr std::size_t kNightlySessionLimit = 20;
inline constexpr char kNightlySuiteId[] = "nightly_regression";

// The distinct ids of the session ids of the tool-call journal's records (in
// file order), taken from the last to the first, at most `limit`.
std::vector<std::string> recent_session_ids(const std::vector<std::string>& session_ids,
                                            std::size_t limit = kNightlySessionLimit);

// The five rubric items of the nightly judge, with their level texts.
std::vector<eval::RubricItem> nightly_rubric();

// "Session {} — {} tool calls, score {:.2}, issues: {}" (issues joined by
// "; ", or "none").
std::string nightly_trajectory_text(const std::string& session_id,
                                    const records::TrajectoryScore& score);

// One evaluation: sessions, scores, judge verdicts, record and broadcast.
// Writes and sends nothing when no session could be scored.
boost::asio::awaitable<void> run_nightly_eval_regression(AppState state);

// The body of the nightly job: the evaluation, then the plain line "korvend
// nightly eval regression completed" on standard output, always.
boost::asio::awaitable<void> eval_regression(AppState state);

// The nightly table's callback: spawns eval_regression detached on the
// calling thread's runtime with a copy of the state.
void start_eval_regression(const AppState& state);

}  // namespace korvend::daemon
