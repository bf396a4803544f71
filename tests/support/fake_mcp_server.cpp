/*
 * Answers JSON-RPC requests on one path of a FakeProvider, which does the HTTP work and hands the
 * requests to respond(). Tests queue answers per method; each is stored as a function of the
 * request body, so fixed answers and answers built from the request's id or progress token share
 * one queue and keep their order. respond() takes the oldest queued entry for the method and falls
 * back to the fixed script when there is none. The free functions at the end wrap messages as a
 * JSON body or as an event stream.
 */
#include "tests/support/fake_mcp_server.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::testing {

FakeMcpServer::FakeMcpServer(Options options) : options_(std::move(options)) {
  // http_ is the last member and so is destroyed first: its thread has been joined before the
  // queues and the mutex that this callback reaches through `this` go away.
  http_.set_responder(kMcpPath,
                      [this](const ReceivedRequest& request) { return respond(request); });
}

std::string FakeMcpServer::url() const { return http_.base_url() + kMcpPath; }

void FakeMcpServer::enqueue(std::string method, FakeAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[std::move(method)].push_back(
      [answer = std::move(answer)](const nlohmann::json&) { return answer; });
}

void FakeMcpServer::enqueue_answer(std::string method, Queued build) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_[std::move(method)].push_back(std::move(build));
}

void FakeMcpServer::enqueue_call_with_progress(std::vector<nlohmann::json> progress,
                                               nlohmann::json result) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_["tools/call"].push_back(
      [progress = std::move(progress), result = std::move(result)](const nlohmann::json& body) {
        std::vector<nlohmann::json> messages;
        const nlohmann::json token =
            body.value("/params/_meta/progressToken"_json_pointer, nlohmann::json());
        if (!token.is_null()) {
          // Copied per entry, because the token is added to it and the captured list is const
          // here.
          for (nlohmann::json params : progress) {
            params["progressToken"] = token;
            messages.push_back(
                {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}});
          }
        }
        messages.push_back(
            {{"jsonrpc", "2.0"}, {"id", body.value("id", nlohmann::json())}, {"result", result}});
        return mcp_event_stream(messages);
      });
}

void FakeMcpServer::enqueue_progress_flood(ProgressFlood flood) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_["tools/call"].push_back([flood](const nlohmann::json& body) {
    const nlohmann::json token =
        body.value("/params/_meta/progressToken"_json_pointer, nlohmann::json());
    // An empty list still gives the priming event and, with it, a chunk list, so answer.chunks may
    // be dereferenced below.
    FakeAnswer answer = mcp_event_stream({});
    std::string chunk;
    for (std::size_t i = 1; i <= flood.notifications; ++i) {
      nlohmann::json message = {
          {"jsonrpc", "2.0"},
          {"method", "notifications/progress"},
          {"params", {{"progressToken", token}, {"progress", i}, {"total", flood.notifications}}}};
      chunk += "event: message\ndata: " + json::compact(message) + "\n\n";
      // The second condition sends the remainder: 250 notifications at 100 per chunk leave as
      // chunks of 100, 100 and 50. per_chunk must not be 0, as it is the divisor.
      if (i % flood.per_chunk == 0 || i == flood.notifications) {
        answer.chunks->push_back({flood.gap, std::move(chunk)});
        // A moved-from string has an unspecified value; clearing it makes the next chunk start
        // empty.
        chunk.clear();
      }
    }
    if (flood.result) {
      nlohmann::json final_message = {{"jsonrpc", "2.0"},
                                      {"id", body.value("id", nlohmann::json())},
                                      {"result", *flood.result}};
      answer.chunks->push_back(
          {flood.answer_gap, "event: message\ndata: " + json::compact(final_message) + "\n\n"});
    }
    return answer;
  });
}

std::vector<std::string> FakeMcpServer::methods() const {
  std::vector<std::string> out;
  for (const ReceivedRequest& request : requests()) {
    nlohmann::json body = request.json();
    // A body that is not an object counts as an empty name, so the result keeps one entry per
    // request and lines up with requests().
    out.push_back(body.is_object() ? body.value("method", "") : "");
  }
  return out;
}

