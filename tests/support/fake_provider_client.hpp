// Whether the client of a request a FakeProvider answers has hung up: for a
// responder that must tell a request its client cut (and no longer waits
// for) from one still being answered.
#pragma once

#include <functional>

namespace korvend::testing {

// Called inside a FakeProvider::Responder: a probe, usable after the
// responder returns, of whether the client that sent the request being
// answered has hung up by now (ended its connection). Outside a responder
// the probe always says no.
std::function<bool()> answered_client_gone();

}  // namespace korvend::testing
