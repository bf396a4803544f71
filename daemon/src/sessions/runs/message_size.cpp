#include "daemon/src/sessions/runs/message_size.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/src/chat/request_size.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/llm/config.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/tokens/token_counter.hpp"
#include "daemon/src/config/service.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/sessions/runs/text_answer.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

namespace {

// The latest user message of `messages`, or the empty text.
std::string_view latest_user_text(const std::vector<chat::SessionMessage>& messages) {
  std::optional<std::size_t> user = chat::last_user_index(messages);
  return user ? std::string_view(messages[*user].text) : std::string_view();
}

}  // namespace

boost::asio::awaitable<Status> message_fits_window(
    const AppState& state, const std::string& message,
    const std::vector<records::Capability>& capabilities) {
  const std::shared_ptr<const llm::LlmConfig>& profile = state.models->llm_config;
  if (!profile) co_return Status();
  const std::uint64_t window = llm::context_window_of(*profile);
  std::shared_ptr<const core::TokenCounter> counter =
      core::make_token_counter(state.config->settings.token_counter);
  std::vector<chat::SessionMessage> messages = {chat::make_user_message(message)};
  if (const std::shared_ptr<planner::Planner>& step_planner = state.models->planner) {
    // Ranked and cut to the window as the run's own list will be: tools the
    // run would leave out do not make the message too large.
    chat::RequestSizer sizer(*step_planner, capabilities, *counter);
    co_await sizer.rank_for(messages, window);
    co_return chat::latest_message_fits(messages, window, sizer);
  }
  // The text answer's request: its system prompt and the message.
  chat::RequestTokens tokens =
      [&](const std::vector<chat::SessionMessage>& sized) -> std::uint64_t {
    return llm::text_request_tokens(*profile, kTextAnswerSystemPrompt, latest_user_text(sized),
                                    *counter);
  };
  const std::uint64_t size = tokens(messages);
  if (size <= window) co_return Status();
  co_return fail(chat::window_error(messages, size, window, tokens));
}

}  // namespace korvend::daemon
