/*
 * Serves scripted HTTP answers on a loopback port from one thread that runs a Boost.Asio
 * io_context. The accept loop starts a coroutine per connection, which reads a request, lets
 * take() record it and choose the answer, waits out that answer's hold and delay, and writes it
 * whole or in chunks. Test threads add answers and read the recorded requests through
 * FakeProvider, which shares that state with take() under one mutex. Free functions build answers
 * in the shapes of several model APIs, and unanswered_tool_call checks a request's history for
 * calls left open.
 */
#include "tests/support/fake_provider.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "tests/support/fake_provider_client.hpp"

namespace korvend::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// 64 MiB, in place of Beast's much smaller default limit for requests. A longer body makes the
// read fail, which ends the connection with the request neither recorded nor answered.
constexpr size_t kMaxRequestBytes = 64 * 1024 * 1024;

// Folds ASCII letters only and ignores the locale, which is enough for header names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Without a '?' find gives npos and the whole target is kept; "/v1/x?a=1" gives "/v1/x". The
// result is a view into `target` and must not outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

asio::awaitable<void> wait(std::chrono::milliseconds duration) {
  // A zero delay returns without a timer, so answers with no delay set do not go back through the
  // event loop here.
  if (duration.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple hands back an error as a value, so a cancelled timer ends the wait early instead of
  // throwing.
  co_await timer.async_wait(asio::as_tuple(use_awaitable));
}

template <class Message>
void add_headers(const FakeHeaders& headers, Message& message) {
  // insert keeps fields that share a name side by side, where set would replace the earlier one.
  for (const auto& [name, value] : headers) message.insert(name, value);
}

nlohmann::json usage_anthropic(uint64_t input, uint64_t output) {
  return {{"input_tokens", input}, {"output_tokens", output}};
}

nlohmann::json usage_openai(uint64_t prompt, uint64_t completion) {
  return {{"prompt_tokens", prompt},
          {"completion_tokens", completion},
          {"total_tokens", prompt + completion}};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

}  // namespace

// The probe of the client whose request the server thread is answering,
// while its answer is chosen (answered_client_gone).
thread_local std::function<bool()> answered_client;

std::function<bool()> answered_client_gone() {
  // The copy shares ownership of the connection's state, so it may be kept and called after the
  // answer was chosen. Outside that moment, or on another thread, the caller gets a probe that
  // reports false.
  return answered_client ? answered_client : [] { return false; };
}

FakeAnswer FakeAnswer::json(int status, const nlohmann::json& body) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers = {{"content-type", "application/json"}};
  answer.body = korvend::json::compact(body);
  return answer;
}

FakeAnswer FakeAnswer::text(int status, std::string body, std::string content_type) {
  FakeAnswer answer;
  answer.status = status;
  answer.headers = {{"content-type", std::move(content_type)}};
  answer.body = std::move(body);
  return answer;
}

// Callable on temporaries only, for chaining. The result refers to that same temporary, so it has
// to be moved or copied into an object before the full expression ends.
FakeAnswer&& FakeAnswer::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

FakeAnswer&& FakeAnswer::after(std::chrono::milliseconds wait) && {
  delay = wait;
  return std::move(*this);
}

// serve_connection checks the hold every 5 ms and sends nothing until it is released. The hold is
// shared, so the test can keep its own pointer to release it by.
FakeAnswer&& FakeAnswer::held(std::shared_ptr<const FakeHold> until) && {
  hold = std::move(until);
  return std::move(*this);
}

std::string sse_frame(const SseEvent& event) {
  std::string out;
  // An unnamed event gets no "event:" line, as in the chat completion streams below. The empty
  // line written after the data is what ends a frame; a raw line feed inside the data would split
  // it.
  if (!event.event.empty()) out += "event: " + event.event + "\n";
  out += "data: " + korvend::json::compact(event.data) + "\n\n";
  return out;
}

FakeAnswer sse_answer(const std::vector<SseEvent>& events, bool done_marker,
                      std::chrono::milliseconds gap) {
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  std::vector<StreamChunk> chunks;
  // The gap comes before each chunk, the first and the done marker included: 3 events with a
  // marker and a gap of 10 ms take at least 40 ms.
  for (const SseEvent& event : events) chunks.push_back({gap, sse_frame(event)});
  if (done_marker) chunks.push_back({gap, "data: [DONE]\n\n"});
  answer.chunks = std::move(chunks);
  return answer;
}

