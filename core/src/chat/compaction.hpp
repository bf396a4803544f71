// Keeping an agentic run within its model's context window: oversized tool
// results are shortened before they enter the conversation (the full text
// goes to the run's full-result writer), and once the request the
// conversation makes grows past its threshold the history before the latest
// user message is replaced by one summary message — written by the model
// when the run has a client, else the most recent lines of the old history
// that fit the summary's limit.
//
// The pure functions are thread-safe. The two coroutines run on the run's
// task and change only what they are handed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "core/src/chat/request_size.hpp"
#include "core/src/chat/run_options.hpp"
#include "core/src/records/session_checkpoint.hpp"
#include "core/src/records/session_message.hpp"
#include "core/src/records/wire_enums.hpp"
#include "core/src/tokens/token_counter.hpp"

namespace korvend::chat {

inline constexpr char kPreCompactionStatus[] = "pre_compaction";

inline constexpr char kFirstSummaryPrompt[] =
    "You are a conversation-history compactor for a local agent runtime. Given the raw message "
    "history below, produce a concise summary that preserves: (1) every numerical result and "
    "metric; (2) every tool called and its outcome; (3) all decisions made and their rationale; "
    "(4) any open questions or unresolved uncertainties. Write in third-person past tense. Be "
    "precise but compact \u2014 target 200-400 words. Output ONLY the summary, no preamble or "
    "markdown fences.";
inline constexpr char kUpdateSummaryPrompt[] =
    "You are a conversation-history compactor. Your task is to update an existing summary with "
    "the new messages provided. Produce a concise, updated summary in third-person past tense. "
    "Preserve all previous goals, decisions, constraints, and progress, while adding new "
    "outcomes, decisions, and context from the new messages. Move tasks to Completed if they "
    "were finished. Output ONLY the updated summary, no preamble or markdown fences.";

// The request size (tokens) above which a run compacts: profile 0 is the
// window less min(ceil(window / 5), 16384), at least 1; profiles 1, 2 and 3
// are 16000, 12000 and 6000, never above profile 0's.
std::uint64_t compaction_threshold(std::uint8_t profile, std::uint64_t context_window_tokens);
// The most tokens a summary may take, before the room the request leaves
// it: profile 0, a quarter of its threshold and at most 8000 (8000 with the
// default window); profiles 1, 2 and 3, their threshold.
std::uint64_t summary_limit(std::uint8_t profile, std::uint64_t context_window_tokens);
// The most tokens one tool result may take: window / 8 within 1000..12000.
std::uint64_t tool_result_limit(std::uint64_t context_window_tokens);

// The options' counter, or the heuristic one when they carry none.
const core::TokenCounter& run_token_counter(const AgenticRunOptions& options);

// Goals longer than this many characters are cut in the checkpoint that
// heads a summary.
inline constexpr std::size_t kSummaryGoalChars = 200;

// "Goal: <goal>\n", then each non-empty section: "Done:\n" and "  - <item>\n"
// lines, "Pending:\n" and "  - <item>\n", "Key facts:\n" and "  * <fact>\n",
// "Symbols: <symbols joined by ", ">\n".
std::string render_checkpoint_text(const records::SessionCheckpoint& checkpoint);

// Per message: "<role>\n", "tool_name: <name>\n" and "tool_call_id: <id>\n"
// when present, the content, "\n</role>\n\n".
std::string render_messages_for_compaction(const std::vector<SessionMessage>& messages);

struct TailLines {
  std::string text;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
};
// The text when it is within `limit` tokens; else its last lines (each
// counted with one token for its line break) that fit the limit.
TailLines keep_tail_lines_within_tokens(std::string_view text, std::uint64_t limit,
                                        const core::TokenCounter& counter);

// A smaller likeness of a JSON value: at depth d > 0 strings over 200 bytes
// are cut (on a character boundary) and marked "...[<n> chars]", arrays of
// six or more keep their first three elements, a "[...<n - 3> more items]"
// marker and their last, and every element and member is shortened at
// d - 1; at depth 0 arrays become "[<n> items]" and objects "{keys: [...]}".
nlohmann::json shorten_json(const nlohmann::json& value, int depth);

// The compaction step, before each planner call: the part of the
// conversation before its last user message becomes one summary message
// when the request it makes (`request_tokens`, or the last planner call,
// `last_planner_tokens`) is above the threshold and the summary is smaller
// than what it replaces. The summary takes no more than the summary limit
// and the room the threshold leaves beside the system prompt, the tools,
// the summary's own head and the messages kept; its header counts what it
// replaced and what it holds below the header. A summary the model writes
// is asked for in a request that fits the window (the oldest lines of the
// history left out when it would not), and one longer than its limit is
// not kept.
//
// `before_compacting`, when given, runs once the step has found that it
// compacts, before it asks for a summary or changes anything. Returns the
// size of the request the conversation now makes; or an error, with
// nothing changed: that of `before_compacting`, or, before anything else
// and without asking the model, the window error (request_size.hpp) when
// even the latest user message and what follows it do not fit the window.
using BeforeCompacting = std::function<boost::asio::awaitable<Status>()>;
boost::asio::awaitable<Result<std::uint64_t>> compact_conversation(
    Conversation& conversation, const AgenticRunOptions& options,
    std::optional<std::uint64_t> last_planner_tokens, const RequestTokens& request_tokens,
    const BeforeCompacting& before_compacting = {});

// The tool message content of an executed call, on every path:
// {"status", "result"}; a result over the limit is shortened to a JSON
// string, its full text handed to the full-result writer, and the content
// is {"__compressed__": true, "__full_result_ref__": path or null,
// "result", "status"}.
boost::asio::awaitable<nlohmann::json> tool_result_content(const AgenticRunOptions& options,
                                                           const std::string& session_id,
                                                           const std::string& tool_call_id,
                                                           const std::string& tool_name,
                                                           const nlohmann::json& result,
                                                           records::ToolResultStatus status);

}  // namespace korvend::chat
