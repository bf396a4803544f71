// A scripted model provider for tests: a small HTTP server on 127.0.0.1
// (a free port) that answers each path from a queue of scripted answers and
// keeps every request it received.
//
// It speaks whatever the script says; the helpers below build the usual
// shapes: Anthropic messages (plain JSON and SSE events), OpenAI chat
// completions (plain and streamed chunks), the subscription Responses
// stream and embeddings. An answer may wait before its head, stream its body
// in timed chunks, or drop the connection in the middle of the body.
//
// It is a small Beast server of its own rather than the daemon's, because it
// must misbehave on purpose (end a connection in the middle of a body). It
// runs on its own thread, so blocking clients in the test thread and a
// daemon child process can both talk to it. All methods are
// thread-safe. Destroying the provider stops the server and drops open
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvend::testing {

// Paths of the provider endpoints when a profile's base_url is base_url()
// (Anthropic style) or base_url() + "/v1" (OpenAI style). The subscription
// endpoint is reached by setting KORVEND_OPENAI_SUBSCRIPTION_BASE_URL to
// base_url(); embeddings by joining "/v1/embeddings" to base_url().
inline constexpr char kAnthropicMessagesPath[] = "/v1/messages";
inline constexpr char kOpenAiChatPath[] = "/v1/chat/completions";
inline constexpr char kSubscriptionPath[] = "/backend-api/codex/responses";
inline constexpr char kEmbeddingsPath[] = "/v1/embeddings";

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct StreamChunk {
  std::chrono::milliseconds delay{0};  // waited before this chunk is sent
  std::string data;
};

// Holds back the answers that carry it (FakeAnswer::held) until released,
// so that a test can act while the client waits for them.
class FakeHold {
 public:
  void release() { released_.store(true, std::memory_order_release); }
  bool released() const { return released_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> released_{false};
};

struct FakeAnswer {
  int status = 200;
  FakeHeaders headers;
  std::string body;
  // When set, the body is sent chunk by chunk (chunked encoding) and `body`
  // is ignored.
  std::optional<std::vector<StreamChunk>> chunks;
  // Waited before the answer's head is sent.
  std::chrono::milliseconds delay{0};
  // After the chunks, drop the connection without ending the body.
  bool close_mid_stream = false;
  // When set, nothing is sent before it is released (then the delay runs).
  std::shared_ptr<const FakeHold> hold;

  // A JSON body with "content-type: application/json".
  static FakeAnswer json(int status, const nlohmann::json& body);
  static FakeAnswer text(int status, std::string body,
                         std::string content_type = "text/plain; charset=utf-8");
  FakeAnswer&& with_header(std::string name, std::string value) &&;
  FakeAnswer&& after(std::chrono::milliseconds wait) &&;
  FakeAnswer&& held(std::shared_ptr<const FakeHold> until) &&;
};

// One server-sent event: an optional "event:" line and one "data:" line.
struct SseEvent {
  std::string event;  // empty: no event line
  nlohmann::json data;
};
std::string sse_frame(const SseEvent& event);
// A "text/event-stream" answer, one chunk per event, each sent after `gap`;
// `done_marker` adds a final "data: [DONE]" frame.
FakeAnswer sse_answer(const std::vector<SseEvent>& events, bool done_marker = false,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0));

// Typical answers. Token counts go into the provider's usage object.
FakeAnswer anthropic_text_answer(std::string_view text, uint64_t input_tokens,
                                 uint64_t output_tokens);
FakeAnswer anthropic_text_stream(const std::vector<std::string>& deltas, uint64_t input_tokens,
                                 uint64_t output_tokens);
FakeAnswer openai_text_answer(std::string_view text, uint64_t prompt_tokens,
                              uint64_t completion_tokens);
FakeAnswer openai_text_stream(const std::vector<std::string>& deltas, uint64_t prompt_tokens,
                              uint64_t completion_tokens);
// One streamed OpenAI-style text step (20 prompt and 2 completion tokens), as
// the end-to-end tests script a model's final answer.
FakeAnswer answer_step(const std::string& text);
// A streamed OpenAI-style step asking for these tool calls (finish reason
// "tool_calls"), with the given usage.
struct FakeToolCall {
  std::string id;
  std::string tool;
  nlohmann::json args;
};
FakeAnswer openai_tool_calls_stream(const std::vector<FakeToolCall>& calls,
                                    uint64_t prompt_tokens = 11, uint64_t completion_tokens = 3);
FakeAnswer subscription_text_stream(const std::vector<std::string>& deltas, uint64_t input_tokens,
                                    uint64_t output_tokens);
FakeAnswer embeddings_answer(const std::vector<std::vector<double>>& vectors);

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  FakeHeaders headers;
  std::string body;

  std::string_view path() const;
  // The first header of that name, ASCII case ignored.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; null when it is not JSON.
  nlohmann::json json() const;
};

// The first tool call of a model request's history (OpenAI chat messages,
// Responses input items or Anthropic content blocks) that has no answer
// before the next message of the conversation or before the end of the
// history; none when every call is answered.
std::optional<std::string> unanswered_tool_call(const nlohmann::json& body);

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Queues an answer for requests to `path` (the target without its query).
  void enqueue(std::string path, FakeAnswer answer);
  // Answers requests to `path` when its queue is empty. Without a queued or
  // default answer a request gets 404 "no answer scripted for <path>".
  void set_default(std::string path, FakeAnswer answer);
  // Answers requests to `path` that find their queue empty, before the
  // default; nullopt passes the request on to the default. Called on the
  // server's thread under its lock: it must not call back into the provider.
  using Responder = std::function<std::optional<FakeAnswer>(const ReceivedRequest& request)>;
  void set_responder(std::string path, Responder responder);
  // Queued answers not yet used for `path`.
  size_t queued(std::string_view path) const;

  // Every request received so far, in arrival order.
  std::vector<ReceivedRequest> requests() const;
  std::vector<ReceivedRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests have arrived; false on timeout.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

  // As real providers do: a request whose history holds a tool call without
  // its answer before the next message (or at its end) is answered 400
  // invalid_request_error, whatever is scripted, `after` it arrived. Off by
  // default.
  void refuse_unanswered_tool_calls(bool refuse,
                                    std::chrono::milliseconds after = std::chrono::milliseconds(0));
  // What each refused request was told, in arrival order.
  std::vector<std::string> refusals() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvend::testing
