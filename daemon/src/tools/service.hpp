// KillSwitch: the kill switch's state behind its read-write lock, and the
// lock that keeps `kill_switch.json` written in the order of the changes.
//
// Thread-safety: `state` is read and changed only under `lock`. A change
// takes `persist_lock` before releasing `lock` and holds it while the file is
// written. Lock order: lock, then persist_lock.
#pragma once

#include "base/src/async/async_mutex.hpp"
#include "base/src/async/async_rw_lock.hpp"
#include "daemon/src/tools/kill_switch.hpp"

namespace korvend::daemon {

struct KillSwitch {
  AsyncRwLock lock;
  KillSwitchState state;  // read and changed only under `lock`
  AsyncMutex persist_lock;
};

}  // namespace korvend::daemon
