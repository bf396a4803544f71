// OpenAI-style streamed answers (chat-completion chunks and Responses
// events): the body, cut into chunks, goes through the SSE line reader into
// the planner's stream fold and the text completion's, as the streamed
// planner and text requests read it; the rebuilt answer is then read as a
// planner step and a plan.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/src/llm/text_stream.hpp"
#include "core/src/planner/openai_wire.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/stream_input.hpp"

namespace planner = korvend::planner;
namespace llm = korvend::llm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::vector<std::string_view> chunks =
      korvend::fuzz::body_chunks(korvend::fuzz::as_text(data, size));

  planner::OpenAiStreamState state;
  std::size_t deltas = 0;
  planner::PlannerDeltaSink sink = [&deltas](const planner::PlannerDelta&) { ++deltas; };
  llm::TextStreamState text = llm::new_stream_state();
  bool read = korvend::fuzz::read_sse_body(chunks, "failed to read LLM planner stream chunk",
                                           [&](const nlohmann::json& event) -> korvend::Status {
                                             planner::accumulate_openai_stream_chunk(event, state);
                                             planner::emit_openai_stream_deltas(
                                                 event, state.tool_calls, sink);
                                             llm::handle_text_stream_event(text, event);
                                             return {};
                                           });
  if (!read) return 0;

  planner::ToolNameMap names = korvend::fuzz::sample_tool_names();
  nlohmann::json answer = planner::rebuild_openai_answer(state);
  (void)planner::parse_openai_step(answer, names);
  (void)planner::parse_openai_plan_answer(answer, names);
  return 0;
}