FakeAnswer anthropic_text_answer(std::string_view text, uint64_t input_tokens,
                                 uint64_t output_tokens) {
  return FakeAnswer::json(200, {{"id", "msg_fake_1"},
                                {"type", "message"},
                                {"role", "assistant"},
                                {"model", "fake-model"},
                                {"content", {{{"type", "text"}, {"text", text}}}},
                                {"stop_reason", "end_turn"},
                                {"stop_sequence", nullptr},
                                {"usage", usage_anthropic(input_tokens, output_tokens)}});
}

FakeAnswer anthropic_text_stream(const std::vector<std::string>& deltas, uint64_t input_tokens,
                                 uint64_t output_tokens) {
  std::vector<SseEvent> events;
  // The output count here is only a starting value of 1; the caller's output_tokens follows in
  // message_delta, so a reader has to take the later one.
  events.push_back({"message_start",
                    {{"type", "message_start"},
                     {"message",
                      {{"id", "msg_fake_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", "fake-model"},
                       {"content", nlohmann::json::array()},
                       {"stop_reason", nullptr},
                       {"usage", usage_anthropic(input_tokens, 1)}}}}});
  // The whole text is one block at index 0, opened once and closed once. With no deltas the block
  // is still opened and closed, and the message is a valid empty one.
  events.push_back({"content_block_start",
                    {{"type", "content_block_start"},
                     {"index", 0},
                     {"content_block", {{"type", "text"}, {"text", ""}}}}});
  for (const std::string& delta : deltas) {
    events.push_back({"content_block_delta",
                      {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", delta}}}}});
  }
  events.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}});
  events.push_back({"message_delta",
                    {{"type", "message_delta"},
                     {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                     {"usage", {{"output_tokens", output_tokens}}}}});
  events.push_back({"message_stop", {{"type", "message_stop"}}});
  return sse_answer(events);
}

FakeAnswer openai_text_answer(std::string_view text, uint64_t prompt_tokens,
                              uint64_t completion_tokens) {
  return FakeAnswer::json(200, {{"id", "chatcmpl-fake"},
                                {"object", "chat.completion"},
                                {"created", 0},
                                {"model", "fake-model"},
                                {"choices",
                                 {{{"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", text}}},
                                   {"finish_reason", "stop"}}}},
                                {"usage", usage_openai(prompt_tokens, completion_tokens)}});
}

static nlohmann::json openai_chunk(nlohmann::json choices) {
  return nlohmann::json{{"id", "chatcmpl-fake"},
                        {"object", "chat.completion.chunk"},
                        {"created", 0},
                        {"model", "fake-model"},
                        {"choices", std::move(choices)}};
}

