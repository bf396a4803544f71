/*
 * Builds the loop trigger's answer object from its json_record field list.
 */
#include "core/src/records/loop_trigger.hpp"

namespace korvend::records {

nlohmann::json loop_trigger_to_value(const LoopTrigger& trigger) { return json::to_value(trigger); }

}  // namespace korvend::records
