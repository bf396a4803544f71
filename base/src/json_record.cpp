// The readers and writers of the member types most records hold, compiled
// once for every library (json_record.hpp declares them).
#include "base/src/json_record.hpp"

KORVEND_JSON_MEMBER_TYPES_();
