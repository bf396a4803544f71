// The size of an agentic run's next model request, and whether it fits the
// model's context window.
//
// A run counts what it sends: the planner's step request (the system
// prompt, the tools offered and the conversation, in the wire format's
// JSON), by the run's token counter. Compaction keeps that request within
// its threshold; a request that would still be larger than the window is
// never sent, and the run fails with an error that names the window and
// what takes how much of it.
//
// A RequestSizer is used by one run's task at a time; it refers to the
// planner, the capability list and the counter it was given, which must
// outlive it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/planner/planner.hpp"
#include "core/src/records/capability.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::chat {

// The size (tokens) of the run's next model request were it to carry
// `messages` as its conversation.
using RequestTokens = std::function<std::uint64_t(const std::vector<SessionMessage>& messages)>;

class RequestSizer {
 public:
  RequestSizer(const planner::Planner& planner,
               const std::vector<records::Capability>& capabilities,
               const core::TokenCounter& counter)
      : planner_(planner), capabilities_(capabilities), counter_(counter) {}

  // Ranks the capabilities for the latest user message of `messages`
  // (rank_capabilities_off_serving_path), unless they are ranked for that
  // text already: every step of a run offers the same ranked list.
  //
  // With a `window`, a ranked list too large for it is cut: when the
  // smallest request the run could send (the system prompt, the tools and
  // the latest user message with what follows it) is above the window but
  // fits it with no tool at all, the lowest-ranked tools are left out, as
  // few as make it fit. (When even no tool makes it fit, the message is too
  // large, and the list is kept for the window error to count.)
  boost::asio::awaitable<void> rank_for(const std::vector<SessionMessage>& messages,
                                        std::optional<std::uint64_t> window = std::nullopt);
  // The list the last rank_for made.
  const std::vector<records::Capability>& ranked() const { return ranked_; }
  // The tool names the last new ranking left out to fit the window, lowest
  // ranked last; empty once taken, and after a rank_for that ranked nothing
  // anew.
  std::vector<std::string> take_left_out() { return std::exchange(left_out_, {}); }

  // The planner's count of the step request for `messages` and the ranked
  // capabilities.
  std::uint64_t tokens(const std::vector<SessionMessage>& messages) const;
  // tokens(), unless the request's body has no more bytes than `limit`:
  // then that number of bytes, which is no smaller than the count (no count
  // is larger than the text's bytes) and within `limit`, without counting.
  // A figure above `limit` is the count; one within it says that the
  // request is.
  std::uint64_t tokens_within(const std::vector<SessionMessage>& messages,
                              std::uint64_t limit) const;
  // tokens_within(), with the body it measured when the planner keeps it
  // (planner::StepRequest::built): the step request for `messages` and the
  // ranked capabilities, to be sent as it stands.
  planner::SizedStep size_within(const std::vector<SessionMessage>& messages,
                                 std::uint64_t limit) const;
  // tokens() as a function; refers to this sizer.
  RequestTokens function() const;

 private:
  // Leaves out the lowest-ranked tools that keep the smallest request of
  // `messages` from fitting `window` (rank_for).
  void fit_ranked(const std::vector<SessionMessage>& messages, std::uint64_t window);

  const planner::Planner& planner_;
  const std::vector<records::Capability>& capabilities_;
  const core::TokenCounter& counter_;
  std::optional<std::string> ranked_for_;
  std::vector<records::Capability> ranked_;
  std::vector<std::string> left_out_;
};

// The index of the last user message; none without one.
std::optional<std::size_t> last_user_index(const std::vector<SessionMessage>& messages);

// The error of a request of `tokens` that does not fit the window of
// `window` tokens: "model request of <tokens> tokens does not fit the
// context window of <window> tokens (context_window_tokens): the system
// prompt and tools take <a>, the history before the latest user message
// <b>, the latest user message and what follows it <c>".
Error window_error(const std::vector<SessionMessage>& messages, std::uint64_t tokens,
                   std::uint64_t window, const RequestTokens& request_tokens);

// Ok when the smallest request a run could send with `messages` fits the
// window: the latest user message and what follows it, with the system
// prompt and the tools (all that came before it may be summarised). Else
// the window error, counted over all of `messages`. A request of no more
// bytes than the window fits uncounted (RequestSizer::tokens_within).
Status latest_message_fits(const std::vector<SessionMessage>& messages, std::uint64_t window,
                           const RequestSizer& sizer);

}  // namespace korvend::chat
