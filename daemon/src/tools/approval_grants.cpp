/*
 * Keeps each session's tool allow rules, the sessions allowed everything, and the ids of approvals
 * in progress. Each of the three has its own mutex and no method holds two at once, so no lock
 * order is needed. Readers get copies, which later grants do not change.
 */
#include "daemon/src/tools/approval_grants.hpp"

#include <algorithm>

#include "core/src/tools/tool_policy.hpp"

namespace korvend::daemon {

void ApprovalGrants::grant_rule(const std::string& session_id, settings::ToolAllowRule rule) {
  std::lock_guard lock(rules_mutex_);
  std::vector<settings::ToolAllowRule>& rules = session_rules_[session_id];
  bool listed = std::any_of(rules.begin(), rules.end(), [&rule](const auto& granted) {
    return tools::tool_allow_rules_equal(granted, rule);
  });
  if (!listed) rules.push_back(std::move(rule));
}

void ApprovalGrants::set_allow_all(const std::string& session_id, bool allow) {
  std::lock_guard lock(allow_all_mutex_);
  if (allow) {
    allow_all_.insert(session_id);
  } else {
    allow_all_.erase(session_id);
  }
}

std::vector<settings::ToolAllowRule> ApprovalGrants::session_rules(
    const std::string& session_id) const {
  std::lock_guard lock(rules_mutex_);
  auto it = session_rules_.find(session_id);
  if (it == session_rules_.end()) return {};
  return it->second;
}

bool ApprovalGrants::allows_all(const std::string& session_id) const {
  std::lock_guard lock(allow_all_mutex_);
  return allow_all_.contains(session_id);
}

std::vector<std::pair<std::string, std::vector<settings::ToolAllowRule>>>
ApprovalGrants::all_session_rules() const {
  std::lock_guard lock(rules_mutex_);
  return {session_rules_.begin(), session_rules_.end()};
}

std::vector<std::string> ApprovalGrants::allow_all_sessions() const {
  std::lock_guard lock(allow_all_mutex_);
  return {allow_all_.begin(), allow_all_.end()};
}

// The predicate runs under a lock, so it must not call back into this object. It may be asked
// about one session twice, once for its rules and once for allow-all.
void ApprovalGrants::forget_sessions(
    const std::function<bool(const std::string& session_id)>& forget) {
  {
    std::lock_guard lock(rules_mutex_);
    std::erase_if(session_rules_, [&forget](const auto& entry) { return forget(entry.first); });
  }
  std::lock_guard lock(allow_all_mutex_);
  std::erase_if(allow_all_, forget);
}

// True only for the caller whose insert added the id. A second caller gets false until
// end_approval removes it, so only the caller that got true may end it.
bool ApprovalGrants::begin_approval(const std::string& pending_id) {
  std::lock_guard lock(approving_mutex_);
  return approving_.insert(pending_id).second;
}

void ApprovalGrants::end_approval(const std::string& pending_id) {
  std::lock_guard lock(approving_mutex_);
  approving_.erase(pending_id);
}

}  // namespace korvend::daemon
