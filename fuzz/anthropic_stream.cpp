// Anthropic-style streamed answers: the body, cut into chunks, goes through
// the SSE line reader into the planner's stream fold and the text
// completion's; the rebuilt answer is then read as a planner step and a plan.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/src/llm/text_stream.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/stream_input.hpp"

namespace planner = korvend::planner;
namespace llm = korvend::llm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::vector<std::string_view> chunks =
      korvend::fuzz::body_chunks(korvend::fuzz::as_text(data, size));

  planner::AnthropicStreamState state;
  std::size_t deltas = 0;
  planner::PlannerDeltaSink sink = [&deltas](const planner::PlannerDelta&) { ++deltas; };
  llm::TextStreamState text = llm::new_stream_state();
  bool read =
      korvend::fuzz::read_sse_body(chunks, "failed to read Anthropic planner stream chunk",
                                   [&](const nlohmann::json& event) -> korvend::Status {
                                     planner::apply_anthropic_stream_event(event, state, sink);
                                     llm::handle_anthropic_text_stream_event(text, event);
                                     return {};
                                   });
  if (!read) return 0;

  planner::ToolNameMap names = korvend::fuzz::sample_tool_names();
  nlohmann::json answer = planner::rebuild_anthropic_answer(state);
  (void)planner::parse_anthropic_step(answer, names);
  (void)planner::parse_anthropic_plan_answer(answer, names);
  return 0;
}
