/*
 * Builds the server-sent events of one scripted model turn in three chunks: the tool calls, the
 * finish reason, then the token usage.
 */
#include "tests/support/planner_steps.hpp"

namespace korvend::testing {

namespace {

using nlohmann::json;

json chunk(json choices) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 0},
          {"model", "fake-model"},
          {"choices", std::move(choices)}};
}

}  // namespace

FakeAnswer openai_tool_step(const std::vector<PlannedCall>& calls) {
  json tool_calls = json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    // The arguments travel as a string that holds JSON, not as a nested object: args {"n":1}
    // becomes the text "{\"n\":1}".
    tool_calls.push_back(
        {{"index", i},
         {"id", calls[i].id},
         {"type", "function"},
         {"function", {{"name", calls[i].tool}, {"arguments", calls[i].args.dump()}}}});
  }
  // The usage chunk carries an empty choices array, so it adds nothing to the answer's content
  // after the finish reason has been sent.
  json usage = chunk(json::array());
  usage["usage"] = {{"prompt_tokens", 11}, {"completion_tokens", 3}, {"total_tokens", 14}};
  return sse_answer(
      {SseEvent{"", chunk({{{"index", 0},
                            {"delta", {{"role", "assistant"}, {"tool_calls", tool_calls}}},
                            {"finish_reason", nullptr}}})},
       SseEvent{
           "", chunk({{{"index", 0}, {"delta", json::object()}, {"finish_reason", "tool_calls"}}})},
       SseEvent{"", usage}},
      true);
}

}  // namespace korvend::testing
