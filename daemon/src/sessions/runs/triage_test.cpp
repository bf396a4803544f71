// Triage against the scripted fake provider: the grading of answers, the
// request the triage model gets, and which planner each grade leads to.
#include "daemon/src/sessions/runs/triage.hpp"

#include <gtest/gtest.h>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "core/src/planner/llm_planner.hpp"
#include "core/src/planner/testing.hpp"
#include "daemon/src/models/model_clients.hpp"
#include "daemon/src/state_testing.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::daemon {
namespace {

using korvend::testing::FakeAnswer;
using korvend::testing::FakeProvider;
using korvend::testing::kOpenAiChatPath;
using korvend::testing::openai_text_answer;

TEST(TriageTest, GradesOfAnswers) {
  // The size is in UTF-8 bytes, not characters; a Chinese character takes three.
  EXPECT_EQ(std::string(kTriageSystemPrompt).size(), 476u);
  // A known word inside a longer answer is not enough: "medium." and "easy medium" grade hard, as
  // does an empty answer.
  const std::pair<std::string, Difficulty> cases[] = {
      {"easy", Difficulty::kEasy},
      {" MEDIUM\n", Difficulty::kMedium},
      {"\u3000Easy\u00a0", Difficulty::kEasy},  // Unicode blanks
      {"medium.", Difficulty::kHard},
      {"hard", Difficulty::kHard},
      {"", Difficulty::kHard},
      {"easy medium", Difficulty::kHard},
  };
  for (const auto& [answer, grade] : cases) EXPECT_EQ(grade_difficulty(answer), grade) << answer;
}

class TriageRouteTest : public ::testing::Test {
 protected:
  // A state with the "regular" profile on the fake provider, a shared
  // planner, and a triage client when `triage_model` is given.
  void start(std::optional<std::string> triage_model) {
    // The model name differs from the triage model's, so it shows which profile a planner was
    // built from.
    llm::LlmConfig regular;
    regular.provider = "openai";
    regular.api_style = "openai";
    regular.base_url = fake_.base_url() + "/v1";
    regular.model = "regular-model";
    regular.api_key = "sk-test";
    settings::AgentSettings agent;
    agent.triage_model = std::move(triage_model);
    shared_ = std::make_shared<planner::testing::ScriptedJsonPlanner>();
    state_ = build_app_state(tmp_ / "plugins", shared_, data_paths(tmp_.path()), regular, agent);
  }

  PlannerChoice triage(std::string message) {
    return async_test::run_with_deadline(runtime_, triage_difficulty(state_, std::move(message)));
  }

  // The model the planner of the choice would ask; "shared" for the
  // daemon's planner.
  std::string planner_model(const PlannerChoice& choice) {
    // The shared planner is known by its pointer, which is why the fixture keeps one. Only another
    // planner is looked into for its model, and a null one gives "?".
    if (choice.planner == shared_) return "shared";
    auto* own = dynamic_cast<const planner::LlmPlanner*>(choice.planner.get());
    return own != nullptr ? own->client().config.model : "?";
  }

  korvend::testing::TempDir tmp_;
  FakeProvider fake_;
  Runtime runtime_;
  AppState state_;
  std::shared_ptr<planner::Planner> shared_;
};

TEST_F(TriageRouteTest, WithoutATriageModelNothingIsGraded) {
  start(std::nullopt);
  PlannerChoice choice = triage("easy question");
  EXPECT_EQ(planner_model(choice), "shared");
  EXPECT_FALSE(choice.difficulty.has_value());
  // Without a triage client the message must not reach the provider at all, however easy it
  // sounds.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(TriageRouteTest, EachGradeTakesItsRoute) {
  // The blanks around the name must be gone by the time it is used: the planners below report
  // "triage-model". The settings give only this name, so the address comes from the regular
  // profile.
  start("  triage-model ");
  struct Case {
    FakeAnswer answer;
    Difficulty grade;
    std::string planner;
  };
  Case cases[] = {
      {openai_text_answer(" MEDIUM\n", 1, 1), Difficulty::kMedium, "triage-model"},
      {openai_text_answer("easy", 1, 1), Difficulty::kEasy, "triage-model"},
      {openai_text_answer("medium.", 1, 1), Difficulty::kHard, "shared"},
      {openai_text_answer("hard", 1, 1), Difficulty::kHard, "shared"},
  };
  for (Case& c : cases) {
    fake_.enqueue(kOpenAiChatPath, std::move(c.answer));
    PlannerChoice choice = triage("plan something");
    // The grade is optional, and an empty one equals no grade, so this also checks that grading
    // took place.
    EXPECT_EQ(choice.difficulty, c.grade);
    EXPECT_EQ(planner_model(choice), c.planner);
  }

  // The request: the triage model, the prompt, the first 800 characters.
  std::string long_message;
  // Each "é" is one character but two bytes, which tells a cut by characters from a cut by bytes.
  for (int i = 0; i < 900; ++i) long_message += "é";
  fake_.enqueue(kOpenAiChatPath, openai_text_answer("hard", 1, 1));
  triage(long_message);
  nlohmann::json body = fake_.requests_to(kOpenAiChatPath).back().json();
  EXPECT_EQ(body["model"], "triage-model");
  EXPECT_EQ(body["messages"][0]["content"], kTriageSystemPrompt);
  std::string sent = body["messages"][1]["content"];
  // 800 characters of two bytes each are the first 1600 bytes of the 1800; a cut at 800 bytes
  // would leave only 400 characters.
  EXPECT_EQ(sent, long_message.substr(0, 1600));
}

TEST_F(TriageRouteTest, AFailedTriageFallsBackToTheSharedPlanner) {
  start("triage-model");
  fake_.enqueue(kOpenAiChatPath, FakeAnswer::text(400, "bad request"));
  ::testing::internal::CaptureStderr();
  // Runs between the start and the end of the capture, so the line printed by the failed call
  // lands in `err`.
  PlannerChoice choice = triage("anything");
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the beginning is compared, which leaves open what follows the status.
  EXPECT_TRUE(
      err.starts_with("korvend: triage LLM failed, falling back to Hard: LLM text "
                      "returned non-success status 400"))
      << err;
  // A failed call still sets a grade, unlike a state without a triage client, where it stays
  // empty.
  EXPECT_EQ(choice.difficulty, Difficulty::kHard);
  EXPECT_EQ(planner_model(choice), "shared");
}

}  // namespace
}  // namespace korvend::daemon
