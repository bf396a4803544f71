// Scripted planner steps for end-to-end runs on the fake provider: an
// OpenAI-style streamed answer that asks for tool calls.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_provider.hpp"

namespace korvend::testing {

struct PlannedCall {
  std::string id;
  std::string tool;
  nlohmann::json args;
};

// A streamed step asking for the calls in order, finishing with
// "tool_calls", with usage 11 prompt / 3 completion / 14 total tokens.
FakeAnswer openai_tool_step(const std::vector<PlannedCall>& calls);

}  // namespace korvend::testing
