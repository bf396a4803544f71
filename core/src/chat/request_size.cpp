/*
 * Measures a run's next model request against the context window and trims the offered tools when
 * they alone push it over. Ranking comes first: the ranked list it stores is what the later size
 * queries count, so a size taken before any ranking covers no tools. Checks against a limit go
 * through a counter that skips tokenising short texts, while exact figures use the real counter.
 * When the latest message cannot fit, the same figures are split into parts for the error text.
 */
#include "core/src/chat/request_size.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/src/chat/capability_ranking.hpp"
#include "core/src/planner/capability_selection.hpp"

namespace korvend::chat {

namespace {

// `messages` from index `from` on.
std::vector<SessionMessage> messages_from(const std::vector<SessionMessage>& messages,
                                          std::size_t from) {
  return {messages.begin() + static_cast<std::ptrdiff_t>(from), messages.end()};
}

// Subtraction that stops at zero. Token counts of separately measured requests need not add up
// exactly, and an unsigned difference below zero would wrap to a huge number in the error text.
std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// `counter`, for texts of more bytes than `limit`; a shorter text counts as
// many tokens as it has bytes.
class CountAboveLimit final : public core::TokenCounter {
 public:
  CountAboveLimit(const core::TokenCounter& counter, std::uint64_t limit)
      : counter_(counter), limit_(limit) {}
  std::size_t count_tokens(std::string_view text) const override {
    // With a limit of 1000, a text of 1000 bytes is reported as 1000 without counting and one of
    // 1001 bytes is really counted. An empty text always goes to the wrapped counter.
    if (!text.empty() && text.size() <= limit_) return text.size();
    return counter_.count_tokens(text);
  }

 private:
  const core::TokenCounter& counter_;
  std::uint64_t limit_;
};

}  // namespace

boost::asio::awaitable<void> RequestSizer::rank_for(const std::vector<SessionMessage>& messages,
                                                    std::optional<std::uint64_t> window) {
  std::string query = planner::last_user_text(messages);
  // Only the text is compared, so a call with the same text but another window keeps the list as
  // it was cut before.
  if (ranked_for_ == query) co_return;
  ranked_ = co_await rank_capabilities_off_serving_path(query, capabilities_);
  // Set only after the ranking has finished, so a ranking that ends in an exception is not taken
  // for a finished one by the next call.
  ranked_for_ = std::move(query);
  left_out_.clear();
  if (window) fit_ranked(messages, *window);
}

void RequestSizer::fit_ranked(const std::vector<SessionMessage>& messages, std::uint64_t window) {
  std::optional<std::size_t> user = last_user_index(messages);
  // Without a user message nothing can be split off, so the whole conversation counts as the
  // smallest one.
  std::vector<SessionMessage> latest = user ? messages_from(messages, *user) : messages;
  // The smallest request with the first `count` ranked tools; counted only
  // when its body has more bytes than the window (tokens_within).
  auto smallest = [&](std::size_t count) {
    CountAboveLimit counter(counter_, window);
    planner::StepRequest request = planner::StepRequest::borrowing("", latest);
    // The full list is passed as it stands, which saves copying every capability for the first and
    // most common probe.
    if (count == ranked_.size()) return planner_.step_request_tokens(request, ranked_, counter);
    std::vector<records::Capability> tools(ranked_.begin(),
                                           ranked_.begin() + static_cast<std::ptrdiff_t>(count));
    return planner_.step_request_tokens(request, tools, counter);
  };
  if (ranked_.empty() || smallest(ranked_.size()) <= window) return;
  // Cutting tools cannot help here, so the list stays whole. This probe also establishes the lower
  // bound the search below relies on.
  if (smallest(0) > window) return;
  // The most tools that fit, between none (fits) and all (does not).
  std::size_t good = 0;
  std::size_t bad = ranked_.size();
  // Invariant: `good` tools fit and `bad` tools do not. With 5 tools of which 2 fit, the pair goes
  // from (0, 5) to (2, 5) at mid 2, then to (2, 3) at mid 3, and stops with 2 kept. This relies on
  // a request not shrinking as tools are added.
  while (good + 1 < bad) {
    std::size_t mid = good + (bad - good) / 2;
    if (smallest(mid) <= window) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  // The names must be copied before the resize below destroys the entries.
  for (std::size_t i = good; i < ranked_.size(); ++i) left_out_.push_back(ranked_[i].tool_name);
  ranked_.resize(good);
}

std::uint64_t RequestSizer::tokens(const std::vector<SessionMessage>& messages) const {
  return planner_.step_request_tokens(planner::StepRequest::borrowing("", messages), ranked_,
                                      counter_);
}

std::uint64_t RequestSizer::tokens_within(const std::vector<SessionMessage>& messages,
                                          std::uint64_t limit) const {
  CountAboveLimit counter(counter_, limit);
  return planner_.step_request_tokens(planner::StepRequest::borrowing("", messages), ranked_,
                                      counter);
}

planner::SizedStep RequestSizer::size_within(const std::vector<SessionMessage>& messages,
                                             std::uint64_t limit) const {
  CountAboveLimit counter(counter_, limit);
  return planner_.size_step(planner::StepRequest::borrowing("", messages), ranked_, counter);
}

RequestTokens RequestSizer::function() const {
  return [this](const std::vector<SessionMessage>& messages) { return tokens(messages); };
}

std::optional<std::size_t> last_user_index(const std::vector<SessionMessage>& messages) {
  auto last = std::find_if(messages.rbegin(), messages.rend(),
                           [](const SessionMessage& m) { return m.role == MessageRole::kUser; });
  if (last == messages.rend()) return std::nullopt;
  // A reverse iterator's distance to rend() is the index plus one: for a user message at index 2
  // of 4 the distance is 3, giving 2.
  return static_cast<std::size_t>(messages.rend() - last) - 1;
}

Error window_error(const std::vector<SessionMessage>& messages, std::uint64_t tokens,
                   std::uint64_t window, const RequestTokens& request_tokens) {
  // An empty conversation leaves just the system prompt and the tools, the share every request
  // pays.
  std::uint64_t fixed = request_tokens({});
  std::optional<std::size_t> user = last_user_index(messages);
  // The fixed share is part of both counts and is taken out of each. With 1000 tokens in total,
  // 300 fixed and 500 for the request from the latest user message on, the latest part is 200 and
  // the earlier history 500.
  std::uint64_t latest =
      user ? less(request_tokens(messages_from(messages, *user)), fixed) : less(tokens, fixed);
  std::uint64_t earlier = less(less(tokens, fixed), latest);
  return Error(fmt::format(
      "model request of {} tokens does not fit the context window of {} tokens "
      "(context_window_tokens): the system prompt and tools take {}, the history before the "
      "latest user message {}, the latest user message and what follows it {}",
      tokens, window, fixed, earlier, latest));
}

Status latest_message_fits(const std::vector<SessionMessage>& messages, std::uint64_t window,
                           const RequestSizer& sizer) {
  std::optional<std::size_t> user = last_user_index(messages);
  // Counted when above the window (tokens_within).
  std::uint64_t smallest =
      sizer.tokens_within(user ? messages_from(messages, *user) : messages, window);
  if (smallest <= window) return {};
  // When the user message comes first, or there is none, the smallest request is already the whole
  // one. Its figure is above the window and so a real count, which saves counting again.
  std::uint64_t whole = user && *user > 0 ? sizer.tokens(messages) : smallest;
  return fail(window_error(messages, whole, window, sizer.function()));
}

}  // namespace korvend::chat
