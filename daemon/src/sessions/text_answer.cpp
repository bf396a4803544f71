#include "daemon/src/sessions/text_answer.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "base/src/async/cancel_signal.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/text_stream.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/wire_format.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"

namespace korvend::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSource = "llm_text_stream";

// A piece of the answer's body, or none once the body has ended.
using BodyChunk = std::optional<std::string>;
using ChunkQueue = UnboundedQueue<BodyChunk>;
// The answer's head, once the transfer has ended; none when it was stopped.
using SentAnswer = std::optional<Result<net::HttpResponse>>;

std::string count_text(const std::optional<std::uint64_t>& count) {
  return count ? std::to_string(*count) : "unknown";
}

chat::ChatEvent delta_event(const llm::StreamDelta& delta) {
  if (delta.kind == llm::StreamDelta::Kind::kText) {
    return chat::event_kind::TextDelta{delta.text,
                                       nlohmann::json{{"delta_kind", "text"}, {"source", kSource}}};
  }
  return chat::event_kind::ReasoningDelta{
      delta.text, nlohmann::json{{"delta_kind", "reasoning"}, {"source", kSource}}};
}

// The whole answer, with the byte length of its reasoning.
chat::ChatEvent final_text_event(const llm::TextStreamState& answer) {
  return chat::event_kind::Text{
      answer.text,
      nlohmann::json{{"reasoning_chars", answer.reasoning.size()}, {"source", kSource}}};
}

chat::ChatEvent usage_trace_event(const records::TokenUsage& usage) {
  return chat::new_trace_event(text_usage_trace_text(usage),
                               {{"llm_usage", records::token_usage_to_value(usage)}});
}

// Sends the request and queues the body as it arrives (on the transfer's
// thread), then the end marker. `stop` ends the transfer early.
asio::awaitable<void> transfer_answer(llm::LlmClient client, TextAnswerRequest request,
                                      ChunkQueue::Sender chunks, CancelSignal stop,
                                      SentAnswer& sent) {
  llm::SendOptions options;
  options.on_chunk = [chunks, stop](std::string_view chunk) {
    return !stop.is_cancelled() && chunks.send(BodyChunk(std::string(chunk)));
  };
  std::optional<Result<net::HttpResponse>> response =
      co_await stop.until_cancelled(llm::send_streaming_request(
          std::move(client), std::move(request.url), std::move(request.body), std::move(options)));
  if (response) sent = std::move(*response);
  chunks.send(BodyChunk());
}

// Reads the queued body line by line into the answer, publishing each new
// delta before the next chunk is looked at.
class AnswerReader {
 public:
  AnswerReader(const AppState& state, std::string session_id, const llm::WireFormat& format)
      : state_(state),
        session_id_(std::move(session_id)),
        lines_(llm::kTextStreamReadError, [this, &format](const nlohmann::json& event) {
          format.fold_text_stream_event(answer_, event);
          return Status();
        }) {}
  // The line reader's handler refers to this object.
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Until the end marker, or the first line that stops reading (which
  // also stops the transfer).
  asio::awaitable<Status> read(const ChunkQueue::Receiver& chunks, const SentAnswer& sent,
                               CancelSignal stop) {
    for (;;) {
      std::optional<BodyChunk> chunk = co_await chunks.recv();
      if (!chunk || !*chunk) break;
      bool going = lines_.feed(**chunk);
      co_await publish_deltas();
      if (!going) {
        stop.cancel();
        co_return lines_.finish(std::nullopt);
      }
    }
    if (!sent) co_return fail("LLM text stream request failed");
    if (!*sent) co_return fail(sent->error());
    Status end = lines_.finish((*sent)->body_error);
    co_await publish_deltas();
    co_return end;
  }

  // The whole text (unless blank), then the usage trace (when there is
  // usage).
  asio::awaitable<void> close() {
    if (!text::trim(answer_.text).empty()) co_await publish(final_text_event(answer_));
    if (answer_.usage && records::token_usage_has_any(*answer_.usage)) {
      co_await publish(usage_trace_event(*answer_.usage));
    }
  }

 private:
  asio::awaitable<void> publish(chat::ChatEvent event) {
    co_await publish_session_event(state_, session_id_,
                                   session_event_value(session_id_, std::move(event)));
  }

  asio::awaitable<void> publish_deltas() {
    for (; published_ < answer_.deltas.size(); ++published_) {
      co_await publish(delta_event(answer_.deltas[published_]));
    }
  }

  const AppState& state_;
  std::string session_id_;
  llm::TextStreamState answer_;
  std::size_t published_ = 0;  // deltas published so far
  llm::SseStream lines_;
};

asio::awaitable<void> read_answer(AnswerReader& reader, ChunkQueue::Receiver chunks,
                                  const SentAnswer& sent, CancelSignal stop, Status& read) {
  read = co_await reader.read(chunks, sent, std::move(stop));
}

}  // namespace

TextAnswerRequest text_answer_request(const llm::LlmConfig& profile,
                                      const std::string& user_prompt) {
  llm::WireRequest request = llm::wire_format_for(profile).text_stream_request(
      profile, kTextAnswerSystemPrompt, user_prompt);
  return {std::move(request.url), std::move(request.body)};
}

std::string text_usage_trace_text(const records::TokenUsage& usage) {
  return fmt::format("chat text usage: input_tokens={}, output_tokens={}, total_tokens={}",
                     count_text(usage.input_tokens), count_text(usage.output_tokens),
                     count_text(usage.total_tokens));
}

asio::awaitable<Status> stream_text_answer(const AppState& state, std::string session_id,
                                           planner::PlanRequest request) {
  const std::shared_ptr<const llm::LlmConfig>& profile = state.models->llm_config;
  if (!profile) co_return fail("LLM text response config missing");
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(*profile);
  if (!client) co_return fail(client.error().display());
  TextAnswerRequest sent_request =
      text_answer_request(*profile, planner::user_prompt_text(request));

  // The transfer runs on the blocking pool and queues the body; this task
  // reads the queue, so every delta is published before the next line is
  // taken, while the provider's bytes keep arriving.
  auto [chunks_in, chunks_out] = ChunkQueue::create();
  CancelSignal stop;
  SentAnswer sent;
  Status read;
  AnswerReader reader(state, session_id, llm::wire_format_for(*profile));
  auto executor = co_await asio::this_coro::executor;
  auto [order, transfer_error, read_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         transfer_answer(std::move(*client), std::move(sent_request),
                                         std::move(chunks_in), stop, sent),
                         asio::deferred),
          asio::co_spawn(executor, read_answer(reader, std::move(chunks_out), sent, stop, read),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (transfer_error) std::rethrow_exception(transfer_error);
  if (read_error) std::rethrow_exception(read_error);
  if (!read) co_return fail(std::move(read.error()));
  co_await reader.close();
  co_return Status();
}

}  // namespace korvend::daemon
