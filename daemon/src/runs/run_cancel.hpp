// The cancel signal of a running piece of work (a session run, a research
// run, ...): a one-shot channel whose sending end sits in the work's
// RunRegistry entry and whose receiving end the work races its steps
// against. Sending the signal and dropping the sending end both stop the
// work.
#pragma once

#include <utility>

#include "base/src/async/oneshot.hpp"

namespace korvend::daemon {

// The message of the cancel channel: stop.
struct RunCancel {};

using RunCancelSender = OneShotSender<RunCancel>;
using RunCancelReceiver = OneShotReceiver<RunCancel>;

// Fires the signal, taken out of its registry entry. Mind the sense: true
// when the work no longer listened (its receiving end was gone), false when
// the signal was delivered.
inline bool send_cancel_signal(RunCancelSender sender) {
  return !std::move(sender).send(RunCancel{});
}

}  // namespace korvend::daemon
