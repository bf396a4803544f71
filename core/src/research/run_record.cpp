/*
 * Folds a run's ordered events into one summary record. A single pass gathers the expert ids, the
 * latest final text, the latest review and a tally of completed reports; after the pass the
 * review, if there was one, settles the count and the gate, and the tally does so otherwise. The
 * status is worked out separately from which event types occur.
 */
#include "core/src/research/run_record.hpp"

#include <algorithm>
#include <string>

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "base/src/text.hpp"

namespace korvend::research {

using records::ResearchEvent;
using records::ResearchExpertStatus;
using records::ResearchRunStatus;

namespace {

bool any_of_type(const std::vector<ResearchEvent>& events, std::string_view type) {
  return std::any_of(events.begin(), events.end(),
                     [type](const ResearchEvent& e) { return e.type == type; });
}

// Precedence decides here, not event order. A stream can hold both `no_plan_fallback` and `done`,
// so testing `done` first would turn such a run into kCompleted.
ResearchRunStatus run_status(const std::vector<ResearchEvent>& events) {
  if (any_of_type(events, "error")) return ResearchRunStatus::kFailed;
  if (any_of_type(events, "no_plan_fallback")) return ResearchRunStatus::kNoPlan;
  if (any_of_type(events, "done")) return ResearchRunStatus::kCompleted;
  return ResearchRunStatus::kRunning;
}

}  // namespace

std::string new_research_run_id() { return "research_" + uuid_v4(); }

records::ResearchRunRecord build_research_run_record(const ResearchRequest& request,
                                                     std::vector<ResearchEvent> events,
                                                     std::int64_t started_at_ms) {
  records::ResearchRunRecord record;
  if (request.run_id) {
    record.run_id = *request.run_id;
  } else if (!events.empty()) {
    record.run_id = events.front().run_id;
  } else {
    record.run_id = new_research_run_id();
  }
  record.question = request.question;
  record.scenario_hint = request.scenario_hint;
  record.status = run_status(events);
  record.started_at_ms = started_at_ms;

  const ResearchEvent* review = nullptr;
  std::uint64_t completed_reports = 0;
  for (const ResearchEvent& event : events) {
    // A report's id hides the event's own: an event with id "x" carrying a report by "y" adds just
    // "y", and "x" is listed only if another event names it.
    const std::string* named = event.report      ? &event.report->expert_id
                               : event.expert_id ? &*event.expert_id
                                                 : nullptr;
    if (named && !text::list_contains_str(record.experts_called, *named)) {
      record.experts_called.push_back(*named);
    }
    if (event.final_report) record.final_report = event.final_report;
    if (event.type == "review") review = &event;
    if (event.report && event.report->status == ResearchExpertStatus::kCompleted) {
      ++completed_reports;
    }
  }
  // The two sources are not mixed: with two completed reports and a review saying 1 and false, the
  // record says 1 and false.
  if (review) {
    record.completed_experts = review->completed_experts;
    record.reviewer_gate_passed = review->reviewer_gate_passed;
  } else {
    record.completed_experts = completed_reports;
    record.reviewer_gate_passed = completed_reports >= 2;
  }
  // `review` points into `events`, so this move has to stay below its last use.
  record.events = std::move(events);
  record.completed_at_ms = now_ms();
  return record;
}

}  // namespace korvend::research
