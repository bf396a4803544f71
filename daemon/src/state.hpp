// AppState: the daemon's shared state, built once at start-up
// (startup/build_app_state.hpp) and copied into every request handler, run
// and background task.
//
// The state is a set of services, one per subsystem, each declared with its
// thread-safety and lock order in the `service.hpp` of its folder. This
// header only names them: a file includes the service headers it uses.
// Copying an AppState is cheap and every copy shares the same services.
//
// Where the parts of the start-up state live:
//
//   known_sessions, loop_session_ids,
//   deleted_sessions, session_hosts        sessions->  (sessions/queue/service.hpp)
//   active runs and their cancel signals   runs->      (runs/service.hpp)
//   each session's queue of steps         session_queue->  (sessions/queue/session_queue.hpp)
//   session rules, allow-all sessions      grants->    (tools/approval_grants.hpp)
//   client hosts, host result waiters,
//   host channels                          hosts->     (hosts/service.hpp)
//   session_channels, event_persist_lock   events->    (events/service.hpp)
//   memory (MemoryStore), embedder         memory->     (memory/service.hpp)
//   data_dir, memory_dir, plugins_dir,
//   settings, the six journal paths,
//   api_token                              config->    (config/service.hpp)
//   planner, llm_config, triage            models->    (models/service.hpp)
//   store                                  store       (store/service.hpp)
//   loop_manager                           loops->     (loops/service.hpp)
//   dashboard_events                       dashboard->channel
//                                                      (dashboard/service.hpp)
//   kill_switch                            kill_switch-> (tools/service.hpp)
//   queued tool audit records              tool_audit-> (tools/service.hpp)
//   the regression lock                    evals->      (evals/service.hpp)
//
// Lock order across services: events->event_persist_lock, then the store's
// connection lock, then events->session_channels.mu.
#pragma once

#include <memory>

#include "daemon/src/store/service.hpp"

namespace korvend::daemon {

struct DaemonConfig;
class SessionRegistry;
class RunRegistry;
class SessionQueue;
class ApprovalGrants;
class HostRegistry;
struct EventBus;
class MemoryService;
struct ModelServices;
struct LoopManager;
struct DashboardEvents;
struct KillSwitch;
struct ToolAuditQueue;
struct EvalStore;

struct AppState {
  std::shared_ptr<const DaemonConfig> config;
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<RunRegistry> runs;
  std::shared_ptr<ApprovalGrants> grants;
  std::shared_ptr<HostRegistry> hosts;
  std::shared_ptr<EventBus> events;
  std::shared_ptr<MemoryService> memory;
  std::shared_ptr<const ModelServices> models;
  store::Store store;
  std::shared_ptr<LoopManager> loops;
  std::shared_ptr<DashboardEvents> dashboard;
  std::shared_ptr<KillSwitch> kill_switch;
  std::shared_ptr<ToolAuditQueue> tool_audit;
  std::shared_ptr<EvalStore> evals;
  std::shared_ptr<SessionQueue> session_queue;
};

}  // namespace korvend::daemon
