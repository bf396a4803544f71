// Scoped child sessions: one task of a subagent plan run as a session of its
// own — an agentic run restricted to the task's allowed tools and limits,
// whose events are condensed into the handoff the next tasks receive. Without
// a planner the child makes a baseline handoff instead, calling each allowed
// tool that may run unattended once with arguments derived from the task.
//
// The child's events reach no session stream and it stores no checkpoints,
// plan transitions or full results; the audit records of its calls are
// stored after each step (a record that cannot be stored ends the child
// with that error), and the memories of its successful calls are written
// in the task's namespace. It runs on the caller's task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/records/agent_task.hpp"
#include "core/src/records/subagent_run.hpp"
#include "daemon/src/memory/writeback.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

inline constexpr char kNoSuccessfulToolResults[] =
    "Agentic loop produced no successful tool results \u2014 manual review recommended.";
inline constexpr char kNoInheritedHandoffs[] =
    "No inherited handoffs were available for cross-checking.";

// The memory sink of a child run: each record gets `memory_namespace` and is
// held in `held` until the child's next step writes it (a child its run cut
// short before that writes none); its provenance is left as it is.
chat::MemoryWritebackSink child_session_writeback(std::shared_ptr<HeldWritebacks> held,
                                                  std::string memory_namespace);

// The child's iteration limit: the task's max_iterations when set, else
// `agentic_max_iterations`, each at least 1, the smaller of the two, at most
// 64.
std::uint64_t child_max_iterations(const records::AgentTask& task,
                                   std::uint64_t agentic_max_iterations);

// The calls the child runs of one run (a subagent run's tasks, a handoff's
// receiver, a research run's experts) hand off, by child session id and tool
// call id, each told before its note is stored: once the run has cut its
// children short, these are the notes that are theirs (a newer run under the
// same id may have calls of its own out under the same child session ids).
// Thread-safe: the children's calls may be made at once.
class ChildCallsNoted {
 public:
  void handing_off(const std::string& session_id, const std::string& tool_call_id);
  // The tool call ids told, by child session id.
  std::map<std::string, std::set<std::string>> by_session() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::string>> calls_;  // guarded by mu_
};

// Settles the calls of child runs cut short (by the kill switch or their
// run's cancel), once the children have ended, as a session's run settles
// its calls when cut: the children's calls still queued for a client host
// are withdrawn (withdraw_host_calls, with the reason `cause`, the records
// naming `source`); the audit records the children made before they were
// cut are written; then, in one commit, every call of `calls` still noted
// out is settled by settle_noted_calls with the cause `cause`: one that has
// its record keeps it, every other gets its record now (allowed, result
// "error" may_have_run_answer(cause), its journal line written
// before the commit, so that the next start writes none again should the
// commit fail), and their notes are dropped. A child has no history: no
// answer is written. The first record that could not be stored is returned
// (chat::run_record_incomplete); calls whose commit failed stay noted, for
// the next start.
boost::asio::awaitable<Status> settle_cut_child_calls(const AppState& state,
                                                      const ChildCallsNoted& calls,
                                                      std::string cause, std::string_view source);

// Runs the task as the child session `child_session_id`, whose first message
// carries the task (subagents::scoped_task_message: its prompt, `root_goal`,
// its context scope and the inherited handoffs), and condenses what it did
// into the task's handoff. The error
// is "subagent loop failed: <error>" when the agentic run fails (its calls'
// audit records that could not be stored among its failures), or, for a
// baseline handoff, the error of its calls' audit records. Each call it
// hands off is told to `noted` (when given) before its note is stored.
boost::asio::awaitable<Result<records::HandoffPackage>> run_scoped_child_session(
    AppState state, records::AgentTask task, std::string child_session_id, std::string root_goal,
    std::vector<records::HandoffPackage> inherited,
    std::shared_ptr<ChildCallsNoted> noted = nullptr);

}  // namespace korvend::daemon