FakeAnswer openai_text_stream(const std::vector<std::string>& deltas, uint64_t prompt_tokens,
                              uint64_t completion_tokens) {
  auto chunk = openai_chunk;
  std::vector<SseEvent> events;
  // The first chunk brings the role with empty text; the later ones carry text alone.
  events.push_back({"", chunk({{{"index", 0},
                                {"delta", {{"role", "assistant"}, {"content", ""}}},
                                {"finish_reason", nullptr}}})});
  for (const std::string& delta : deltas) {
    events.push_back(
        {"", chunk({{{"index", 0}, {"delta", {{"content", delta}}}, {"finish_reason", nullptr}}})});
  }
  events.push_back(
      {"",
       chunk({{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", "stop"}}})});
  // Token counts travel in a last chunk whose "choices" is empty, so a client must not expect a
  // first choice in every chunk. It is sent whether or not the request asked for usage.
  nlohmann::json usage = chunk(nlohmann::json::array());
  usage["usage"] = usage_openai(prompt_tokens, completion_tokens);
  events.push_back({"", usage});
  return sse_answer(events, true);
}

// Fixed counts of 20 prompt and 2 completion tokens, so the reported total is 22 whatever the text
// is.
FakeAnswer answer_step(const std::string& text) { return openai_text_stream({text}, 20, 2); }

FakeAnswer openai_tool_calls_stream(const std::vector<FakeToolCall>& calls, uint64_t prompt_tokens,
                                    uint64_t completion_tokens) {
  nlohmann::json tool_calls = nlohmann::json::array();
  for (size_t i = 0; i < calls.size(); ++i) {
    // The arguments go out as a string that holds JSON text, not as a nested object, because the
    // API defines them so. Each call arrives complete in one delta; nothing here splits the
    // arguments over several chunks.
    tool_calls.push_back(
        {{"index", i},
         {"id", calls[i].id},
         {"type", "function"},
         {"function", {{"name", calls[i].tool}, {"arguments", calls[i].args.dump()}}}});
  }
  nlohmann::json usage = openai_chunk(nlohmann::json::array());
  usage["usage"] = usage_openai(prompt_tokens, completion_tokens);
  return sse_answer(
      {SseEvent{"", openai_chunk({{{"index", 0},
                                   {"delta", {{"role", "assistant"}, {"tool_calls", tool_calls}}},
                                   {"finish_reason", nullptr}}})},
       SseEvent{"", openai_chunk({{{"index", 0},
                                   {"delta", nlohmann::json::object()},
                                   {"finish_reason", "tool_calls"}}})},
       SseEvent{"", usage}},
      true);
}

FakeAnswer subscription_text_stream(const std::vector<std::string>& deltas, uint64_t input_tokens,
                                    uint64_t output_tokens) {
  std::vector<SseEvent> events;
  events.push_back(
      {"response.created",
       {{"type", "response.created"},
        {"response",
         {{"id", "resp_fake"}, {"status", "in_progress"}, {"output", nlohmann::json::array()}}}}});
  for (const std::string& delta : deltas) {
    events.push_back({"response.output_text.delta",
                      {{"type", "response.output_text.delta"},
                       {"item_id", "msg_fake"},
                       {"output_index", 0},
                       {"content_index", 0},
                       {"delta", delta}}});
  }
  // The closing event repeats the full text: deltas "Hel" and "lo" give "Hello" here, so a client
  // that reads only the final event gets the same answer as one that adds up the deltas.
  nlohmann::json message = {{"type", "message"},
                            {"id", "msg_fake"},
                            {"role", "assistant"},
                            {"content", {{{"type", "output_text"}, {"text", joined(deltas)}}}}};
  events.push_back({"response.completed",
                    {{"type", "response.completed"},
                     {"response",
                      {{"id", "resp_fake"},
                       {"status", "completed"},
                       {"output", {message}},
                       {"usage",
                        {{"input_tokens", input_tokens},
                         {"output_tokens", output_tokens},
                         {"total_tokens", input_tokens + output_tokens}}}}}}});
  return sse_answer(events);
}

FakeAnswer embeddings_answer(const std::vector<std::vector<double>>& vectors) {
  nlohmann::json data = nlohmann::json::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    // The index is the vector's place in the list, so `vectors` has to be in the order of the
    // request's inputs.
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", vectors[i]}});
  }
  return FakeAnswer::json(200, {{"object", "list"},
                                {"data", std::move(data)},
                                {"model", "fake-embedding"},
                                {"usage", {{"prompt_tokens", 0}, {"total_tokens", 0}}}});
}

std::string_view ReceivedRequest::path() const { return path_of(target); }

// Names match without regard to ASCII case. When a header was sent more than once, the first value
// wins.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

nlohmann::json ReceivedRequest::json() const {
  // A body that is not valid JSON becomes null rather than an error, so callers test is_object()
  // before reading fields.
  auto parsed = korvend::json::parse(body);
  return parsed ? std::move(*parsed) : nlohmann::json();
}

// The state the test threads and the server thread share. `port` is written before the thread
// starts and not changed afterwards, so it is read without the lock; the script, the log and the
// refusal settings below `mutex` are used under it. `io` is declared first and so destroyed last,
// because the acceptor and the sockets belong to it; coroutines still suspended are torn down with
// it.
struct FakeProvider::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  // std::less without a type lets find() take a string_view without building a string.
  std::map<std::string, std::deque<FakeAnswer>, std::less<>> queues;
  std::map<std::string, FakeAnswer, std::less<>> defaults;
  std::map<std::string, Responder, std::less<>> responders;
  std::vector<ReceivedRequest> received;
  bool refuse_unanswered = false;
  std::chrono::milliseconds refusal_delay{0};
  std::vector<std::string> refusals;

  // Records the request and takes the answer scripted for its path.
  FakeAnswer take(ReceivedRequest request) {
    // Held until the answer is chosen, the responder's run included. A responder must therefore
    // not call this provider's own methods, which would lock the same mutex again, and a slow one
    // holds up the test threads that call them.
    std::lock_guard<std::mutex> lock(mutex);
    // Copied before the move below, since path() is a view into the request's target.
    std::string path(request.path());
    received.push_back(std::move(request));
    // Waiters are told before the answer is chosen, so wait_for_requests can return while the
    // client is still waiting for its response.
    arrived.notify_all();
    // Checked ahead of the script, so a refused request uses up no queued answer: the next request
    // to the path still gets it.
    if (refuse_unanswered) {
      if (std::optional<std::string> id = unanswered_tool_call(received.back().json())) {
        std::string message = "tool call " + *id + " has no answer before the next message";
        refusals.push_back(message);
        return FakeAnswer::json(
                   400, {{"error", {{"type", "invalid_request_error"}, {"message", message}}}})
            .after(refusal_delay);
      }
    }
    // The order is queue, responder, default, then 404. A queued answer serves one request and is
    // removed.
    if (auto q = queues.find(path); q != queues.end() && !q->second.empty()) {
      FakeAnswer answer = std::move(q->second.front());
      q->second.pop_front();
      return answer;
    }
    if (auto r = responders.find(path); r != responders.end()) {
      // A responder that returns nullopt passes the request on to the default.
      if (std::optional<FakeAnswer> answer = r->second(received.back())) return std::move(*answer);
    }
    // Returned as a copy. serve_connection moves the body out of the answer it gets, and the
    // stored default has to stay whole for later requests.
    if (auto d = defaults.find(path); d != defaults.end()) return d->second;
    return FakeAnswer::text(404, "no answer scripted for " + path);
  }

  // Sends a streamed answer; false when the connection must end (dropped on
  // purpose, or the client went away).
  static asio::awaitable<bool> write_chunks(beast::tcp_stream& stream, FakeAnswer& answer,
                                            bool keep_alive) {
    // 11 stands for HTTP/1.1, the version that has chunked transfer encoding.
    bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(answer.status), 11};
    add_headers(answer.headers, head);
    head.chunked(true);
    head.keep_alive(keep_alive);
    // Only the head is written through the serializer; the body follows as separate chunks, so
    // that a delay can lie between them.
    bhttp::response_serializer<bhttp::empty_body> serializer{head};
    auto [ec, n] =
        co_await bhttp::async_write_header(stream, serializer, asio::as_tuple(use_awaitable));
    if (ec) co_return false;
    for (StreamChunk& chunk : *answer.chunks) {
      co_await wait(chunk.delay);
      // A chunk of size zero would mark the end of the body. An empty entry therefore sends
      // nothing and serves as a pause, its delay already waited out above.
      if (chunk.data.empty()) continue;
      auto [wec, wn] = co_await asio::async_write(
          stream, bhttp::make_chunk(asio::buffer(chunk.data)), asio::as_tuple(use_awaitable));
      if (wec) co_return false;
    }
    if (answer.close_mid_stream) {
      // No last chunk: the client sees the body end early.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
      co_return false;
    }
    auto [lec, ln] =
        co_await asio::async_write(stream, bhttp::make_chunk_last(), asio::as_tuple(use_awaitable));
    co_return !lec;
  }

  // What a request's client_gone reads of its connection: its socket while
  // the connection is served, then that it ended.
  struct Connection {
    std::mutex mu;
    int fd = -1;
    bool ended = false;

    // May be called from threads other than the server's, which is why the descriptor and the
    // ended flag are read under the lock.
    bool gone() {
      std::lock_guard lock(mu);
      if (ended) return true;
      // POLLRDHUP is Linux's sign that the peer closed its sending side, seen without reading from
      // the socket. A client that only half-closes therefore counts as gone too.
      pollfd p{fd, POLLRDHUP, 0};
      // A timeout of 0 makes poll return at once. If poll itself fails it returns -1, and the
      // client counts as still there.
      return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
  };

  // Marks its connection ended as the connection's coroutine ends, before
  // its socket is closed.
  struct EndsConnection {
    std::shared_ptr<Connection> connection;
    ~EndsConnection() {
      std::lock_guard lock(connection->mu);
      connection->ended = true;
    }
  };

  asio::awaitable<void> serve_connection(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    auto connection = std::make_shared<Connection>();
    connection->fd = stream.socket().native_handle();
    // Declared after `stream`, so it is destroyed first: `ended` is set before the stream's
    // destructor closes the descriptor, whose number the system may then give to another file.
    EndsConnection ends{connection};
    // Lives across the loop because a read can take in bytes of the next request; a buffer per
    // request would lose them. The parser is made anew each time, as one parser handles one
    // message.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kMaxRequestBytes);
      auto [ec, n] =
          co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      // Also the normal way out: a client that closes an idle kept-alive connection ends the read
      // with an error.
      if (ec) break;
      bhttp::request<bhttp::string_body> request = parser.release();
      const bool keep_alive = request.keep_alive();
      ReceivedRequest received_request;
      received_request.method = std::string(request.method_string());
      received_request.target = std::string(request.target());
      for (const auto& field : request) {
        received_request.headers.emplace_back(std::string(field.name_string()),
                                              std::string(field.value()));
      }
      received_request.body = std::move(request.body());

      // One thread serves all connections, so the probe is set only around take(). take() never
      // suspends, so no other connection's coroutine can run in between and replace it.
      answered_client = [connection] { return connection->gone(); };
      FakeAnswer answer = take(std::move(received_request));
      answered_client = nullptr;
      while (answer.hold && !answer.hold->released()) co_await wait(std::chrono::milliseconds(5));
      // The delay starts after the hold is released, so the two add up.
      co_await wait(answer.delay);
      if (answer.chunks) {
        // False means the connection is over already, so the shutdown at the end is skipped.
        if (!co_await write_chunks(stream, answer, keep_alive)) co_return;
      } else {
        bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(answer.status), 11};
        add_headers(answer.headers, response);
        response.body() = std::move(answer.body);
        response.keep_alive(keep_alive);
        // Sets the Content-Length from the body, so it has to come after the body is in place.
        response.prepare_payload();
        auto [wec, wn] =
            co_await bhttp::async_write(stream, response, asio::as_tuple(use_awaitable));
        if (wec) break;
      }
      if (!keep_alive) break;
    }
    boost::system::error_code ignored;
    // Ends the sending side first, so the client reads an orderly end of stream before the socket
    // is closed by its destructor.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
      // An accept error ends the loop for good; connections already accepted go on.
      if (ec) co_return;
      boost::system::error_code ignored;
      // Turns off Nagle's algorithm, so small chunks go out when written and the scripted gaps
      // between them are kept.
      socket.set_option(tcp::no_delay(true), ignored);
      // Each connection runs on its own. The handler drops any exception, so one thrown while
      // serving, by a responder for example, ends that connection and not the server thread.
      asio::co_spawn(io, serve_connection(std::move(socket)), [](std::exception_ptr) {});
    }
  }
};

