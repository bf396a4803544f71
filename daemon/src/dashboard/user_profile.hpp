// Reading the user profile back: the stored profile "default", which the
// nightly dashboard checks write, for the dashboard's profile route and the
// chat context.
#pragma once

#include <optional>
#include <string_view>

#include "base/src/error.hpp"
#include "core/src/records/profile.hpp"
#include "daemon/src/store/service.hpp"

namespace korvend::daemon {

// The profile parsed from the `profile_json` of the `user_profiles` row
// `profile_id`; none when there is no row; a store error, or the JSON
// reader's text when the stored text does not read. Blocks while it holds
// the store's connection; coroutines call it through the blocking pool.
Result<std::optional<records::UserProfile>> load_user_profile(
    const store::Store& store, std::string_view profile_id = records::kDefaultProfileId);

}  // namespace korvend::daemon
