// KillSwitch: the kill switch's state behind its read-write lock, and the
// lock that keeps `kill_switch.json` written in the order of the changes.
// ToolAuditQueue: the tool audit records waiting to be written.
// ApprovalGrants (approval_grants.hpp): the calls allowed for the rest of a
// session; its own two mutexes are never held with another lock.
//
// Thread-safety: `state` is read and changed only under `lock`. A change
// takes `persist_lock` before releasing `lock` and holds it while the file is
// written. Lock order: lock, then persist_lock. ToolAuditQueue::mu is held
// only to push a record or take the whole queue, never with another lock
// but the store's connection lock, which is taken first.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/src/async/async_mutex.hpp"
#include "base/src/async/async_rw_lock.hpp"
#include "base/src/error.hpp"
#include "core/src/records/tool_audit_record.hpp"
#include "daemon/src/tools/approval_grants.hpp"
#include "daemon/src/tools/kill_switch.hpp"

namespace korvend::daemon {

struct KillSwitch {
  AsyncRwLock lock;
  KillSwitchState state;  // read and changed only under `lock`
  AsyncMutex persist_lock;
};

// Each writer queues its record, then runs a drain job under the store's
// connection lock: on its own thread when the connection is free at once,
// else on the runtime's serial thread. Jobs run one at a time, and the first
// to run after a record was queued writes it together with every other
// queued record (one chain transaction, the journal's lines after it): calls made at
// once share the work, and each caller resumes only once its own record is
// written. A session run's calls keep theirs in the run's own queue
// instead (RunToolAudits), which the run's steps store.
//
// A queued record's `written`, when it has one, receives how its writing
// went before the connection lock is released; its writer reads it once it
// holds that lock after queueing.
struct QueuedToolAudit {
  records::ToolAuditRecord record;
  std::shared_ptr<Status> written;
};

struct ToolAuditQueue {
  std::mutex mu;
  std::vector<QueuedToolAudit> pending;
};

}  // namespace korvend::daemon
