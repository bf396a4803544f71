/*
 * Builds the tool definitions of a request in two JSON shapes. Both take the shown name by the
 * capability's index in the list, so the index must survive any reordering. The first shape is
 * sorted, which makes its order independent of the list order as long as the sort keys differ; the
 * second keeps list order and marks its last entry.
 */
#include "core/src/planner/tool_specs.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "core/src/records/capability.hpp"

namespace korvend::planner {

namespace {

using records::Capability;

// The name the i-th capability is shown under. A map made from another list
// falls back to looking the tool name up.
std::string shown_name(const std::vector<Capability>& capabilities, const ToolNameMap& names,
                       size_t i) {
  // Only the sizes are compared, so names go by position and the map must come from this same list
  // in this same order.
  if (names.size() == capabilities.size()) return names.key_at(i);
  return sanitized_tool_name(names, capabilities[i].tool_name);
}

}  // namespace

nlohmann::json openai_tool_specs(const std::vector<Capability>& capabilities,
                                 const ToolNameMap& names) {
  // Indices are sorted, not capabilities, because shown_name needs the original position.
  // Connectors "b", "a", "a" with tools "orders.place", "zeta", "alpha" give the order 2, 1, 0.
  std::vector<size_t> order(capabilities.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Stable, so capabilities equal in all three keys stay in list order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const Capability& x = capabilities[a];
    const Capability& y = capabilities[b];
    return std::tie(x.connector_id, x.tool_name, x.id) <
           std::tie(y.connector_id, y.tool_name, y.id);
  });
  nlohmann::json specs = nlohmann::json::array();
  for (size_t i : order) {
    const Capability& c = capabilities[i];
    specs.push_back({{"type", "function"},
                     {"function",
                      {{"name", shown_name(capabilities, names, i)},
                       {"description", c.description},
                       {"parameters", records::normalize_input_schema(c.schema)}}}});
  }
  return specs;
}

nlohmann::json anthropic_tool_specs(const std::vector<Capability>& capabilities,
                                    const ToolNameMap& names) {
  nlohmann::json specs = nlohmann::json::array();
  for (size_t i = 0; i < capabilities.size(); ++i) {
    const Capability& c = capabilities[i];
    specs.push_back({{"name", shown_name(capabilities, names, i)},
                     {"description", c.description},
                     {"input_schema", records::normalize_input_schema(c.schema)}});
  }
  // The guard is needed because back() on an empty array is undefined. The mark on the last tool
  // covers the definitions before it as well.
  if (!specs.empty()) specs.back()["cache_control"] = {{"type", "ephemeral"}};
  return specs;
}

}  // namespace korvend::planner
