// A streamed model request answered with something other than an event
// stream: the body, cut into chunks, goes through the SSE line reader, and
// at its end through the whole-answer read of either wire format (a JSON
// answer turned into its events, or the error that says what came back);
// the events then fold into the planner's and the text completion's
// answers, as a streamed request reads them. The same body also goes
// through the read of an unstreamed request's whole answer. The first byte
// picks the format, the declared content type and whether the whole body
// was cut off; the rest is the body.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/text_stream.hpp"
#include "core/src/llm/unstreamed_answer.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "core/src/planner/openai_wire.hpp"
#include "fuzz/fuzz_input.hpp"
#include "fuzz/stream_input.hpp"

namespace planner = korvend::planner;
namespace llm = korvend::llm;

namespace {

constexpr const char* kContentTypes[] = {nullptr, "application/json", "text/event-stream",
                                         "text/html; charset=latin1"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const bool anthropic = (pick & 1) != 0;
  std::vector<std::string_view> chunks =
      korvend::fuzz::body_chunks(korvend::fuzz::as_text(data + 1, size - 1));

  korvend::net::HttpResponse response;
  response.status = 200;
  if (const char* type = kContentTypes[(pick >> 1) % 4]) {
    response.headers.emplace_back("content-type", type);
  }

  planner::OpenAiStreamState openai;
  planner::AnthropicStreamState anthropic_state;
  planner::PlannerDeltaSink sink = [](const planner::PlannerDelta&) {};
  llm::TextStreamState text = llm::new_stream_state();
  llm::SseStream reader("failed to read LLM planner stream chunk",
                        [&](const nlohmann::json& event) -> korvend::Status {
                          if (anthropic) {
                            planner::apply_anthropic_stream_event(event, anthropic_state, sink);
                            llm::handle_anthropic_text_stream_event(text, event);
                          } else {
                            planner::accumulate_openai_stream_chunk(event, openai);
                            planner::emit_openai_stream_deltas(event, openai.tool_calls, sink);
                            llm::handle_text_stream_event(text, event);
                          }
                          return {};
                        });
  for (std::string_view chunk : chunks) {
    if (!reader.feed(chunk)) break;
  }
  // The same body as the whole answer of an unstreamed request (a text
  // completion), read at once or cut off by its time limit.
  {
    korvend::net::HttpResponse whole = response;
    for (std::string_view chunk : chunks) whole.body += chunk;
    if ((pick & 8) != 0) {
      whole.body_error = korvend::Error("timed out");
      whole.body_timed_out = true;
    }
    korvend::Result<nlohmann::json> answer =
        llm::whole_answer_json(whole, "failed to decode the model's text response");
    if (answer) (void)llm::provider_error_message(*answer);
  }

  korvend::Status read = reader.finish_answer(
      response, anthropic ? llm::SseStream::WholeAnswer(llm::anthropic_answer_events)
                          : llm::SseStream::WholeAnswer(llm::openai_answer_events));
  if (!read) return 0;

  planner::ToolNameMap names = korvend::fuzz::sample_tool_names();
  if (anthropic) {
    nlohmann::json answer = planner::rebuild_anthropic_answer(anthropic_state);
    (void)planner::parse_anthropic_step(answer, names);
  } else {
    nlohmann::json answer = planner::rebuild_openai_answer(openai);
    (void)planner::parse_openai_step(answer, names);
  }
  return 0;
}
