/*
 * Reads one tool call out of a model's free text and later puts the capability's own tool name
 * back. Parsing trims the answer, strips a code fence, cuts from the first "{" to the last "}" and
 * reads fields from what the JSON reader returns. Restoring is a separate step, which needs the
 * ToolNameMap the names were offered from.
 */
#include "core/src/planner/tool_plan.hpp"

#include "base/src/json_reader.hpp"
#include "base/src/text.hpp"

namespace korvend::planner {

namespace {

constexpr std::string_view kFence = "```";

}  // namespace

std::string_view strip_fence(std::string_view text) {
  if (!text.starts_with(kFence)) return text;
  // Drops the whole first line, so a language tag after the fence goes too. Without a line break
  // the fence stays, and the brace search in parse_tool_plan skips it.
  if (size_t newline = text.find('\n'); newline != std::string_view::npos) {
    text.remove_prefix(newline + 1);
  }
  if (size_t closing = text.rfind(kFence); closing != std::string_view::npos) {
    text = text.substr(0, closing);
  }
  return text::trim(text);
}

namespace {

std::optional<std::string> trimmed_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view trimmed = text::trim(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<ToolPlan> parse_tool_plan(std::string_view answer) {
  std::string_view body = strip_fence(text::trim(answer));
  size_t open = body.find('{');
  size_t close = body.rfind('}');
  // The order check keeps the length below from wrapping round on input such as "}{".
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail("tool plan JSON object not found");
  }
  json::ReadResult<nlohmann::json> parsed = json::parse(body.substr(open, close - open + 1));
  if (!parsed) return fail(Error("invalid tool plan JSON", parsed.error().to_error()));

  const nlohmann::json* source = &*parsed;
  // The wrapper wins whenever the key is present, even when its value is no object; then no name
  // is read and the plan is refused.
  if (auto it = parsed->find("tool_call"); it != parsed->end()) source = &*it;

  ToolPlan plan;
  std::optional<std::string> name;
  if (source->is_object()) {
    // A present but unusable `tool_name` does not fall back to `name`.
    auto it = source->find("tool_name");
    if (it == source->end()) it = source->find("name");
    if (it != source->end()) name = trimmed_string(*it);
  }
  if (!name) return fail("tool plan missing tool_name");
  plan.tool_name = std::move(*name);
  if (auto it = source->find("connector_id"); it != source->end()) {
    // A blank or non-string connector_id leaves the field unset instead of failing the plan.
    plan.connector_id = trimmed_string(*it);
  }
  // Null args keep the default empty object; an array or a string is taken over as it is.
  if (auto it = source->find("args"); it != source->end() && !it->is_null()) plan.args = *it;
  return plan;
}

ToolPlan restore_tool_name(const ToolNameMap& map, ToolPlan plan) {
  if (std::optional<std::string_view> tool = map.tool_name_for(plan.tool_name)) {
    plan.tool_name = std::string(*tool);
  }
  return plan;
}

}  // namespace korvend::planner
