/*
 * Asks a triage model for a one-word grade and picks the turn's planner by it. The choice starts
 * out with the shared planner and is changed only in the last step, so each early return hands
 * back the shared one.
 */
#include "daemon/src/sessions/runs/triage.hpp"

#include <utility>

#include "base/src/stderr_line.hpp"
#include "base/src/text.hpp"
#include "core/src/llm/completion.hpp"
#include "core/src/memory/search_tokens.hpp"
#include "core/src/planner/llm_planner.hpp"
#include "daemon/src/models/model_clients.hpp"
#include "daemon/src/models/service.hpp"
#include "daemon/src/state.hpp"

namespace korvend::daemon {

// The whole answer must match: "medium." with its full stop grades hard.
Difficulty grade_difficulty(std::string_view answer) {
  std::string grade = core::unicode_lower(text::trim(answer));
  if (grade == "easy") return Difficulty::kEasy;
  if (grade == "medium") return Difficulty::kMedium;
  return Difficulty::kHard;
}

boost::asio::awaitable<PlannerChoice> triage_difficulty(const AppState& state,
                                                        std::string message) {
  PlannerChoice choice;
  choice.planner = state.models->planner;
  const std::shared_ptr<const TriageClient>& triage = state.models->triage;
  if (!triage) co_return choice;

  std::string excerpt(text::truncate_chars(message, kTriageMessageChars));
  Result<llm::TextCompletion> answer =
      co_await llm::complete_text(triage->client, kTriageSystemPrompt, std::move(excerpt));
  if (answer) {
    choice.difficulty = grade_difficulty(answer->text);
  } else {
    print_stderr_line("korvend: triage LLM failed, falling back to Hard: " +
                      answer.error().message());
    choice.difficulty = Difficulty::kHard;
  }

  // Both branches above set the grade, so it can be read here.
  if (*choice.difficulty == Difficulty::kHard) co_return choice;
  llm::LlmResult<llm::LlmClient> own = llm::new_llm_client(triage->triage, state.models->gate);
  // When no client can be built, the shared planner stays and so does the grade, for example easy.
  if (own) choice.planner = std::make_shared<planner::LlmPlanner>(std::move(*own));
  co_return choice;
}

}  // namespace korvend::daemon
