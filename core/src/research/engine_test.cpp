#include "core/src/research/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/ids.hpp"
#include "base/src/json_writer.hpp"
#include "core/src/research/expert_runners.hpp"

namespace korvend::research {
namespace {

using records::ResearchEvent;
using records::ResearchExpertReport;
using records::TokenUsage;

// The name is "Name " plus the id because tests rebuild the expected sub-question from it: expert
// "a" asked "btc" gives "Name a: btc". The empty fifth value is the tool list; nothing here needs
// a tool.
plugins::ResearchExpertRef expert(std::string id, std::vector<std::string> keywords) {
  return {id, "Name " + id, "domain", std::move(keywords), {}, "prompt"};
}

// Answers each expert from its script (default: "text of {id}"), and keeps
// the ids it was asked for.
class ScriptedRunner final : public ResearchExpertRunner {
 public:
  // Keyed by expert id. A value may be an error, which is how a test makes one expert fail while
  // the others still answer.
  std::map<std::string, Result<TextCompletion>> answers;

  boost::asio::awaitable<Result<std::string>> run_expert(records::ResearchExpertCall,
                                                         ResearchRequest) const override {
    // The engine is expected to take the variant that carries usage. Should it call this one, the
    // failure text shows up in the results instead of passing unnoticed.
    co_return fail("not used");
  }
  boost::asio::awaitable<Result<TextCompletion>> run_expert_with_usage(
      records::ResearchExpertCall call, ResearchRequest) const override {
    {
      // The coroutine runs on the runtime's worker while `asked` is called from the test's thread,
      // so both take the lock. The inner block ends it before the answer is looked up.
      std::lock_guard lock(mu_);
      asked_.push_back(call.expert_id);
    }
    auto it = answers.find(call.expert_id);
    // Gives back a copy, so the same script entry can answer again in a later run.
    if (it != answers.end()) co_return it->second;
    co_return TextCompletion{"text of " + call.expert_id, std::nullopt};
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // Mutable, like the list below, because the overridden method is const and still has to record
  // the call.
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

// Answers from its script and keeps what it was given.
class ScriptedSynthesizer final : public ResearchSynthesizer {
 public:
  // A test replaces this before `run`, with a text that carries usage or with an error. It is
  // copied out on each call.
  Result<TextCompletion> answer = TextCompletion{"report", std::nullopt};
  mutable int calls = 0;
  // Holds the reports of the latest call only. A loop that runs the engine several times must read
  // it before the next run.
  mutable std::vector<ResearchExpertReport> reports;
  mutable bool gate = false;

  boost::asio::awaitable<Result<std::string>> synthesize(ResearchRequest,
                                                         std::vector<ResearchExpertReport>,
                                                         bool) const override {
    co_return fail("not used");
  }
  boost::asio::awaitable<Result<TextCompletion>> synthesize_with_usage(
      ResearchRequest, std::vector<ResearchExpertReport> given, bool passed) const override {
    ++calls;
    // The list is taken over before the scripted answer is returned, so it is recorded even when
    // that answer is an error.
    reports = std::move(given);
    gate = passed;
    co_return answer;
  }
};

class ResearchEngineTest : public ::testing::Test {
 protected:
  // The request and the catalog are handed over, while the runner and the synthesizer stay
  // members, so what they recorded can be read once this returns.
  Result<std::vector<ResearchEvent>> run(ResearchRequest request,
                                         std::vector<plugins::ResearchExpertRef> catalog) {
    return async_test::run_with_deadline(
        runtime_, run_research(std::move(request), std::move(catalog), runner_, synthesizer_));
  }

  std::vector<std::string> types(const std::vector<ResearchEvent>& events) {
    std::vector<std::string> out;
    for (const ResearchEvent& e : events) out.push_back(e.type);
    return out;
  }

  // Finds the first event of that type and returns a reference into `events`, so the vector must
  // outlive the use. A miss is reported as a test failure and the first event is returned, only
  // because a reference has to come back; `events` must therefore not be empty.
  const ResearchEvent& of_type(const std::vector<ResearchEvent>& events, std::string_view type) {
    for (const ResearchEvent& e : events) {
      if (e.type == type) return e;
    }
    ADD_FAILURE() << "no event " << type;
    return events.front();
  }

  Runtime runtime_{Runtime::Options{.workers = 1}};
  ScriptedRunner runner_;
  ScriptedSynthesizer synthesizer_;
};

// Pins the matching rules and the plan built from them: which experts are called, in catalog
// order, with which sub-question and rationale.
TEST(ResearchPlanTest, MatchingAndRepeatedExperts) {
  // Six experts that all match "btc", two more than a plan takes, so the cut after the fourth is
  // visible.
  auto six = [] {
    std::vector<plugins::ResearchExpertRef> all;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) all.push_back(expert(id, {"btc"}));
    return all;
  };
  // Some cases turn on a detail. The blank keyword of three spaces does occur in "a   b", so only
  // the blank check keeps it out. " btc " is not in "btc outlook", which has no space in front,
  // but is in "the btc outlook". With a, a, b, c, d the four matches are a, a, b, c; dropping the
  // repeat leaves three calls, and d does not move up.
  const struct {
    const char* name;
    std::vector<plugins::ResearchExpertRef> catalog;
    std::string question;
    std::vector<std::string> called;
  } cases[] = {
      {"capitals in the question", {expert("a", {"btc"})}, "BTC outlook", {"a"}},
      {"capitals in the keyword", {expert("a", {"Outlook"})}, "btc outlook", {"a"}},
      {"full Unicode lower case", {expert("a", {"ÉTÉ"})}, "Marché d'été", {"a"}},
      {"a blank keyword never matches", {expert("a", {"   ", ""})}, "a   b", {}},
      {"spaces around a keyword are kept", {expert("a", {" btc "})}, "btc outlook", {}},
      {"... and match between words", {expert("a", {" btc "})}, "the btc outlook", {"a"}},
      {"the first matching keyword decides, once", {expert("a", {"b", "t"})}, "btc", {"a"}},
      {"no keyword found", {expert("a", {"eth"}), expert("b", {})}, "btc outlook", {}},
      {"six matching experts: the first four", six(), "btc", {"a", "b", "c", "d"}},
      {"an expert listed twice is called once",
       {expert("a", {"btc"}), expert("a", {"btc"})},
       "btc",
       {"a"}},
      {"four matches are counted before repeats go",
       {expert("a", {"btc"}), expert("a", {"btc"}), expert("b", {"btc"}), expert("c", {"btc"}),
        expert("d", {"btc"})},
       "btc",
       {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    records::ResearchPlan plan = plan_research(c.question, c.catalog);
    std::vector<std::string> called;
    for (const records::ResearchExpertCall& call : plan.calls) {
      called.push_back(call.expert_id);
      // The question appears as it was typed: lower-casing serves the matching only, so "BTC
      // outlook" keeps its capitals here.
      EXPECT_EQ(call.sub_question, "Name " + call.expert_id + ": " + c.question) << c.name;
      EXPECT_EQ(call.parallel_group, 1) << c.name;
    }
    EXPECT_EQ(called, c.called) << c.name;
    // The number is that of the calls left after repeats are dropped. The a, a, b, c case
    // therefore says 3, not 4.
    EXPECT_EQ(plan.rationale, called.empty() ? "no research expert matched the request"
                                             : "matched " + std::to_string(called.size()) +
                                                   " research experts from plugin catalog")
        << c.name;
  }
}

// An empty plan is a completed run, not an error: four events come back, and neither an expert nor
// the synthesizer is reached.
TEST_F(ResearchEngineTest, NoMatchingExpertEndsWithoutSynthesis) {
  Result<std::vector<ResearchEvent>> events =
      run({.question = "q", .run_id = "r1"}, {expert("a", {"btc"})});
  ASSERT_TRUE(events) << events.error().message();
  std::string written;
  for (const ResearchEvent& e : *events) {
    // One compact JSON object per line, so a single comparison covers the order of the events,
    // their keys and their values.
    written += json::compact(records::research_event_to_value(e)) + "\n";
  }
  // Keys come out sorted, and a field without a value is left out: the planning event has just its
  // run id and type. The unset scenario hint is still written, as an empty string. The rationale
  // appears three times, in the metadata, in the plan and as the fallback message.
  EXPECT_EQ(written,
            R"({"run_id":"r1","type":"planning"})"
            "\n"
            R"({"metadata":{"rationale":"no research expert matched the request",)"
            R"("scenario_hint":""},"plan":{"calls":[],"rationale":)"
            R"("no research expert matched the request"},"run_id":"r1","type":"expert_plan"})"
            "\n"
            R"({"message":"no research expert matched the request","run_id":"r1",)"
            R"("type":"no_plan_fallback"})"
            "\n"
            R"({"run_id":"r1","status":"completed","type":"done"})"
            "\n");
  EXPECT_EQ(synthesizer_.calls, 0);
  EXPECT_TRUE(runner_.asked().empty());
}

// Follows one full run. "BTC now" matches a by "btc" and b by "now", while x, looking for "eth",
// is skipped. Each expert's finished event comes before the next one's started event.
TEST_F(ResearchEngineTest, ExpertsOneAfterAnotherThenReviewAndSynthesis) {
  runner_.answers.emplace("b", TextCompletion{"b says", TokenUsage{.input_tokens = 5}});
  // A count of zero is not the same as no count: the final event below must still write
  // `output_tokens` as 0.
  synthesizer_.answer = TextCompletion{"the report", TokenUsage{.output_tokens = 0}};
  Result<std::vector<ResearchEvent>> events =
      run({.question = "BTC now", .scenario_hint = "bull"},
          {expert("a", {"btc"}), expert("x", {"eth"}), expert("b", {"now"})});
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(types(*events), (std::vector<std::string>{
                                "planning", "expert_plan", "expert_started", "expert_finished",
                                "expert_started", "expert_finished", "review", "final", "done"}));
  // The order in which the runner was really asked, as opposed to the order in which events were
  // written.
  EXPECT_EQ(runner_.asked(), (std::vector<std::string>{"a", "b"}));

  // The request has no run id, so one is generated. The prefix "research_" is 9 characters long,
  // and what follows must be a UUID. The prefix check is fatal because `substr(9)` throws on a
  // shorter string. The same id must then appear on every event.
  std::string run_id = events->front().run_id;
  ASSERT_TRUE(run_id.starts_with("research_")) << run_id;
  EXPECT_TRUE(is_uuid(run_id.substr(9))) << run_id;
  for (const ResearchEvent& e : *events) EXPECT_EQ(e.run_id, run_id);

  EXPECT_EQ(of_type(*events, "expert_plan").metadata,
            (nlohmann::json{{"rationale", "matched 2 research experts from plugin catalog"},
                            {"scenario_hint", "bull"}}));
  // Events are counted from 0: planning, expert_plan, then started and finished for a at 2 and 3,
  // and for b at 4 and 5.
  const ResearchEvent& second = (*events)[5];
  EXPECT_EQ(second.expert_id, "b");
  // The usage is written twice, in the event's metadata and inside the report. Only the input
  // count was scripted, so the other counts are absent.
  EXPECT_EQ(json::compact(records::research_event_to_value(second)),
            R"({"expert_id":"b","metadata":{"llm_usage":{"input_tokens":5}},"report":)"
            R"({"content":"b says","expert_id":"b","status":"completed","usage":)"
            R"({"input_tokens":5}},"run_id":")" +
                run_id + R"(","type":"expert_finished"})");
  // Expert a answered with the default text and no usage, so its finished event has no metadata at
  // all, rather than an empty usage object.
  EXPECT_TRUE((*events)[3].metadata.is_null());
  EXPECT_EQ(json::compact(records::research_event_to_value(of_type(*events, "final"))),
            R"({"final_report":"the report","metadata":{"llm_usage":{"output_tokens":0}},)"
            R"("run_id":")" +
                run_id + R"(","type":"final"})");
  // Two reports, not three: an expert that was not matched leaves no report behind.
  EXPECT_EQ(synthesizer_.reports.size(), 2u);
  EXPECT_EQ(synthesizer_.reports[1].content, "b says");
}

// The gate needs two completed experts. A failed expert is reported, named in the review and
// passed on to the synthesizer, but does not fail the run.
TEST_F(ResearchEngineTest, ReviewGateAndFailedExperts) {
  const struct {
    const char* name;
    std::vector<bool> succeed;  // per expert a, b
    std::uint64_t completed;
    std::vector<std::string> failed;
  } cases[] = {
      {"both completed", {true, true}, 2, {}},
      {"one completed is not enough", {true, false}, 1, {"b"}},
      {"all failed", {false, false}, 0, {"a", "b"}},
  };
  for (const auto& c : cases) {
    // The runner is shared by the cases, so a failure scripted for the previous one has to go
    // first.
    runner_.answers.clear();
    for (std::size_t i = 0; i < c.succeed.size(); ++i) {
      if (!c.succeed[i]) {
        // Builds the id from the position: 0 gives "a", 1 gives "b", in step with the catalog
        // below.
        std::string id(1, static_cast<char>('a' + i));
        // The error wraps a cause, so the check on the report can show that only the outer
        // message, "top", gets there.
        runner_.answers.emplace(id, std::unexpected(Error("top", Error("cause"))));
      }
    }
    Result<std::vector<ResearchEvent>> events =
        run({.question = "btc", .run_id = "r"}, {expert("a", {"btc"}), expert("b", {"btc"})});
    ASSERT_TRUE(events) << c.name;
    const ResearchEvent& review = of_type(*events, "review");
    EXPECT_EQ(review.completed_experts, c.completed) << c.name;
    EXPECT_EQ(review.reviewer_gate_passed, c.completed >= 2) << c.name;
    // The key is present even with no failures; the first case expects an empty list, not missing
    // metadata.
    EXPECT_EQ(review.metadata, (nlohmann::json{{"failed_experts", c.failed}})) << c.name;
    // The first case leaves the recorded gate at true, so false in the second shows that the
    // synthesizer was called again with the gate closed.
    EXPECT_EQ(synthesizer_.gate, c.completed >= 2) << c.name;
    for (const ResearchExpertReport& report : synthesizer_.reports) {
      if (report.status == records::ResearchExpertStatus::kFailed) {
        EXPECT_EQ(report.error, "top") << c.name;
        EXPECT_FALSE(report.content) << c.name;
      }
    }
    // Holds for the case where both experts fail too: the status tells that the run ended, not
    // that any expert succeeded.
    EXPECT_EQ(of_type(*events, "done").status, "completed") << c.name;
  }
}

// Unlike an expert's failure, an error from the synthesizer becomes the result of the whole run,
// and no events are returned.
TEST_F(ResearchEngineTest, FailedSynthesisFailsTheRun) {
  synthesizer_.answer = std::unexpected(Error("model down"));
  Result<std::vector<ResearchEvent>> events =
      run({.question = "btc", .run_id = "r"}, {expert("a", {"btc"})});
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "model down");
}

