// The run record of a finished research run, derived from its events, and
// the run id it takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/records/research_run.hpp"
#include "core/src/research/request.hpp"

namespace korvend::research {

// The record of a run from its request, its events in emission order and
// its start time; `completed_at_ms` is the current time. The run id is the
// request's, else the first event's, else a new "research_" id. The experts
// called are the report's (else the event's own) expert ids in order of
// first appearance; the final report is the last one carried; the count and
// the gate come from the last `review` event, else from the completed
// reports (the gate then passes from 2 on). The status is `failed` with an
// `error` event, else `no_plan` with a `no_plan_fallback`, else `completed`
// with a `done`, else `running`. Pure apart from the clock and the id.
records::ResearchRunRecord build_research_run_record(const ResearchRequest& request,
                                                     std::vector<records::ResearchEvent> events,
                                                     std::int64_t started_at_ms);

// "research_" and a new random UUID.
std::string new_research_run_id();

}  // namespace korvend::research
