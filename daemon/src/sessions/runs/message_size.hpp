// Whether a posted message can be sent to a model at all, asked before the
// run asks any model anything (the triage, the embedding of its memory
// search, the goal decomposition): a message too large for the window fails
// its run before a request leaves.
//
// message_fits_window may be called from any runtime thread; it reads the
// state's fixed model services and settings only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/records/capability.hpp"

namespace korvend::daemon {

struct AppState;

// Ok when the smallest request the run could send with `message` fits the
// `context_window_tokens` of the daemon's "regular" profile, counted with
// the `token_counter` setting: with a planner, its step request with the
// system prompt, the tools among `capabilities` it offers and the message
// (chat::latest_message_fits); without one, the text answer's request.
// Else the window error (chat::window_error). Ok without a profile: no
// model is asked then.
boost::asio::awaitable<Status> message_fits_window(
    const AppState& state, const std::string& message,
    const std::vector<records::Capability>& capabilities);

}  // namespace korvend::daemon