// Both parts produce fixed text without a model, so the report can be compared in full. Two
// experts complete, which opens the gate and selects the reviewer line below.
TEST_F(ResearchEngineTest, TemplateSynthesisWithFallbackExperts) {
  FallbackExpertRunner fallback;
  Result<std::vector<ResearchEvent>> events = async_test::run_with_deadline(
      runtime_,
      run_research_with_template({.question = "BTC outlook", .run_id = "r"},
                                 {expert("e1", {"btc"}), expert("e2", {"btc"})}, fallback));
  ASSERT_TRUE(events) << events.error().message();
  const ResearchEvent& final_event = of_type(*events, "final");
  EXPECT_EQ(final_event.final_report,
            "# Research Report\n\nQuestion: BTC outlook\n\n"
            "Reviewer: at least two experts completed, synthesis is enabled.\n\n"
            "## e1\ne1 baseline report for `BTC outlook`. Sub-question: Name e1: BTC outlook. "
            "This fallback uses plugin-declared expert scope and does not access external "
            "services directly.\n\n"
            "## e2\ne2 baseline report for `BTC outlook`. Sub-question: Name e2: BTC outlook. "
            "This fallback uses plugin-declared expert scope and does not access external "
            "services directly.\n\n");
  // No token counts are reported on this path, so the final event has no usage to carry.
  EXPECT_TRUE(final_event.metadata.is_null());
}

}  // namespace
}  // namespace korvend::research
