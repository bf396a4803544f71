// The daemon's route table: every route bound to its handler with the shared
// state, behind the bearer-token check and the API-version header.
#pragma once

#include "daemon/src/http/router.hpp"

namespace korvend::daemon {

struct AppState;

http::Router build_router(const AppState& state);

}  // namespace korvend::daemon