nlohmann::json FakeMcpServer::echo_tool() {
  return {{"name", "echo"},
          {"description", "Echoes back the input string"},
          {"inputSchema",
           {{"type", "object"},
            {"properties", {{"message", {{"type", "string"}}}}},
            {"required", {"message"}}}}};
}

namespace {

// Writes `id` where `text` holds the JSON string kRequestId.
void put_request_id(std::string& text, const std::string& id) {
  // The mark includes the quotes, so the whole JSON string is replaced and the id keeps its own
  // type: a request with id 7 gets the number 7, not the text "7".
  const std::string mark = json::compact(nlohmann::json(kRequestId));
  // The search goes on behind the inserted id, so an id that itself contains the mark is not
  // replaced again and the loop ends.
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + id.size())) {
    text.replace(at, mark.size(), id);
  }
}

}  // namespace

std::optional<FakeAnswer> FakeMcpServer::respond(const ReceivedRequest& request) {
  nlohmann::json body = request.json();
  std::string method = body.is_object() ? body.value("method", "") : "";
  nlohmann::json id = body.is_object() ? body.value("id", nlohmann::json()) : nlohmann::json();
  std::optional<Queued> queued;
  {
    // Held only to take the entry, so a builder may queue further answers on this object.
    // FakeProvider still holds its own mutex while it calls respond(), so a builder must not call
    // requests(), methods() or other locking methods of http(): that would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto q = queued_.find(method); q != queued_.end() && !q->second.empty()) {
      queued = std::move(q->second.front());
      q->second.pop_front();
    }
  }
  if (queued) {
    FakeAnswer answer = (*queued)(body);
    std::string written = json::compact(id);
    put_request_id(answer.body, written);
    if (answer.chunks) {
      for (StreamChunk& chunk : *answer.chunks) put_request_id(chunk.data, written);
    }
    return answer;
  }
  if (method == "initialize") {
    FakeAnswer answer =
        mcp_result_answer(id, {{"protocolVersion", "2025-11-25"},
                               {"capabilities", {{"tools", nlohmann::json::object()}}},
                               {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0.0"}}}});
    if (options_.session_ids) answer.headers.emplace_back("Mcp-Session-Id", kFakeMcpSessionId);
    return answer;
  }
  if (method == "notifications/initialized") return FakeAnswer::text(202, "", "text/plain");
  if (method == "tools/list") return mcp_result_answer(id, {{"tools", options_.tools}});
  if (method == "tools/call") {
    const nlohmann::json& params = body["params"];
    if (params.value("name", "") == "echo") {
      std::string message = params["arguments"].value("message", "");
      // The extra braces make "content" an array with one object in it, not the object itself.
      return mcp_result_answer(id,
                               {{"content", {{{"type", "text"}, {"text", "Echo: " + message}}}}});
    }
    return mcp_result_answer(
        id, {{"content", {{{"type", "text"}, {"text", "Tool not found"}}}}, {"isError", true}});
  }
  return mcp_json_answer({{"jsonrpc", "2.0"},
                          {"id", id},
                          {"error", {{"code", -32601}, {"message", "Method not found"}}}});
}

FakeAnswer mcp_json_answer(const nlohmann::json& message) { return FakeAnswer::json(200, message); }

FakeAnswer mcp_result_answer(const nlohmann::json& id, const nlohmann::json& result) {
  return mcp_json_answer({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

FakeAnswer mcp_event_stream(const std::vector<nlohmann::json>& messages) {
  FakeAnswer answer;
  answer.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}};
  std::vector<StreamChunk> chunks = {{std::chrono::milliseconds(0), "id: prime\ndata: \n\n"}};
  for (const nlohmann::json& message : messages) {
    chunks.push_back(
        {std::chrono::milliseconds(0), "event: message\ndata: " + json::compact(message) + "\n\n"});
  }
  answer.chunks = std::move(chunks);
  return answer;
}

}  // namespace korvend::testing
