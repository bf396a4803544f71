/*
 * Reads a profile's stored text and parses it, keeping three outcomes apart: an error, no row, and
 * a profile.
 */
#include "daemon/src/dashboard/user_profile.hpp"

#include <string>

#include "daemon/src/store/profiles.hpp"

namespace korvend::daemon {

Result<std::optional<records::UserProfile>> load_user_profile(const store::Store& store,
                                                              std::string_view profile_id) {
  Result<std::optional<std::string>> text = store::find_user_profile_json(store, profile_id);
  if (!text) return fail(text.error());
  // A missing row is a success with an empty optional, so callers must test both the Result and
  // the optional.
  if (!*text) return std::optional<records::UserProfile>();
  json::ReadResult<records::UserProfile> profile = records::user_profile_from_text(**text);
  if (!profile) return fail(profile.error().to_error());
  return std::optional<records::UserProfile>(std::move(*profile));
}

}  // namespace korvend::daemon
