// Reading the user profile back: the stored profile "default", which the
// nightly dashboard checks write, for the dashboard's profile route and the
// chat context.
#pragma once

#include "base/src/error.hpp"
#include "core/src/records/profile.hpp"
#include "daemon/src/store/service.hpp"

namespace korvend::daemon {

// The profile parsed from the `profile_json` of the `user_profiles` row
// "default"; when there is no row, the empty profile with id "default"; a store error, or
// the JSON reader's text when the stored text does not read. Blocks while it
// holds the store's connection; coroutines call it through the blocking
// pool.
Result<records::UserProfile> load_user_profile(const store::Store& store);

}  // namespace korvend::daemon
