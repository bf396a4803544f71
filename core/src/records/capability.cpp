/*
 * Turns capability records into JSON values, finds the first size limit a capability breaks, and
 * supplies an input schema where the given one is not an object.
 */
#include "core/src/records/capability.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::records {

nlohmann::json capabilities_to_value(const std::vector<Capability>& capabilities) {
  return json::to_value(capabilities);
}

nlohmann::json capability_display_to_value(const CapabilityDisplay& display) {
  return json::to_value(display);
}

std::optional<CapabilityBreach> capability_bound_breach(const Capability& capability) {
  if (capability.description.size() > kMaxCapabilityDescriptionBytes) {
    return CapabilityBreach{"description", kMaxCapabilityDescriptionBytes};
  }
  // The schema is measured as compact text, in bytes; a size equal to the limit still passes.
  if (json::compact(capability.schema).size() > kMaxCapabilitySchemaBytes) {
    return CapabilityBreach{"schema", kMaxCapabilitySchemaBytes};
  }
  return std::nullopt;
}

nlohmann::json normalize_input_schema(const nlohmann::json& schema) {
  // An object is returned as it is, even without a type; null, for example, becomes an object
  // schema with no properties listed.
  if (schema.is_object()) return schema;
  return {{"type", "object"}, {"properties", nlohmann::json::object()}};
}

}  // namespace korvend::records
