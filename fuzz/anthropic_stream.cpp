// Anthropic-style streamed answers: the body, cut into chunks, goes through
// the SSE line reader into the planner's stream fold and the text
// completion's; the rebuilt answer is then read as a planner step and a plan.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/text_stream.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "core/src/planner/tool_names.hpp"
#include "fuzz/fuzz_input.hpp"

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
  llm::SseStream reader("failed to read Anthropic planner stream chunk",
                        [&](const nlohmann::json& event) -> korvend::Status {
                          planner::apply_anthropic_stream_event(event, state, sink);
                          llm::handle_anthropic_text_stream_event(text, event);
                          return {};
                        });
  for (std::string_view chunk : chunks) {
    if (!reader.feed(chunk)) break;
  }
  if (!reader.finish(std::nullopt)) return 0;

  planner::ToolNameMap names;
  names.add("fs.read_file");
  names.add("shell");
  nlohmann::json answer = planner::rebuild_anthropic_answer(state);
  (void)planner::parse_anthropic_step(answer, names);
  (void)planner::parse_anthropic_plan_answer(answer, names);
  return 0;
}
