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

// A user message a client posted to a session. It is stored, as the
// session's last message, before the daemon accepts it.
struct PostedMessage {
  std::string text;
};

struct TurnRequest {
  std::string session_id;
  std::string message;  // the user message of the turn
  // The message is stored already, as the session's last message (it was
  // stored when the daemon accepted it).
  bool message_stored = false;
  std::optional<records::ChatContext> context;  // none: no runtime context
  chat::SessionToolPolicy policy;               // the run's capabilities and permissions
  // Told when an agentic run's events have all been published; may be null.
  std::shared_ptr<RunEventsForwarding> forwarding;
  // The kill switch's reason when the caller found it armed: the turn then
  // ends on that reading, which the caller also reports (unset: the turn
  // reads the switch itself).
  std::optional<std::string> kill_switch;
};

}  // namespace korvend::daemon
