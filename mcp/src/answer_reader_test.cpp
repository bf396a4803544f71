// The reader of an MCP answer over HTTP, fed as the transport feeds it:
// the bounds of a body, a stream line and an error page, the answer's id
// against the request's, and the heap one listing at the bounds holds,
// counted by this program's operator new.
#include "mcp/src/answer_reader.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "base/src/json_writer.hpp"
#include "mcp/src/limits.hpp"
#include "mcp/src/tool.hpp"

namespace {

// The heap this thread holds while counting is on: what the code under
// measure allocates and frees, at its peak.
thread_local bool counting = false;
thread_local long long live_bytes = 0;
thread_local long long peak_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (counting) {
    live_bytes += static_cast<long long>(malloc_usable_size(p));
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr && counting) live_bytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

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

// A listing of `count` tools whose input schemas have `properties` members
// each, padded by their descriptions to about `bytes` in all.
std::string listing(size_t count, size_t properties, size_t bytes) {
  Json schema = {{"type", "object"}, {"properties", Json::object()}};
  for (size_t p = 0; p < properties; ++p) {
    schema["properties"]["p" + std::to_string(p)] = {{"type", "string"}};
  }
  Json tools = Json::array();
  for (size_t i = 0; i < count; ++i) {
    tools.push_back({{"name", "tool_" + std::to_string(i)}, {"inputSchema", schema}});
  }
  Json answer = {{"jsonrpc", "2.0"}, {"id", "req-1"}, {"result", {{"tools", tools}}}};
  size_t unpadded = json::compact(answer).size();
  size_t padding = bytes > unpadded ? (bytes - unpadded) / count : 0;
  for (Json& tool : answer["result"]["tools"]) {
    tool["description"] = std::string(padding > 20 ? padding - 20 : 0, 'd');
  }
  return json::compact(answer);
}

// The heap the calling thread holds at the peak of `work`, in bytes.
template <class Work>
long long peak_heap_of(Work&& work) {
  live_bytes = peak_bytes = 0;
  counting = true;
  work();
  counting = false;
  return peak_bytes;
}

// The heap held at the peak of reading one listing at the bounds (the body
// arriving in 64 KiB chunks, then the tools read from it), beside the
// reference: the listing's text and one tree parsed from it. A listing is
// held as its text, then as its tree, never with a copy of either; what the
// tree costs per byte depends on its shape (a tree of many small values
// costs more), and the value bound caps it.
TEST(McpAnswerReaderTest, AListingAtTheBoundsIsHeldOnce) {
  const struct {
    const char* what;
    size_t properties;
    double per_byte;  // the most heap per byte of the answer
  } cases[] = {
      {"long descriptions", 1, 2.5},
      {"many small schema members", 120, 12},
  };
  for (const auto& c : cases) {
    std::string body = listing(kMaxListedTools, c.properties, kMaxListingBytes - 4096);
    ASSERT_LE(body.size(), kMaxListingBytes);
    long long tree = peak_heap_of([&] { Json parsed = Json::parse(body); });
    size_t tools = 0;
    long long peak = peak_heap_of([&] {
      McpAnswerReader reader(kName, McpExchange::kRequest, request_of("tools/list"), nullptr);
      reader.head(200, {{"content-type", "application/json"}});
      for (size_t at = 0; at < body.size(); at += 64 * 1024) {
        reader.feed(std::string_view(body).substr(at, 64 * 1024));
      }
      Result<Json> result = reader.finish({});
      Result<std::vector<McpTool>> listed =
          result ? parse_tools_list_result(std::move(*result)) : std::unexpected(result.error());
      tools = listed ? listed->size() : 0;
    });
    EXPECT_EQ(tools, kMaxListedTools) << c.what;
    double reference = static_cast<double>(body.size()) + static_cast<double>(tree);
    EXPECT_LE(static_cast<double>(peak), reference * 1.1)
        << c.what << ": the text and one tree hold " << reference << " bytes";
    double per_byte = static_cast<double>(peak) / static_cast<double>(body.size());
    EXPECT_LE(per_byte, c.per_byte) << c.what << ": " << body.size() << " bytes";
    std::printf("%s: %zu bytes, peak heap %.1f MB (%.2f per byte), text and one tree %.1f MB\n",
                c.what, body.size(), peak / 1048576.0, per_byte, reference / 1048576.0);
  }
}

}  // namespace korvend::mcp::answer_reader_test
