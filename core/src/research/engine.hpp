// The research run engine: matches the question to the experts of the
// catalog by keyword, calls the matched experts one after another through an
// expert runner, reviews how many completed, has a synthesizer write the
// final report and returns the run's events. It knows nothing of HTTP,
// journals or models; the caller picks the runner and the synthesizer.
//
// A coroutine for any runtime task; it suspends only in the expert calls and
// the synthesis. The runner and the synthesizer must outlive the call.
// Dropping the call mid-way drops the expert call or synthesis in flight and
// produces nothing further.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/plugins/manifest.hpp"
#include "core/src/records/research_run.hpp"
#include "core/src/research/experts.hpp"
#include "core/src/research/request.hpp"

namespace korvend::research {

// At most this many experts are matched to one question (counted before
// repeated experts are dropped).
inline constexpr std::size_t kMaxResearchExperts = 4;

inline constexpr char kNoResearchExpertMatched[] = "no research expert matched the request";

// The plan for a question: the matched calls without repeated expert ids
// (the first call stays) and the rationale "matched {n} research experts
// from plugin catalog", or kNoResearchExpertMatched without calls.
records::ResearchPlan plan_research(std::string_view question,
                                    const std::vector<plugins::ResearchExpertRef>& catalog);

// The run's events: planning, expert_plan, then either no_plan_fallback
// and done (no call; the synthesizer is not asked), or one expert_started /
// expert_finished pair per call, review (the gate passes with 2 completed
// experts), final and done. A failing expert becomes a failed report; a
// failing synthesis fails the run with its error. The run id is the
// request's, else a new "research_" id.
boost::asio::awaitable<Result<std::vector<records::ResearchEvent>>> run_research(
    ResearchRequest request, std::vector<plugins::ResearchExpertRef> catalog,
    const ResearchExpertRunner& runner, const ResearchSynthesizer& synthesizer);

// run_research with the template synthesizer.
boost::asio::awaitable<Result<std::vector<records::ResearchEvent>>> run_research_with_template(
    ResearchRequest request, std::vector<plugins::ResearchExpertRef> catalog,
    const ResearchExpertRunner& runner);

}  // namespace korvend::research
