// Whole (not streamed) provider answers: the body is read as JSON the way a
// buffered answer is, then as an OpenAI-style and an Anthropic-style planner
// step, plan and text answer, with their usage.
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/src/net/http_client.hpp"
#include "base/src/net/response_json.hpp"
#include "core/src/llm/content.hpp"
#include "core/src/llm/usage.hpp"
#include "core/src/planner/anthropic_wire.hpp"
#include "core/src/planner/openai_wire.hpp"
#include "core/src/planner/tool_names.hpp"
#include "fuzz/fuzz_input.hpp"

namespace planner = korvend::planner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  korvend::net::HttpResponse response;
  response.status = 200;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::string(korvend::fuzz::as_text(data, size));
  korvend::Result<nlohmann::json> answer = korvend::net::poll_response_json(response);
  if (!answer) return 0;

  planner::ToolNameMap names;
  names.add("fs.read_file");
  names.add("shell");
  (void)planner::parse_openai_step(*answer, names);
  (void)planner::parse_openai_plan_answer(*answer, names);
  (void)planner::parse_anthropic_step(*answer, names);
  (void)planner::parse_anthropic_plan_answer(*answer, names);
  (void)korvend::llm::parse_openai_usage(*answer);
  (void)korvend::llm::parse_anthropic_usage(*answer);
  if (answer->is_object()) {
    if (auto content = answer->find("content"); content != answer->end()) {
      (void)korvend::llm::join_content_text(*content);
      (void)korvend::llm::first_text_block(*content);
    }
  }
  return 0;
}
