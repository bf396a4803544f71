// MCP server messages. The same bytes are read two ways: as the output of a
// stdio server (one JSON-RPC message per line, each parsed on its own) and as
// the server-sent-event stream of an HTTP answer, cut into chunks. Every
// answer then goes through the JSON-RPC check and the tools/list reading the
// client applies to it.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/src/json_reader.hpp"
#include "fuzz/fuzz_input.hpp"
#include "mcp/src/event_stream.hpp"
#include "mcp/src/messages.hpp"
#include "mcp/src/tool.hpp"

namespace mcp = korvend::mcp;

namespace {

void read_answer(const nlohmann::json& message) {
  korvend::Result<nlohmann::json> result = mcp::mcp_check_response("fuzz", "tools/list", message);
  if (result) {
    (void)mcp::parse_tools_list_result(*result);
    (void)mcp::tool_call_result(*result);
  }
  (void)mcp::mcp_answer_parts(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view input = korvend::fuzz::as_text(data, size);

  // Standard output of a stdio server.
  std::string_view rest = input.empty() ? input : input.substr(1);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    korvend::json::ReadResult<nlohmann::json> message = korvend::json::parse(line);
    if (!message || !message->is_object()) continue;
    if (message->contains("id") && !message->contains("method")) read_answer(*message);
  }

  // An answer streamed as server-sent events.
  std::size_t notifications = 0;
  mcp::McpEventStream stream([&notifications](const nlohmann::json&) { ++notifications; });
  for (std::string_view chunk : korvend::fuzz::body_chunks(input)) {
    if (!stream.feed(chunk)) break;
  }
  if (stream.final_message()) read_answer(*stream.final_message());
  return 0;
}
