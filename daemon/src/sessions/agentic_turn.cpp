/*
 * Runs one chat turn of a session from request to stored result. A kill-switch check comes first,
 * then the message list and the goals are built, then the loop runs, and its outcome is stored
 * last. The message list and the goals are both shared between the loop and the storing step.
 * Deletion is checked again right before status or goals are written, because the session can go
 * away during any of the awaits.
 */
#include "daemon/src/sessions/agentic_turn.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/src/stderr_line.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/goal_decomposition.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/llm/config.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/events/event_bus.hpp"
#include "daemon/src/events/session_event.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/run_persistence.hpp"
#include "daemon/src/sessions/run_registry.hpp"
#include "daemon/src/sessions/run_start.hpp"
#include "daemon/src/tools/chat_invoker.hpp"
#include "daemon/src/tools/kill_switch_control.hpp"

namespace korvend::daemon {

boost::asio::awaitable<std::vector<chat::SessionGoal>> decompose_goals(const AppState& state,
                                                                       std::string message) {
  chat::SessionGoal root = chat::new_session_goal(message, chat::fallback_goal_kind(message));
  // A copy goes into the list, so root.id can still be read when the answer is parsed.
  std::vector<chat::SessionGoal> goals = {root};
  const std::shared_ptr<const llm::LlmConfig>& profile = state.models->llm_config;
  if (!state.config->settings.goal_decompose || !profile) co_return goals;
  llm::LlmResult<llm::LlmClient> client = llm::new_llm_client(*profile);
  if (!client) co_return goals;
  // The last use of message, so it can be moved; the root goal was built from it above.
  Result<llm::TextCompletion> answer = co_await llm::complete_text(
      std::move(*client), std::string(chat::kGoalDecompositionPrompt), std::move(message));
  if (!answer) co_return goals;
  chat::GoalDecomposition decomposition = chat::parse_goal_decomposition(answer->text, root.id);
  if (decomposition.truncated_from) {
    print_stderr_line(fmt::format("korvend: goal decomposition returned {} items, truncating to {}",
                                  *decomposition.truncated_from, chat::kMaxSubGoals));
  }
  for (chat::SessionGoal& goal : decomposition.sub_goals) goals.push_back(std::move(goal));
  co_return goals;
}

boost::asio::awaitable<std::expected<std::vector<chat::ChatEvent>, std::string>> drive_agentic_turn(
    std::shared_ptr<planner::Planner> planner, const AppState& state, TurnRequest request) {
  // Refers into request, which the coroutine holds by value, so it stays valid across every
  // suspension.
  const std::string& session_id = request.session_id;
  if (co_await kill_switch_armed(state)) {
    co_await publish_session_event(state, session_id,
                                   done_event_value(session_id, DoneStatus::kAborted));
    if (!co_await is_session_deleted(state, session_id)) {
      (void)co_await set_session_status(state, session_id, "aborted");
    }
    co_return std::vector<chat::ChatEvent>{chat::new_status_event(DoneStatus::kAborted)};
  }

  chat::Conversation conversation = co_await load_conversation_history(state, session_id);
  // The message, stored when it was accepted, goes after the turn's context.
  chat::SessionMessage user_message = chat::make_user_message(request.message);
  // Without taking the stored copy out, the model would see the message twice. A history of [a,
  // "hi"] with message "hi" becomes [a], then [a, context, "hi"]. With message_stored unset, an
  // equal last message belongs to an earlier turn and stays.
  if (request.message_stored && !conversation.messages.empty() &&
      conversation.messages.back().role == chat::MessageRole::kUser &&
      conversation.messages.back().text == request.message) {
    user_message = std::move(conversation.messages.back());
    conversation.messages.pop_back();
  }
  if (request.context) {
    // The turn's context replaces the one an earlier turn showed.
    if (std::optional<chat::SessionMessage> context =
            chat::runtime_context_message(*request.context)) {
      // Runs once the new context message exists; a request context that yields none leaves the
      // earlier one in place.
      std::erase_if(conversation.messages, chat::is_runtime_context_message);
      conversation.messages.push_back(std::move(*context));
    }
  }
  conversation.messages.push_back(std::move(user_message));
  // Shared ownership lets the options hold the goals during the loop while this function still
  // takes their snapshot after the options are gone.
  auto goals =
      std::make_shared<chat::SharedGoals>(co_await decompose_goals(state, request.message));

  // Declared outside the block so that the result outlives the options.
  chat::AgenticLoopResult outcome;
  {
    // The options hold the sending end of the run's event queue: they go
    // before the wait for the forwarder to publish the last event.
    chat::AgenticRunOptions options = start_session_run(state, session_id, request.forwarding);
    options.goals = goals;
    DaemonToolInvoker invoker(state);
    outcome =
        co_await chat::start_agentic_loop(invoker, *planner, request.policy, conversation, options);
  }
  if (!outcome) co_return std::unexpected(outcome.error().message());
  // The final status is stored after the run's `done` event.
  if (request.forwarding) co_await events_forwarded(*request.forwarding);

  co_await persist_run_result(state, session_id, conversation, *outcome);
  if (!co_await is_session_deleted(state, session_id)) {
    co_await upsert_session_goals(state, session_id, goals->snapshot());
  }
  // Moved out last, since persist_run_result still reads it above.
  co_return std::move(*outcome);
}

}  // namespace korvend::daemon
