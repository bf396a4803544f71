/*
 * Emits the member code that the header's extern declarations suppress elsewhere; both must name
 * the same types.
 */
#include "base/src/json_instances.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
