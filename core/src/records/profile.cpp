/*
 * Converts a profile to and from stored text; going through to_ordered is what keeps the keys in
 * declaration order.
 */
#include "core/src/records/profile.hpp"

#include "base/src/json_writer.hpp"

namespace korvend::records {

std::string user_profile_to_text(const UserProfile& profile) {
  return json::compact(json::to_ordered(profile));
}

json::ReadResult<UserProfile> user_profile_from_text(std::string_view text) {
  return json::read<UserProfile>(text);
}

}  // namespace korvend::records
