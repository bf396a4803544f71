/*
 * Turns a loop run into a dynamic value through its json_record.
 */
#include "core/src/records/loop_run.hpp"

namespace korvend::records {

nlohmann::json loop_run_to_value(const LoopRunRecord& run) { return json::to_value(run); }

}  // namespace korvend::records
