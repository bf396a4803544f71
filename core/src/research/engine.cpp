/*
 * Plans a research run, asks the planned experts in turn and has a synthesizer write the report,
 * recording each stage as an event. The events gather in one vector that is handed over only when
 * the run ends, and they all carry the same run id. Expert failures are kept as data and the run
 * goes on, while a failed synthesis replaces the events with an error.
 */
#include "core/src/research/engine.hpp"

#include <fmt/format.h>

#include "base/src/text.hpp"
#include "core/src/research/expert_match.hpp"
#include "core/src/research/run_record.hpp"
#include "core/src/research/synthesizers.hpp"

namespace korvend::research {

using records::research_event_new;
using records::research_usage_metadata;
using records::ResearchEvent;
using records::ResearchExpertReport;
using records::ResearchExpertStatus;

records::ResearchPlan plan_research(std::string_view question,
                                    const std::vector<plugins::ResearchExpertRef>& catalog) {
  records::ResearchPlan plan;
  std::vector<std::string> seen;
  // The reference is mutable so that a call can be moved into the plan; its id is copied into seen
  // first. Four matches of which two share an id give three calls, and the rationale then says 3.
  for (records::ResearchExpertCall& call :
       match_expert_by_keyword(catalog, question, kMaxResearchExperts)) {
    if (text::list_contains_str(seen, call.expert_id)) continue;
    seen.push_back(call.expert_id);
    plan.calls.push_back(std::move(call));
  }
  plan.rationale =
      plan.calls.empty()
          ? std::string(kNoResearchExpertMatched)
          : fmt::format("matched {} research experts from plugin catalog", plan.calls.size());
  return plan;
}

// Request and catalog are taken by value so that they live in the coroutine's frame across its
// suspensions.
boost::asio::awaitable<Result<std::vector<ResearchEvent>>> run_research(
    ResearchRequest request, std::vector<plugins::ResearchExpertRef> catalog,
    const ResearchExpertRunner& runner, const ResearchSynthesizer& synthesizer) {
  std::string run_id = request.run_id.value_or(new_research_run_id());
  std::vector<ResearchEvent> events;
  // The returned reference is valid only until the next emit, which may reallocate the vector;
  // fill in an event before emitting another.
  auto emit = [&events, &run_id](std::string type) -> ResearchEvent& {
    return events.emplace_back(research_event_new(run_id, std::move(type)));
  };

  emit("planning");
  records::ResearchPlan plan = plan_research(request.question, catalog);
  ResearchEvent& planned = emit("expert_plan");
  planned.metadata = {{"rationale", plan.rationale}, {"scenario_hint", request.scenario_hint}};
  planned.plan = plan;
  if (plan.calls.empty()) {
    emit("no_plan_fallback").message = kNoResearchExpertMatched;
    emit("done");
    co_return events;
  }

  std::vector<ResearchExpertReport> reports;
  for (const records::ResearchExpertCall& call : plan.calls) {
    emit("expert_started").expert_id = call.expert_id;
    // Each answer is awaited before the next expert starts, so the started and finished events
    // never interleave.
    Result<TextCompletion> answer = co_await runner.run_expert_with_usage(call, request);
    ResearchExpertReport report{.expert_id = call.expert_id};
    if (answer) {
      report.status = ResearchExpertStatus::kCompleted;
      report.content = std::move(answer->text);
      report.usage = std::move(answer->usage);
    } else {
      report.status = ResearchExpertStatus::kFailed;
      report.error = answer.error().message();
    }
    ResearchEvent& finished = emit("expert_finished");
    finished.expert_id = call.expert_id;
    finished.metadata = research_usage_metadata(report.usage);
    // The event takes a copy, because the report itself is moved into the list for the synthesizer
    // next.
    finished.report = report;
    reports.push_back(std::move(report));
  }

  std::uint64_t completed = 0;
  // Starts as an array so that a run without failures reports [] and not null.
  nlohmann::json failed = nlohmann::json::array();
  for (const ResearchExpertReport& report : reports) {
    if (report.status == ResearchExpertStatus::kCompleted) {
      ++completed;
    } else {
      failed.push_back(report.expert_id);
    }
  }
  // A plan with a single call can never pass. A closed gate does not end the run: the synthesizer
  // is still asked and is told the result.
  bool gate_passed = completed >= 2;
  ResearchEvent& review = emit("review");
  review.reviewer_gate_passed = gate_passed;
  review.completed_experts = completed;
  review.metadata = {{"failed_experts", std::move(failed)}};

  Result<TextCompletion> synthesis =
      co_await synthesizer.synthesize_with_usage(request, std::move(reports), gate_passed);
  // The events gathered so far are dropped here.
  if (!synthesis) co_return std::unexpected(std::move(synthesis.error()));
  ResearchEvent& final_event = emit("final");
  final_event.final_report = std::move(synthesis->text);
  final_event.metadata = research_usage_metadata(synthesis->usage);
  emit("done");
  co_return events;
}

boost::asio::awaitable<Result<std::vector<ResearchEvent>>> run_research_with_template(
    ResearchRequest request, std::vector<plugins::ResearchExpertRef> catalog,
    const ResearchExpertRunner& runner) {
  TemplateSynthesizer synthesizer;
  // Awaited here, not just returned, because run_research holds a reference to the local
  // synthesizer.
  co_return co_await run_research(std::move(request), std::move(catalog), runner, synthesizer);
}

}  // namespace korvend::research
