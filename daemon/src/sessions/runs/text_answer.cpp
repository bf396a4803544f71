#include "daemon/src/sessions/runs/text_answer.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/async/unbounded_queue.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/turn.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/llm/sse_stream.hpp"
#include "core/src/llm/text_stream.hpp"
#include "core/src/llm/transport.hpp"
#include "core/src/llm/wire_format.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/run_start.hpp"

namespace korvend::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSource = "llm_text_stream";

// What the transfer hands the reader: the events of the lines completed by
// one piece of the body (parsed as the piece arrives, in the transfer's body
// callback, so the reader only folds and publishes them), or, last, how
// reading the body ended.
using ParsedEvents = std::vector<nlohmann::json>;
using TransferItem = std::variant<ParsedEvents, Status>;
using ItemQueue = UnboundedQueue<TransferItem>;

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

// The line reader of the body on the transfer's side: each piece of the body
// is cut into lines whose events are gathered for the reader.
struct TransferLines {
  TransferLines()
      : stream(llm::kTextStreamReadError, [this](const nlohmann::json& event) {
          events.push_back(event);
          return Status();
        }) {}
  // The stream's handler refers to this object.
  TransferLines(const TransferLines&) = delete;
  TransferLines& operator=(const TransferLines&) = delete;

  ParsedEvents events;
  llm::SseStream stream;
  // A line stopped the read (and with it the transfer).
  bool stopped = false;
};

// Sends the request, parses the body's lines as they arrive and queues their
// events, then how the read ended: the error of a line that stopped it
// (which also stops the transfer), else the transport's, else the outcome of
// the last line and, for a body without events, of reading it as a whole
// answer of the format. The transfer also stops once nobody reads the queue.
asio::awaitable<void> transfer_answer(llm::LlmClient client, TextAnswerRequest request,
                                      const llm::WireFormat& format, ItemQueue::Sender items) {
  auto lines = std::make_shared<TransferLines>();
  llm::SendOptions options;
  options.on_chunk = [items, lines](std::string_view chunk) {
    const bool going = lines->stream.feed(chunk);
    lines->stopped = !going;
    if (!lines->events.empty()) {
      if (!items.send(TransferItem(std::move(lines->events)))) return false;
      lines->events.clear();
    }
    return going;
  };
  Result<net::HttpResponse> response = co_await llm::send_streaming_request(
      std::move(client), std::move(request.url), std::move(request.body), std::move(options));
  Status end;
  if (lines->stopped) {
    end = lines->stream.finish(std::nullopt);
  } else if (!response) {
    end = fail(response.error());
  } else {
    end = lines->stream.finish_answer(*response, [&format](const nlohmann::json& answer) {
      return format.whole_answer_events(answer);
    });
    if (!lines->events.empty()) items.send(TransferItem(std::move(lines->events)));
  }
  items.send(TransferItem(std::move(end)));
}

// Folds the queued events into the answer, publishing each new delta before
// the next events are looked at.
class AnswerReader {
 public:
  AnswerReader(const AppState& state, std::string session_id, const llm::WireFormat& format,
               RunEventsForwarding* forwarding)
      : state_(state),
        session_id_(std::move(session_id)),
        format_(format),
        forwarding_(forwarding) {}

  // Until the transfer says how reading ended.
  asio::awaitable<Status> read(const ItemQueue::Receiver& items) {
    for (;;) {
      std::optional<TransferItem> item = co_await items.recv();
      if (!item) co_return fail("LLM text stream request failed");
      if (Status* end = std::get_if<Status>(&*item)) co_return std::move(*end);
      for (const nlohmann::json& event : std::get<ParsedEvents>(*item)) {
        format_.fold_text_stream_event(answer_, event);
      }
      co_await publish_deltas();
    }
  }

  // The whole text (unless blank), then the usage trace (when there is
  // usage). The first event the store refused, as the answer's error.
  asio::awaitable<Status> close() {
    if (!text::trim(answer_.text).empty()) {
      if (Status sent = co_await publish(final_text_event(answer_)); !sent) co_return sent;
    }
    if (answer_.usage && records::token_usage_has_any(*answer_.usage)) {
      co_return co_await publish(usage_trace_event(*answer_.usage));
    }
    co_return Status();
  }

 private:
  asio::awaitable<Status> publish(chat::ChatEvent event) {
    nlohmann::json value = session_event_value(session_id_, std::move(event));
    auto write = [this, &value]() -> asio::awaitable<Status> {
      Result<nlohmann::json> sent =
          co_await publish_session_event(state_, session_id_, std::move(value));
      if (!sent) co_return fail(std::move(sent.error()));
      co_return Status();
    };
    Status sent = co_await run_write(state_, session_id_, forwarding_, std::move(write));
    if (!sent) co_return fail(chat::run_record_incomplete(chat::kEventRecord, sent.error()));
    co_return Status();
  }

  asio::awaitable<void> publish_deltas() {
    for (; published_ < answer_.deltas.size(); ++published_) {
      // Deltas are sent only, never stored: nothing to refuse.
      (void)co_await publish(delta_event(answer_.deltas[published_]));
    }
  }

  const AppState& state_;
  std::string session_id_;
  const llm::WireFormat& format_;
  RunEventsForwarding* forwarding_;  // null: the events are not a run's writes
  llm::TextStreamState answer_;
  std::size_t published_ = 0;  // deltas published so far
};

asio::awaitable<void> read_answer(AnswerReader& reader, ItemQueue::Receiver items, Status& read) {
  read = co_await reader.read(items);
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
                                           planner::PlanRequest request,
                                           std::function<bool()> stop_requested,
                                           RunEventsForwarding* forwarding) {
  const std::shared_ptr<const llm::LlmConfig>& profile = state.models->llm_config;
  if (!profile) co_return fail("LLM text response config missing");
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(*profile, state.models->gate);
  if (!client) co_return fail(client.error().display());
  client->stop_requested = std::move(stop_requested);
  TextAnswerRequest sent_request =
      text_answer_request(*profile, planner::user_prompt_text(request));

  // The transfer parses the body and queues its events as the pieces
  // arrive; this task reads the queue, so every delta is published before
  // the next events are taken, while the provider's bytes keep arriving.
  auto [items_in, items_out] = ItemQueue::create();
  Status read;
  const llm::WireFormat& format = llm::wire_format_for(*profile);
  AnswerReader reader(state, session_id, format, forwarding);
  auto executor = co_await asio::this_coro::executor;
  auto [order, transfer_error, read_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor,
                         transfer_answer(std::move(*client), std::move(sent_request), format,
                                         std::move(items_in)),
                         asio::deferred),
          asio::co_spawn(executor, read_answer(reader, std::move(items_out), read), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (transfer_error) std::rethrow_exception(transfer_error);
  if (read_error) std::rethrow_exception(read_error);
  if (!read) co_return fail(std::move(read.error()));
  co_return co_await reader.close();
}

}  // namespace korvend::daemon
