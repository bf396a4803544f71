/*
 * Sends a planner request as a stream and rebuilds one whole answer from its events. Each
 * collector keeps the accumulated state and the reader in its own coroutine frame, lets
 * send_streamed feed the reader, and rebuilds the answer only if the read succeeded. Deltas and
 * retry notices leave through one sink, wrapped to run on the collector's executor.
 */
#include "core/src/planner/streamed_answer.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>

#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/unstreamed_answer.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "core/src/planner/openai_wire.hpp"

namespace korvend::planner {

namespace asio = boost::asio;

namespace {

// A sink that runs `sink` on `executor`: at once when called there (the
// transfer reads the body on the caller's executor), else posted. Either way
// every delta is handed over before the transfer's completion.
PlannerDeltaSink posting_to(asio::any_io_executor executor, PlannerDeltaSink sink) {
  // An empty sink must stay empty: wrapped, it would look callable to the test in send_streamed
  // and throw when called.
  if (!sink) return {};
  // Copies of the wrapper and posted calls share this one sink, so its state is not duplicated and
  // it lives until the last posted call has run.
  auto shared = std::make_shared<PlannerDeltaSink>(std::move(sink));
  return [executor = std::move(executor), shared](const PlannerDelta& delta) {
    // The delta is captured by copy, since a posted call may run after the caller's delta is gone.
    asio::dispatch(executor, [shared, delta] { (*shared)(delta); });
  };
}

// Sends the request with `reader` fed by the answer's body, then finishes
// the reader; a body that is no event stream is read by `whole` or fails.
// Each retry of the request reaches `deliver` as a RetryNotice.
asio::awaitable<Status> send_streamed(llm::LlmClient client, std::string url, llm::JsonText body,
                                      llm::SseStream& reader, llm::SseStream::WholeAnswer whole,
                                      PlannerDeltaSink deliver) {
  if (deliver) {
    // The client is this coroutine's own copy, so the caller's on_retry is untouched. The notice
    // is only a view and is copied into a string because delivery may happen later.
    client.on_retry = [deliver](std::string_view notice) {
      deliver(RetryNotice{std::string(notice)});
    };
  }
  llm::SendOptions options;
  // The reader is captured by reference; it lives in the frame of the collector, which stays
  // suspended until this send is done.
  options.on_chunk = [&reader](std::string_view chunk) { return reader.feed(chunk); };
  Result<net::HttpResponse> response = co_await llm::send_with_retries(
      client, std::move(url), std::move(body), kPlannerLabel, std::move(options));
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return reader.finish_answer(*response, whole);
}

}  // namespace

asio::awaitable<Result<nlohmann::json>> collect_chat_completion_stream(llm::LlmClient client,
                                                                       std::string url,
                                                                       llm::JsonText body,
                                                                       PlannerDeltaSink sink) {
  PlannerDeltaSink deliver = posting_to(co_await asio::this_coro::executor, std::move(sink));
  OpenAiStreamState state;
  llm::SseStream reader("failed to read LLM planner stream chunk",
                        [&](const nlohmann::json& event) -> Status {
                          // Accumulating comes first, so state.tool_calls already includes this
                          // event when the deltas are derived from it.
                          accumulate_openai_stream_chunk(event, state);
                          emit_openai_stream_deltas(event, state.tool_calls, deliver);
                          return {};
                        });
  Status read = co_await send_streamed(std::move(client), std::move(url), std::move(body), reader,
                                       llm::openai_answer_events, deliver);
  // Deltas already handed out are not taken back, but the partial state is dropped and the caller
  // gets the error instead of a half-built answer.
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return rebuild_openai_answer(state);
}

asio::awaitable<Result<nlohmann::json>> collect_anthropic_stream(llm::LlmClient client,
                                                                 std::string url,
                                                                 llm::JsonText body,
                                                                 PlannerDeltaSink sink) {
  PlannerDeltaSink deliver = posting_to(co_await asio::this_coro::executor, std::move(sink));
  AnthropicStreamState state;
  llm::SseStream reader("failed to read Anthropic planner stream chunk",
                        [&](const nlohmann::json& event) -> Status {
                          // State and sink go into one call here, so there is no separate step for
                          // emitting deltas as in the chat completion collector.
                          apply_anthropic_stream_event(event, state, deliver);
                          return {};
                        });
  Status read = co_await send_streamed(std::move(client), std::move(url), std::move(body), reader,
                                       llm::anthropic_answer_events, deliver);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return rebuild_anthropic_answer(state);
}

}  // namespace korvend::planner
