// The capability record: one tool the planner may call, with its risk, where
// it runs, how it is policed and how a client shows it, and the writers of
// the capability list and of the display record.
//
// Plain values owned by their holder; the daemon never interprets a display
// record, it only keeps it and hands it back. Read them with json::read or
// json::from_value (base/src/json_record.hpp); the writers are pure functions.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json_record.hpp"
#include "core/src/records/wire_enums.hpp"

namespace korvend::records {

struct DisplayParam {
  std::string label;
  std::string json_path;  // passed through to the client, never evaluated here
  DisplayFormatter formatter = DisplayFormatter::kRaw;

  bool operator==(const DisplayParam&) const = default;
};
constexpr auto json_record(json::Tag<DisplayParam>) {
  return json::record<DisplayParam>("DisplayParam", json::required("label", &DisplayParam::label),
                                    json::required("json_path", &DisplayParam::json_path),
                                    json::required("formatter", &DisplayParam::formatter));
}

// Every member has a default, so `{}` and `[]` are valid display records; the
// written form leaves out each empty member.
struct CapabilityDisplay {
  std::string display_name;
  std::string risk_copy;
  std::vector<DisplayParam> param_template;

  bool operator==(const CapabilityDisplay&) const = default;
};
constexpr auto json_record(json::Tag<CapabilityDisplay>) {
  using D = CapabilityDisplay;
  return json::record<D>("CapabilityDisplay",
                         json::defaulted("display_name", &D::display_name).omit_when_empty(),
                         json::defaulted("risk_copy", &D::risk_copy).omit_when_empty(),
                         json::defaulted("param_template", &D::param_template).omit_when_empty());
}

struct Capability {
  std::string id;
  std::string tool_name;
  std::string description;
  nlohmann::json schema;  // JSON Schema of the arguments; a present null is kept
  CapabilityRisk risk = CapabilityRisk::kRead;
  std::vector<CapabilitySurface> surface;
  ExecutionPolicy execution_policy = ExecutionPolicy::kAuto;
  ToolOwnershipClass execution_class = ToolOwnershipClass::kGatewayOwned;
  std::string connector_id;
  std::optional<CapabilityDisplay> display;

  bool operator==(const Capability&) const = default;
};
constexpr auto json_record(json::Tag<Capability>) {
  using C = Capability;
  return json::record<C>(
      "Capability", json::required("id", &C::id), json::required("tool_name", &C::tool_name),
      json::required("description", &C::description), json::required("schema", &C::schema),
      json::required("risk", &C::risk), json::required("surface", &C::surface),
      json::required("execution_policy", &C::execution_policy),
      json::required("execution_class", &C::execution_class),
      json::required("connector_id", &C::connector_id),
      json::defaulted("display", &C::display).omit_when_none());
}

// The capability list as clients see it: one object per capability in list
// order, keys sorted, `display` only when the capability has one.
nlohmann::json capabilities_to_value(const std::vector<Capability>& capabilities);

// The display record with each empty member left out (`{}` when all are).
nlohmann::json capability_display_to_value(const CapabilityDisplay& display);

// The largest description and argument schema a peer's capability (a client
// host's custom capability, a plugin's manifest capability, an MCP server's
// tool) may have: every tool offered goes into each model request, so one
// peer's oversized tool would leave no room in the context window for any
// run. The bounds are generous for real tools (the reference MCP servers'
// largest tools have descriptions under 500 bytes and schemas under 1 KB).
// Bytes of the UTF-8 description and of the
// schema's compact JSON text.
inline constexpr std::size_t kMaxCapabilityDescriptionBytes = 8192;
inline constexpr std::size_t kMaxCapabilitySchemaBytes = 32768;

// A field of a capability over its bound: "description" or "schema", and
// the bound in bytes.
struct CapabilityBreach {
  std::string_view field;
  std::size_t limit = 0;
};
// The first of the description and the schema that is over its bound; none
// when both are within.
std::optional<CapabilityBreach> capability_bound_breach(const Capability& capability);

// A JSON object is kept; anything else becomes
// {"type":"object","properties":{}}.
nlohmann::json normalize_input_schema(const nlohmann::json& schema);

}  // namespace korvend::records
