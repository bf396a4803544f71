// The reader of an MCP answer over HTTP, fed as the transport feeds it:
// the bounds of a body, a stream line and an error page, and the answer's id
// against the request's. The heap a listing at the bounds holds is measured
// by answer_reader_heap_test.cpp, a program of its own.
#include "mcp/src/answer_reader.hpp"

#include <gtest/gtest.h>

#include "base/src/json_writer.hpp"
#include "mcp/src/limits.hpp"
#include "mcp/src/tool.hpp"

// A namespace of its own: the test files of this folder share a unity
// build.
namespace korvend::mcp::answer_reader_test {

using Json = nlohmann::json;

constexpr char kName[] = "P / s";

Json request_of(const std::string& method) {
  return {{"jsonrpc", "2.0"}, {"id", "req-1"}, {"method", method}};
}

struct Answer {
  std::string method = "tools/list";
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::string> chunks;
};

// The reader's outcome for an answer that arrives whole unless the reader
// stops it, as the transport ends it then.
Result<Json> read(const Answer& answer) {
  McpAnswerReader reader(kName, McpExchange::kRequest, request_of(answer.method), nullptr);
  reader.head(answer.status, {{"content-type", answer.content_type}});
  McpBodyEnd end;
  for (const std::string& chunk : answer.chunks) {
    if (!reader.feed(chunk)) {
      end.error = Error("the reader stopped the transfer");
      break;
    }
  }
  return reader.finish(end);
}

std::string error_of(const Result<Json>& result) {
  return result ? "(success) " + json::compact(*result) : result.error().message();
}

// `megabytes` chunks of 1 MiB of `fill` after `head`.
std::vector<std::string> megabytes_after(std::string head, size_t megabytes, char fill = 'x') {
  std::vector<std::string> chunks = {std::move(head)};
  for (size_t i = 0; i < megabytes; ++i) chunks.emplace_back(1024 * 1024, fill);
  return chunks;
}

TEST(McpAnswerReaderTest, AnswersOverTheirBoundsAreRefusedNamingTheBound) {
  const struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {{"tools/list", 200, "application/json", megabytes_after(R"({"result":")", 9)},
       "MCP HTTP response to `tools/list` for `P / s` is larger than its limit of 4194304 bytes"},
      {{"tools/call", 200, "application/json", megabytes_after(R"({"result":")", 17)},
       "MCP HTTP response to `tools/call` for `P / s` is larger than its limit of 16777216 "
       "bytes"},
      // One event-stream line is one message: it has the same bound, also
      // when it never ends.
      {{"tools/list", 200, "text/event-stream", megabytes_after("data: \"", 9)},
       "MCP SSE read failed for `P / s`: an event-stream line is longer than its limit of "
       "4194304 bytes"},
      {{"tools/call", 200, "text/event-stream", megabytes_after("data: \"", 17)},
       "MCP SSE read failed for `P / s`: an event-stream line is longer than its limit of "
       "16777216 bytes"},
      // An error page is quoted from its start.
      {{"tools/list", 500, "text/html", megabytes_after("<html>", 3, 'h')},
       "MCP HTTP request returned 500 Internal Server Error: <html>" +
           std::string(kMaxErrorBodyBytes - 6, 'h') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read(c.answer)), c.error) << c.answer.method;

  // Many lines of a stream, each within the bound, are no longer line; but
  // what comes besides the answer has a bound of its own.
  Answer many_lines{"tools/list", 200, "text/event-stream", {}};
  for (int i = 0; i < 3; ++i) many_lines.chunks.push_back(": " + std::string(1 << 20, 'c') + "\n");
  many_lines.chunks.push_back(R"(data: {"jsonrpc":"2.0","id":"req-1","result":{"tools":[]}})"
                              "\n");
  EXPECT_EQ(error_of(read(many_lines)), R"((success) {"tools":[]})");
  many_lines.chunks.insert(many_lines.chunks.begin(), ": " + std::string(1 << 20, 'c') + "\n");
  EXPECT_EQ(error_of(read(many_lines)),
            "MCP SSE read failed for `P / s`: the messages besides the answer are larger than "
            "their limit of 4194304 bytes");
}

TEST(McpAnswerReaderTest, TheAnswerMustCarryTheRequestsId) {
  const struct {
    const char* what;
    std::string content_type;
    std::string body;
    std::string outcome;
  } cases[] = {
      {"its own id", "application/json", R"({"jsonrpc":"2.0","id":"req-1","result":{"a":1}})",
       R"((success) {"a":1})"},
      {"another id", "application/json",
       R"({"jsonrpc":"2.0","id":"other-req-1","result":{"tools":[]}})",
       R"(MCP HTTP response for `P / s` carries id "other-req-1", not the request's id "req-1")"},
      {"a number", "application/json", R"({"jsonrpc":"2.0","id":1,"result":{}})",
       R"(MCP HTTP response for `P / s` carries id 1, not the request's id "req-1")"},
      {"no id", "application/json", R"({"jsonrpc":"2.0","result":{}})",
       R"(MCP HTTP response for `P / s` carries id none, not the request's id "req-1")"},
      // The server could not read the request's id: its error still counts.
      {"an error with a null id", "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
       "MCP method `tools/list` failed for `P / s`: Parse error"},
      {"a result with a null id", "application/json", R"({"jsonrpc":"2.0","id":null,"result":{}})",
       R"(MCP HTTP response for `P / s` carries id null, not the request's id "req-1")"},
      // A final message with another id answers no request of this client.
      {"a stream's other final", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":\"req-1\",\"result\":{\"a\":1}}\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":\"req-2\",\"result\":{\"a\":2}}\n",
       R"((success) {"a":1})"},
      {"a stream of another id only", "text/event-stream",
       "data: {\"jsonrpc\":\"2.0\",\"id\":\"other-req-1\",\"result\":{\"tools\":[]}}\n",
       "MCP SSE stream for `P / s` ended without a final JSON-RPC response: its answer carries id "
       R"("other-req-1", not the request's id "req-1")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(read({"tools/list", 200, c.content_type, {c.body}})), c.outcome) << c.what;
  }
  McpAnswerReader initialize(kName, McpExchange::kInitialize, request_of("initialize"), nullptr);
  initialize.head(200, {{"content-type", "application/json"}});
  initialize.feed(R"({"jsonrpc":"2.0","id":"x","result":{}})");
  EXPECT_EQ(error_of(initialize.finish({})),
            R"(MCP HTTP initialize response for `P / s` carries id "x", not the request's id )"
            R"("req-1")");
}

TEST(McpAnswerReaderTest, ABodyCutOffByItsTimeLimitSaysSo) {
  McpAnswerReader reader(kName, McpExchange::kRequest, request_of("tools/list"), nullptr);
  reader.head(200, {{"content-type", "application/json"}});
  reader.feed(R"({"jsonrpc":"2.0",)");
  EXPECT_EQ(error_of(reader.finish({Error("Timeout was reached"), true, std::chrono::seconds(30)})),
            "MCP HTTP response timed out for `P / s` after 30 s");
  EXPECT_EQ(McpAnswerReader::duration_text(std::chrono::milliseconds(250)), "250 ms");
}

}  // namespace korvend::mcp::answer_reader_test
