// A model's text answer read as a tool plan: the JSON object found inside a
// code fence or between the outermost braces, its tool name mapped back to
// the capability's own.
#include "core/src/planner/tool_plan.hpp"

#include <cstdint>

#include "core/src/planner/tool_names.hpp"
#include "fuzz/fuzz_input.hpp"

namespace planner = korvend::planner;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  korvend::fuzz::AllocationBound bound(size);
  std::string_view text = korvend::fuzz::as_text(data, size);
  (void)planner::strip_fence(text);
  korvend::Result<planner::ToolPlan> plan = planner::parse_tool_plan(text);
  if (!plan) return 0;
  planner::ToolNameMap names;
  names.add("fs.read_file");
  names.add(plan->tool_name);
  (void)planner::restore_tool_name(names, *plan);
  (void)planner::sanitize_tool_name(plan->tool_name);
  return 0;
}
