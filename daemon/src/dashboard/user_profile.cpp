#include "daemon/src/dashboard/user_profile.hpp"

#include <optional>
#include <string>

#include "daemon/src/store/profiles.hpp"

namespace korvend::daemon {

Result<records::UserProfile> load_user_profile(const store::Store& store) {
  Result<std::optional<std::string>> text =
      store::find_user_profile_json(store, records::kDefaultProfileId);
  if (!text) return fail(text.error());
  if (!*text) {
    records::UserProfile empty;
    empty.id = records::kDefaultProfileId;
    return empty;
  }
  json::ReadResult<records::UserProfile> profile = records::user_profile_from_text(**text);
  if (!profile) return fail(profile.error().to_error());
  return std::move(*profile);
}

}  // namespace korvend::daemon
