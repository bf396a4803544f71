// ModelServices: the model clients start-up built — the planner it chose,
// the "regular" profile and the triage client — and the gate that every
// model request of the daemon passes.
//
// Thread-safety: fixed after start-up (the state holds it as a pointer to
// const) and read without a lock; the planner and the clients are safe to
// use from several tasks at once.
#pragma once

#include <memory>

namespace korvend::llm {
struct LlmConfig;
class RequestGate;
}  // namespace korvend::llm
namespace korvend::planner {
class Planner;
}

namespace korvend::daemon {

struct TriageClient;

struct ModelServices {
  // The planner chosen by start-up: the fallback chain, else the "regular"
  // profile, else none.
  std::shared_ptr<planner::Planner> planner;
  // The "regular" profile of settings.json at start-up, or none.
  std::shared_ptr<const llm::LlmConfig> llm_config;
  // The client of the triage model, or none (models/model_clients.hpp).
  std::shared_ptr<const TriageClient> triage;
  // Passed by every request of every model client the daemon builds (the
  // ones above, those a run builds from the profiles, and the memory's
  // embedder): the kill switch closes it when armed, before the arming is
  // answered, and opens it when disarmed (tools/kill_switch_control.hpp).
  // Null only in states that tests put together by hand: no gate then.
  std::shared_ptr<const llm::RequestGate> gate;
};

}  // namespace korvend::daemon
