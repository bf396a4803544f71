// Helpers for the planner's tests: the scoped environment variable,
// capabilities, conversations and model clients for the scripted fake
// provider. Only for *_test.cpp files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/src/llm/client.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/session_message.hpp"
#include "tests/support/scoped_env.hpp"

namespace korvend::planner::testing {

using korvend::testing::ScopedEnv;

inline records::Capability capability(std::string tool_name, nlohmann::json schema = nullptr,
                                      std::string connector = "local") {
  records::Capability c;
  c.id = connector + "/" + tool_name;
  c.tool_name = std::move(tool_name);
  c.description = "Tool " + c.tool_name;
  c.schema = std::move(schema);
  c.connector_id = std::move(connector);
  return c;
}

inline chat::SessionMessage chat_message(chat::MessageRole role, std::string text,
                                         std::optional<std::string> tool_call_id = std::nullopt) {
  chat::SessionMessage m;
  m.role = role;
  m.text = std::move(text);
  m.tool_call_id = std::move(tool_call_id);
  return m;
}

// A profile for a provider at `base_url`; Anthropic style unless `style`
// says otherwise.
inline llm::LlmConfig fake_profile(std::string base_url, std::string style = "anthropic",
                                   std::string provider = "fake") {
  llm::LlmConfig config;
  config.provider = std::move(provider);
  config.api_style = std::move(style);
  config.base_url = std::move(base_url);
  config.model = "fake-model";
  config.api_key = "sk-test";
  config.request_timeout_seconds = 10;
  return config;
}

inline llm::LlmClient fake_client(llm::LlmConfig config) {
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(std::move(config), nullptr);
  EXPECT_TRUE(client.has_value()) << client.error().display();
  return client.value_or(llm::LlmClient{});
}

// Answers each plan_json request with the next scripted outcome ("planner
// script ran out" after the last) and keeps the requests. The step
// operations are not scripted. For one task at a time.
class ScriptedJsonPlanner final : public Planner {
 public:
  void add(Result<PlanOutcome> outcome) { outcomes_.push_back(std::move(outcome)); }

  std::vector<PlanRequest> requests;

  boost::asio::awaitable<Result<PlanOutcome>> plan_json(PlanRequest request,
                                                        Capabilities) const override {
    auto* self = const_cast<ScriptedJsonPlanner*>(this);
    self->requests.push_back(std::move(request));
    if (self->outcomes_.empty()) co_return fail("planner script ran out");
    Result<PlanOutcome> outcome = std::move(self->outcomes_.front());
    self->outcomes_.pop_front();
    co_return outcome;
  }
  boost::asio::awaitable<Result<PlannerStep>> plan_step(StepRequest, Capabilities) const override {
    co_return fail("not scripted");
  }
  boost::asio::awaitable<Result<PlannerStep>> plan_step_streaming(StepRequest, Capabilities,
                                                                  PlannerDeltaSink) const override {
    co_return fail("not scripted");
  }

 private:
  std::deque<Result<PlanOutcome>> outcomes_;
};

// A plan naming `tool` with `args`, and a usage of 10 input and 2 output
// tokens.
inline PlanOutcome tool_plan_outcome(std::string tool,
                                     nlohmann::json args = nlohmann::json::object()) {
  PlanOutcome outcome;
  outcome.plan = ToolPlan{std::move(tool), std::nullopt, std::nullopt, std::move(args)};
  outcome.usage = records::TokenUsage{.input_tokens = 10, .output_tokens = 2};
  return outcome;
}

}  // namespace korvend::planner::testing
