// AgenticRunOptions: everything an agentic run needs besides its planner,
// policy and conversation — its limits, the hooks around invocations, the
// goals it works through, and the sinks through which it reports events and
// stores checkpoints, goals, memories and plan transitions.
//
// The options live exactly as long as one run and are used from the run's
// task only; the goals and the predicted trajectory are shared with the
// caller behind their own locks, each held only for a short update.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/events.hpp"
#include "core/src/chat/goals.hpp"
#include "core/src/chat/hook_runner.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/memory/records.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::chat {

// The goals of a run, shared between the run and its caller.
class SharedGoals {
 public:
  explicit SharedGoals(std::vector<SessionGoal> goals) : goals_(std::move(goals)) {}

  std::vector<SessionGoal> snapshot() const {
    std::lock_guard lock(mu_);
    return goals_;
  }
  // Calls `change` with the list under the lock; `change` must not wait.
  template <class F>
  auto update(F&& change) {
    std::lock_guard lock(mu_);
    return change(goals_);
  }

 private:
  mutable std::mutex mu_;
  std::vector<SessionGoal> goals_;
};

// The plan a run was predicted to follow; a call outside it marks it
// diverged.
struct PredictedStep {
  std::optional<std::string> tool_name;
  bool done = false;
};
struct PredictedTrajectory {
  std::mutex mu;
  std::vector<PredictedStep> steps;
  bool diverged = false;
  std::optional<std::string> divergence;  // why it diverged
};

// Receives each event of the run as it happens; must not wait.
using ChatEventSink = std::function<void(const ChatEvent& event)>;
// Stores one checkpoint (compact JSON text) of the session; the error when
// it could not be stored, which ends the run.
using CheckpointSink =
    std::function<boost::asio::awaitable<Status>(std::string session_id, std::string checkpoint)>;
// Stores the conversation as it stands after a step whose calls were all
// answered (the history is whole: every tool-use block has its result).
using ConversationSink =
    std::function<boost::asio::awaitable<void>(const Conversation& conversation)>;
// Stores the run's goals as they stand.
using GoalSink = std::function<boost::asio::awaitable<void>(std::vector<SessionGoal> goals)>;
// Hands on a memory of a successful tool call; returns at once.
using MemoryWritebackSink = std::function<void(memory::MemoryRecordInput record)>;
// Records a plan transition; the error when it could not be stored, which
// ends the run.
using PlanTransitionSink = std::function<boost::asio::awaitable<Status>(
    std::string session_id, std::string phase, std::string status, std::string detail)>;
// Keeps the full text of a shortened tool result; the path of the file it
// went to, or none when it could not be written.
using FullResultWriter = std::function<boost::asio::awaitable<std::optional<std::string>>(
    std::string session_id, std::string tool_call_id, std::string tool_name,
    std::string result_text)>;
// Messages to add to the conversation (possibly none).
using MessageSource = std::function<std::vector<SessionMessage>()>;

struct AgenticRunOptions {
  // Consulted before and after each sequential invocation; none: no hooks.
  std::optional<std::vector<std::shared_ptr<const ToolHookRunner>>> hook_runners;
  std::uint64_t max_iterations = 1;  // at least one iteration runs
  std::uint64_t max_tool_calls = 1;
  std::uint64_t max_frontend_local_calls = 1;
  std::shared_ptr<SharedGoals> goals;                         // null: the run has no goals
  std::shared_ptr<PredictedTrajectory> predicted_trajectory;  // null: no trajectory check
  CheckpointSink checkpoint_sink;
  MemoryWritebackSink memory_writeback;
  PlanTransitionSink plan_transition_sink;
  FullResultWriter full_result_writer;  // none: shortened results keep no full text
  GoalSink goal_sink;
  // None: the caller stores the conversation once the run has ended.
  ConversationSink conversation_sink;
  // For summarising the history when it grows too large for the model.
  std::shared_ptr<const llm::LlmClient> model_client;
  // True when the run's cancel is on its way (see LlmClient::stop_requested):
  // the loop then sends no further model request. Empty: never.
  std::function<bool()> stop_requested;
  // Null: the heuristic counter.
  std::shared_ptr<const core::TokenCounter> token_counter;
  std::uint64_t context_window_tokens = 128000;
  ChatEventSink chat_event_sink;
  MessageSource steering_source;     // asked once per iteration
  MessageSource follow_up_source;    // asked when the model ends its turn
  std::uint8_t context_profile = 0;  // 0..3: the compaction thresholds
};

}  // namespace korvend::chat
