#include "core/src/records/capability.hpp"

namespace korvend::records {

nlohmann::json capabilities_to_value(const std::vector<Capability>& capabilities) {
  return json::to_value(capabilities);
}

nlohmann::json capability_display_to_value(const CapabilityDisplay& display) {
  return json::to_value(display);
}

}  // namespace korvend::records
