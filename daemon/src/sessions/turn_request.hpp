// What the body of one turn on a session works with, whichever path it
// takes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/src/chat/run_policy.hpp"
#include "core/src/records/chat_context.hpp"

namespace korvend::daemon {

struct RunEventsForwarding;

struct TurnRequest {
  std::string session_id;
  std::string message;                          // the user message of the turn
  std::optional<records::ChatContext> context;  // none: no runtime context
  chat::SessionToolPolicy policy;               // the run's capabilities and permissions
  // Told when an agentic run's events have all been published; may be null.
  std::shared_ptr<RunEventsForwarding> forwarding;
};

}  // namespace korvend::daemon