FakeProvider::FakeProvider() : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port; it is read back once the acceptor listens.
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  // After a failure no thread is started and the port stays 0; the destructor copes through its
  // joinable() check.
  if (ec) {
    ADD_FAILURE() << "fake provider cannot listen: " << ec.message();
    return;
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  Impl* impl = impl_.get();
  // Spawned before the thread runs the context, since run() returns at once when there is no work.
  // The acceptor listens by now, so a client may connect as soon as the constructor returns.
  asio::co_spawn(impl_->io, impl->accept_loop(), [](std::exception_ptr) {});
  impl_->thread = std::thread([impl] { impl->io.run(); });
}

FakeProvider::~FakeProvider() {
  // run() returns without finishing the answers under way, so one that is held or delayed cannot
  // block the join. The thread has to end before Impl is destroyed, as its coroutines use it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

unsigned short FakeProvider::port() const { return impl_->port; }

std::string FakeProvider::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeProvider::enqueue(std::string path, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->queues[std::move(path)].push_back(std::move(answer));
}

void FakeProvider::set_default(std::string path, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->defaults[std::move(path)] = std::move(answer);
}

void FakeProvider::set_responder(std::string path, Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->responders[std::move(path)] = std::move(responder);
}

size_t FakeProvider::queued(std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto q = impl_->queues.find(path);
  return q == impl_->queues.end() ? 0 : q->second.size();
}

std::vector<ReceivedRequest> FakeProvider::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A copy, so the caller can go through it while further requests arrive.
  return impl_->received;
}

