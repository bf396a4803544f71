// ApprovalGrants: the tool calls a person allowed for the rest of a session
// (approval scopes `session` and `session_all`). They live as long as the
// daemon runs, or until the session is deleted. Also the held calls an
// approval is deciding at the moment, so that two approvals of one call at
// once are told apart without a store read racing the winner's commit.
//
// Thread-safety: every method may be called from any thread. The rules, the
// allow-all set and the calls being decided sit behind plain mutexes of
// their own, each held alone for a few instructions and never across a wait;
// no method holds two.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/src/settings/tool_allow_rule.hpp"

namespace korvend::daemon {

class ApprovalGrants {
 public:
  // Adds the rule to the session's list unless an equal rule (same tool
  // name, structurally equal argument pattern) is listed already.
  void grant_rule(const std::string& session_id, settings::ToolAllowRule rule);

  // Allows (or stops allowing) every call of the session.
  void set_allow_all(const std::string& session_id, bool allow);

  // The rules granted to the session, in the order they were granted.
  std::vector<settings::ToolAllowRule> session_rules(const std::string& session_id) const;

  // True when every call of the session is allowed.
  bool allows_all(const std::string& session_id) const;

  // Every session's rules, by session id.
  std::vector<std::pair<std::string, std::vector<settings::ToolAllowRule>>> all_session_rules()
      const;

  // The sessions allowed everything, in id order.
  std::vector<std::string> allow_all_sessions() const;

  // Drops the rules and the allow-all grant of every session `forget` names.
  void forget_sessions(const std::function<bool(const std::string& session_id)>& forget);

  // Marks the held call as being decided by an approval: false when another
  // approval decides it now. end_approval takes the mark off.
  bool begin_approval(const std::string& pending_id);
  void end_approval(const std::string& pending_id);

 private:
  mutable std::mutex rules_mutex_;
  // Session id -> rules granted with approval scope `session`.
  std::map<std::string, std::vector<settings::ToolAllowRule>> session_rules_;
  mutable std::mutex allow_all_mutex_;
  // Ids of sessions granted approval scope `session_all`.
  std::set<std::string> allow_all_;
  std::mutex approving_mutex_;
  // Ids of held calls an approval is deciding.
  std::set<std::string> approving_;
};

}  // namespace korvend::daemon
