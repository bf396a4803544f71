// A scripted MCP server over HTTP for tests, on FakeProvider: POSTs to
// "/mcp" are answered by their JSON-RPC method, the way a Streamable HTTP
// server answers them (the answer's id is the request's):
//   "initialize"                 200 JSON result, with an Mcp-Session-Id
//                                header unless session ids are off
//   "notifications/initialized"  202 with no body
//   "tools/list"                 200 JSON {"tools": the scripted tools}
//   "tools/call"                 "echo" answers {"content":[{"type":"text",
//                                "text":"Echo: <message>"}]}; other tools a
//                                result with isError true
//   anything else                a JSON-RPC error -32601 "Method not found"
// A test may queue answers for the next requests of one method, which win
// over the script, among them a tool call that reports its progress the way
// real servers do: only to a request that sent a progress token, with that
// token, and a flood of progress that may never be answered. Thread-safe
// like FakeProvider.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_provider.hpp"

namespace korvend::testing {

inline constexpr char kMcpPath[] = "/mcp";
inline constexpr char kFakeMcpSessionId[] = "session-1";
// In a queued answer (its body or its chunks) the JSON string "<request id>"
// stands for the id of the request it answers.
inline constexpr char kRequestId[] = "<request id>";

class FakeMcpServer {
 public:
  struct Options {
    bool session_ids = true;
    std::vector<nlohmann::json> tools = {echo_tool()};
  };

  FakeMcpServer() : FakeMcpServer(Options{}) {}
  explicit FakeMcpServer(Options options);

  // "http://127.0.0.1:<port>/mcp"
  std::string url() const;
  FakeProvider& http() { return http_; }

  // Answers the next request of `method` with `answer` instead of the script.
  void enqueue(std::string method, FakeAnswer answer);
  // Answers the next request of `method` with what `build` makes of the
  // request's JSON body (to answer with its id). Runs on the server's thread.
  using Queued = std::function<FakeAnswer(const nlohmann::json& body)>;
  void enqueue_answer(std::string method, Queued build);
  // Answers the next "tools/call" as an event stream: when the request
  // carries "params._meta.progressToken", one "notifications/progress" per
  // entry of `progress` (that entry as its params, with the request's token
  // added as `progressToken`); then `result` for the request's id.
  void enqueue_call_with_progress(std::vector<nlohmann::json> progress, nlohmann::json result);

  // Answers the next "tools/call" as an event stream of `notifications`
  // progress notifications with the request's token ({"progress": i,
  // "total": notifications}, i from 1), `per_chunk` to a chunk, each chunk
  // sent `gap` after the one before; then, `answer_gap` after the last
  // chunk, `result` for the request's id, or, without one, the end of the
  // stream (the server never answers).
  struct ProgressFlood {
    std::size_t notifications = 1000;
    std::size_t per_chunk = 100;
    std::chrono::milliseconds gap{0};
    std::optional<nlohmann::json> result;
    std::chrono::milliseconds answer_gap{0};
  };
  void enqueue_progress_flood(ProgressFlood flood);

  std::vector<ReceivedRequest> requests() const { return http_.requests_to(kMcpPath); }
  // The JSON-RPC method of each request received, in order.
  std::vector<std::string> methods() const;

  static nlohmann::json echo_tool();

 private:
  std::optional<FakeAnswer> respond(const ReceivedRequest& request);

  Options options_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Queued>> queued_;
  FakeProvider http_;
};

// A JSON-RPC answer as a JSON body.
FakeAnswer mcp_json_answer(const nlohmann::json& message);
// A JSON-RPC result for the request `id` as a JSON body.
FakeAnswer mcp_result_answer(const nlohmann::json& id, const nlohmann::json& result);
// Messages as an event stream the way Streamable HTTP servers send them: a
// priming event (an id and empty data), then one "message" event each.
FakeAnswer mcp_event_stream(const std::vector<nlohmann::json>& messages);

}  // namespace korvend::testing