std::vector<ReceivedRequest> FakeProvider::requests_to(std::string_view path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<ReceivedRequest> out;
  for (const ReceivedRequest& r : impl_->received) {
    // Compared without the query string, so `path` must be given without one as well.
    if (r.path() == path) out.push_back(r);
  }
  return out;
}

void FakeProvider::refuse_unanswered_tool_calls(bool refuse, std::chrono::milliseconds after) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Both settings are read as a request arrives, so they apply to requests recorded after this
  // call.
  impl_->refuse_unanswered = refuse;
  impl_->refusal_delay = after;
}

std::vector<std::string> FakeProvider::refusals() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->refusals;
}

// Walks the history once, keeping the ids of calls still open, and returns the first one that a
// later message passes over or that is open at the end. It reads three shapes: "tool_calls"
// answered by role "tool", "function_call" items answered by "function_call_output", and
// "tool_use" blocks answered by "tool_result". If an assistant message asks for a and b, a tool
// message answers a and a user message follows, the result is b. A body with no message list gives
// nullopt.
std::optional<std::string> unanswered_tool_call(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  const nlohmann::json* messages = nullptr;
  if (auto m = body.find("messages"); m != body.end() && m->is_array()) messages = &*m;
  // "input" is looked at only when there is no "messages" array.
  if (auto m = body.find("input"); messages == nullptr && m != body.end() && m->is_array()) {
    messages = &*m;
  }
  if (messages == nullptr) return std::nullopt;
  // The ids asked for and not answered yet, in the order they were asked.
  std::vector<std::string> open;
  auto answer = [&](const nlohmann::json& id) {
    if (!id.is_string()) return;
    // Removes each entry with this id; an answer to an id that was not asked for changes nothing.
    std::erase(open, id.get<std::string>());
  };
  for (const nlohmann::json& message : *messages) {
    if (!message.is_object()) continue;
    std::string role = message.value("role", "");
    std::string type = message.value("type", "");
    const nlohmann::json* content = nullptr;
    if (auto c = message.find("content"); c != message.end() && c->is_array()) content = &*c;
    // The answers it carries first.
    if (role == "tool") answer(message.value("tool_call_id", nlohmann::json()));
    if (type == "function_call_output") answer(message.value("call_id", nlohmann::json()));
    if (content != nullptr) {
      for (const nlohmann::json& block : *content) {
        if (block.is_object() && block.value("type", "") == "tool_result") {
          answer(block.value("tool_use_id", nlohmann::json()));
        }
      }
    }
    // Any other message after a call that is still open.
    bool answers_only = role == "tool" || type == "function_call_output" || type == "function_call";
    // The message's own answers were taken off above, so a user message with results for all open
    // calls passes, and one that answers only some does not. A "function_call" item is exempt
    // because parallel calls are items in a row: call a, call b, output a, output b is a complete
    // history.
    if (!answers_only && !open.empty()) return open.front();
    // Then the calls it asks for.
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
      for (const nlohmann::json& call : *calls) {
        if (call.is_object() && call.contains("id") && call["id"].is_string()) {
          open.push_back(call["id"]);
        }
      }
    }
    if (type == "function_call") open.push_back(message.value("call_id", ""));
    if (content != nullptr) {
      for (const nlohmann::json& block : *content) {
        if (block.is_object() && block.value("type", "") == "tool_use") {
          open.push_back(block.value("id", ""));
        }
      }
    }
  }
  // Calls that end the history unanswered count too, since no message after them can answer them.
  if (!open.empty()) return open.front();
  return std::nullopt;
}

bool FakeProvider::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // Counts requests to all paths since the provider was made, not since this call, so it returns
  // true at once when enough are already there and false when the time runs out first.
  return impl_->arrived.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

}  // namespace korvend::testing
