// Creating a session for a client: a new id, bound to the client's host and
// label when it names them.
//
// create_session may be called from any runtime thread; it takes the host
// map, the seen sessions and the host bindings one after the other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/src/json_record.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The request body; unknown keys are skipped, both members may be absent or
// null.
struct CreateSessionBody {
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
};
constexpr auto json_record(json::Tag<CreateSessionBody>) {
  using B = CreateSessionBody;
  return json::record<B>("CreateSessionBody", json::defaulted("host_id", &B::host_id),
                         json::defaulted("client_label", &B::client_label));
}

// The answer, written in declaration order without the absent members.
struct CreatedSession {
  std::string session_id;
  std::optional<std::string> host_id;
  std::optional<std::string> client_label;
};
constexpr auto json_record(json::Tag<CreatedSession>) {
  using C = CreatedSession;
  return json::record<C>("CreatedSession", json::required("session_id", &C::session_id),
                         json::defaulted("host_id", &C::host_id).omit_when_none(),
                         json::defaulted("client_label", &C::client_label).omit_when_none());
}

// The body names a host (an empty id counts) that is not registered;
// nothing was created.
struct HostNotRegistered {
  std::string host_id;
};

// The session row could not be stored; the session was not created.
// `error` names the store's reason.
struct SessionNotStored {
  std::string error;
};

using CreateSessionOutcome = std::variant<CreatedSession, HostNotRegistered, SessionNotStored>;

// Makes the session: a new id, stored "open" with the body's host and label,
// then seen by this process and bound to that host and label. A session
// whose row cannot be stored is not created at all (nothing is registered).
boost::asio::awaitable<CreateSessionOutcome> create_session(const AppState& state,
                                                            CreateSessionBody body);

}  // namespace korvend::daemon
