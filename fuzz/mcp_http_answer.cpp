// The answer of an MCP server over HTTP, read as the client reads the answer
// to one POST: the head (status and content type), the body in chunks with
// its bounds, the answer's id against the request's, the JSON-RPC check and
// then the tools/list or tools/call reading. The first byte picks the
// request and the head; the rest is the body.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "mcp/src/answer_reader.hpp"
#include "mcp/src/tool.hpp"

namespace mcp = korvend::mcp;

namespace {

constexpr const char* kContentTypes[] = {"application/json", "text/event-stream",
                                         "text/event-stream; charset=utf-8", nullptr};
constexpr int kStatuses[] = {200, 202, 404, 500};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const bool call = (pick & 1) != 0;
  const bool initialize = (pick & 2) != 0 && !call;
  nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", "req-1"}};
  request["method"] = call ? "tools/call" : initialize ? "initialize" : "tools/list";
  if (call) request["params"] = {{"_meta", {{"progressToken", "tok-1"}}}, {"name", "echo"}};

  korvend::net::HttpHeaders headers;
  if (const char* type = kContentTypes[(pick >> 2) % 4]) headers.emplace_back("content-type", type);
  std::size_t notifications = 0;
  mcp::McpAnswerReader reader(
      "fuzz", initialize ? mcp::McpExchange::kInitialize : mcp::McpExchange::kRequest, request,
      [&notifications](const nlohmann::json&) { ++notifications; });
  reader.head(kStatuses[(pick >> 4) % 4], headers);
  mcp::McpBodyEnd end;
  for (std::string_view chunk :
       korvend::fuzz::body_chunks(korvend::fuzz::as_text(data + 1, size - 1))) {
    if (!reader.feed(chunk)) {
      end.error = korvend::Error("reader stopped");
      break;
    }
  }
  korvend::Result<nlohmann::json> result = reader.finish(end);
  if (!result) return 0;
  if (call) {
    (void)mcp::tool_call_result(std::move(*result));
  } else if (!initialize) {
    (void)mcp::parse_tools_list_result(std::move(*result));
  }
  return 0;
}
