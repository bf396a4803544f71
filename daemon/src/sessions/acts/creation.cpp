#include "daemon/src/sessions/acts/creation.hpp"

#include "base/src/clock.hpp"
#include "base/src/ids.hpp"
#include "daemon/src/hosts/service.hpp"
#include "daemon/src/sessions/queue/service.hpp"
#include "daemon/src/sessions/queue/session_doors.hpp"
#include "daemon/src/sessions/runs/run_persistence.hpp"

namespace korvend::daemon {

boost::asio::awaitable<CreateSessionOutcome> create_session(const AppState& state,
                                                            CreateSessionBody body) {
  if (body.host_id && !co_await state.hosts->is_registered(*body.host_id)) {
    co_return HostNotRegistered{std::move(*body.host_id)};
  }
  std::string session_id = uuid_v4();
  // Stored first: the id is new, so nothing can name the session before it
  // is answered, and a session that was not stored is not registered either.
  store::SessionUpsert upsert;
  upsert.id = session_id;
  upsert.status = "open";
  upsert.host_id = body.host_id;
  upsert.client_label = body.client_label;
  upsert.now_ms = now_ms();
  // Stored, then known, in one step of the session's queue: an act on the
  // new id (once it is answered) comes after both.
  Status written;
  auto step = [&]() -> boost::asio::awaitable<void> {
    written = co_await upsert_session(state, upsert);
    if (!written) co_return;
    co_await state.sessions->note_known(session_id);
    SessionHost host{body.host_id, body.client_label};
    co_await state.sessions->set_host(session_id, std::move(host));
  };
  co_await in_session_step(state, session_id, std::move(step));
  if (!written) {
    warn_if_write_failed(written, "upsert_session", session_id);
    co_return SessionNotStored{"the session could not be stored: " + written.error().message()};
  }
  CreatedSession created;
  created.session_id = std::move(session_id);
  created.host_id = std::move(body.host_id);
  created.client_label = std::move(body.client_label);
  co_return created;
}

}  // namespace korvend::daemon
