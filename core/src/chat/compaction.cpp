#include "core/src/chat/compaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/agentic_loop.hpp"
#include "core/src/chat/checkpoint.hpp"
#include "core/src/llm/completion.hpp"

namespace korvend::chat {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kShortStringBytes = 200;
constexpr std::size_t kShortArrayItems = 5;
constexpr int kShortenDepth = 3;
constexpr auto kSummaryDeadline = std::chrono::seconds(30);
// The summary limit of profile 0 for windows of 40000 tokens or more, the
// default among them.
constexpr std::uint64_t kSummaryLimit = 8000;

// The first character boundary at or after byte `at`.
std::size_t boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return at;
}

// The longest length in [good, bad) that `fits`, given that `good` fits (or
// is 0) and `bad` does not, for a `fits` that holds for every length below
// one that fits: a binary search between the two.
template <class Fits>
std::size_t bisect_fitting(std::size_t good, std::size_t bad, Fits&& fits) {
  while (good + 1 < bad) {
    std::size_t mid = good + (bad - good) / 2;
    if (fits(mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

// The longest prefix (on a character boundary) of at most `budget` tokens.
// Probes grow from a small prefix so that a long text is never counted
// whole, then a binary search over the byte length settles it.
std::string_view head_within(std::string_view text, std::uint64_t budget,
                             const core::TokenCounter& counter) {
  auto fits = [&](std::size_t bytes) {
    return counter.count_tokens(text::truncate_bytes(text, bytes)) <= budget;
  };
  std::size_t good = 0;
  std::size_t bad = text.size() + 1;  // the smallest length known not to fit
  for (std::size_t probe = std::max<std::size_t>(budget * 4, 64); probe < bad; probe *= 2) {
    if (probe >= text.size()) {
      if (fits(text.size())) return text;
      bad = text.size();
      break;
    }
    if (!fits(probe)) {
      bad = probe;
      break;
    }
    good = probe;
  }
  return text::truncate_bytes(text, bisect_fitting(good, bad, fits));
}

// The longest length in [0, most] that `fits`, which holds for every length
// below one that fits; 0 when none does.
template <class Fits>
std::size_t longest_fitting(std::size_t most, Fits&& fits) {
  if (fits(most)) return most;
  return bisect_fitting(0, most, fits);
}

// The head and tail of an oversized result text `full` of `tokens` tokens:
// its first 60% of the limit in tokens, a marker, and its last 4 bytes per
// token of the next 20%. A tail (and then a head) that would take the whole
// past the limit `fits` measures is cut to what fits, so that text of many
// tokens per byte or of many escapes stays within it too.
std::string head_and_tail(std::string_view full, std::uint64_t tokens, std::uint64_t limit,
                          const core::TokenCounter& counter,
                          const std::function<bool(std::string_view)>& fits) {
  std::uint64_t budget = limit * 8 / 10;
  std::uint64_t head_budget = budget * 3 / 4;
  std::uint64_t tail_budget = budget - head_budget;
  std::string_view head = head_within(full, head_budget, counter);
  std::size_t tail_from = full.size() > 4 * tail_budget ? full.size() - 4 * tail_budget : 0;
  std::string_view tail = full.substr(boundary_at_or_after(full, tail_from));
  std::string marker = fmt::format("\n[...truncated {} tokens \u2192 {}...]\n", tokens, limit);
  auto joined = [&](std::string_view h, std::string_view t) {
    std::string text;
    text.reserve(h.size() + marker.size() + t.size());
    text.append(h).append(marker).append(t);
    return text;
  };
  // A suffix of `tail` of `bytes` bytes at most, starting on a boundary.
  auto tail_of = [&](std::size_t bytes) {
    return tail.substr(boundary_at_or_after(tail, tail.size() - bytes));
  };
  if (!fits(joined(head, tail))) {
    if (fits(joined(head, {}))) {
      tail = tail_of(longest_fitting(
          tail.size(), [&](std::size_t bytes) { return fits(joined(head, tail_of(bytes))); }));
    } else {
      tail = {};
      head = text::truncate_bytes(head, longest_fitting(head.size(), [&](std::size_t bytes) {
                                    return fits(joined(text::truncate_bytes(head, bytes), {}));
                                  }));
    }
  }
  return joined(head, tail);
}

std::string keys_text(const nlohmann::json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(json::compact(nlohmann::json(item.key())));
  return fmt::format("{{keys: [{}]}}", fmt::join(keys, ", "));
}

// Whether shorten_json(value, depth) would differ from the value. It walks
// the value without building the likeness: a large result that has nothing to
// cut (an object of many short members) is then not written and counted a
// second time only to learn that its likeness is no smaller.
bool shortening_changes(const nlohmann::json& value, int depth) {
  if (depth <= 0) return value.is_structured();
  if (value.is_string()) return value.get_ref<const std::string&>().size() > kShortStringBytes;
  if (value.is_array() && value.size() > kShortArrayItems) return true;
  if (value.is_structured()) {
    for (const nlohmann::json& item : value) {
      if (shortening_changes(item, depth - 1)) return true;
    }
  }
  return false;
}

// What a summary replaces: the old messages, headed by the run's checkpoint
// when it has goals.
struct OldHistory {
  std::string head;  // "Checkpoint summary:\n<checkpoint>\n\nHistory:\n", or empty
  std::vector<SessionMessage> messages;

  // The history from the message at `from` on, under its head.
  std::string text_from(std::size_t from) const {
    std::vector<SessionMessage> newer(messages.begin() + static_cast<std::ptrdiff_t>(from),
                                      messages.end());
    return head + render_messages_for_compaction(newer);
  }
};

// The model's summary of `history` (an update of `previous`, when given),
// asked under the deadline in a request of at most `budget` tokens. A
// request that would be larger leaves out whole messages, oldest first,
// and keeps the checkpoint head; none is sent when even the latest message
// alone does not fit. None when the call failed or was late, or when no
// request fits.
asio::awaitable<std::optional<std::string>> model_summary(
    const llm::LlmClient& client, const std::optional<std::string>& previous,
    const OldHistory& history, std::uint64_t budget, const core::TokenCounter& counter) {
  const char* system_prompt = previous ? kUpdateSummaryPrompt : kFirstSummaryPrompt;
  auto user_prompt = [&previous](std::string_view messages) {
    if (!previous) return std::string(messages);
    return fmt::format(
        "<previous_summary>\n{}\n</previous_summary>\n\n<new_messages>\n{}\n</new_messages>\n\n"
        "Please update the previous summary with the information from the new messages.",
        *previous, messages);
  };
  auto fits_from = [&](std::size_t from) {
    return llm::text_request_tokens(client.config, system_prompt,
                                    user_prompt(history.text_from(from)), counter) <= budget;
  };
  const std::size_t count = history.messages.size();
  if (count == 0) co_return std::nullopt;
  std::size_t from = 0;
  if (!fits_from(0)) {
    if (!fits_from(count - 1)) co_return std::nullopt;
    // The fewest oldest messages to leave out: leaving out more only
    // shortens the request, so the most that still does not fit is found
    // between 0 (does not fit) and count - 1 (fits), and one more fits.
    from = bisect_fitting(0, count - 1, [&](std::size_t n) { return !fits_from(n); }) + 1;
  }
  std::optional<Result<std::string>> answer = co_await llm::complete_text_only_within(
      kSummaryDeadline, client, system_prompt, user_prompt(history.text_from(from)));
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

// Whether a summary's text holds anything of the history: a line that is
// neither blank nor the closing tag of a rendered message.
bool holds_history(std::string_view summary) {
  while (!summary.empty()) {
    std::size_t end = summary.find('\n');
    std::string_view line = text::trim(summary.substr(0, end));
    bool closing = line.starts_with("</") && line.ends_with(">") &&
                   line.find_first_of("<> ", 2) == line.size() - 1;
    if (!line.empty() && !closing) return true;
    if (end == std::string_view::npos) break;
    summary.remove_prefix(end + 1);
  }
  return false;
}

// The text of the checkpoint that heads a summary, each goal cut to
// kSummaryGoalChars; none without goals. Written and read back as a stored
// checkpoint would be.
std::optional<std::string> summary_checkpoint_text(const AgenticRunOptions& options,
                                                   std::size_t message_count) {
  if (!options.goals) return std::nullopt;
  records::SessionCheckpoint checkpoint =
      build_session_checkpoint(options.goals->snapshot(), kPreCompactionStatus, message_count);
  json::ReadResult<records::SessionCheckpoint> read_back =
      records::session_checkpoint_from_text(checkpoint_json_text(checkpoint));
  if (!read_back) return std::nullopt;
  auto cut = [](std::string& goal) { goal = text::shorten_chars(goal, kSummaryGoalChars); };
  cut(read_back->goal);
  std::for_each(read_back->done.begin(), read_back->done.end(), cut);
  std::for_each(read_back->pending.begin(), read_back->pending.end(), cut);
  std::string rendered = render_checkpoint_text(*read_back);
  if (text::trim(rendered).empty()) return std::nullopt;
  return rendered;
}

}  // namespace

std::uint64_t compaction_threshold(std::uint8_t profile, std::uint64_t window) {
  std::uint64_t reserve = std::min<std::uint64_t>(window / 5 + (window % 5 != 0), 16384);
  std::uint64_t of_window = std::max<std::uint64_t>(window > reserve ? window - reserve : 0, 1);
  switch (profile) {
    case 1:
      return std::min<std::uint64_t>(16000, of_window);
    case 2:
      return std::min<std::uint64_t>(12000, of_window);
    case 3:
      return std::min<std::uint64_t>(6000, of_window);
    default:
      return of_window;
  }
}

std::uint64_t summary_limit(std::uint8_t profile, std::uint64_t window) {
  std::uint64_t threshold = compaction_threshold(profile, window);
  if (profile >= 1 && profile <= 3) return threshold;
  return std::min<std::uint64_t>(threshold / 4, kSummaryLimit);
}

std::uint64_t tool_result_limit(std::uint64_t window) {
  return std::clamp<std::uint64_t>(window / 8, 1000, 12000);
}

const core::TokenCounter& run_token_counter(const AgenticRunOptions& options) {
  static const std::shared_ptr<const core::TokenCounter> kHeuristic =
      core::make_token_counter("heuristic");
  return options.token_counter ? *options.token_counter : *kHeuristic;
}

std::string render_checkpoint_text(const records::SessionCheckpoint& checkpoint) {
  std::string out = "Goal: " + checkpoint.goal + "\n";
  auto section = [&out](const char* title, const char* bullet,
                        const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += title;
    for (const std::string& item : items) out += bullet + item + "\n";
  };
  section("Done:\n", "  - ", checkpoint.done);
  section("Pending:\n", "  - ", checkpoint.pending);
  section("Key facts:\n", "  * ", checkpoint.key_facts);
  if (!checkpoint.active_symbols.empty()) {
    out += fmt::format("Symbols: {}\n", fmt::join(checkpoint.active_symbols, ", "));
  }
  return out;
}

std::string render_messages_for_compaction(const std::vector<SessionMessage>& messages) {
  std::string out;
  for (const SessionMessage& message : messages) {
    std::string_view role = message_role_name(message.role);
    out += fmt::format("<{}>\n", role);
    if (message.tool_name) out += "tool_name: " + *message.tool_name + "\n";
    if (message.tool_call_id) out += "tool_call_id: " + *message.tool_call_id + "\n";
    out += message.text;
    out += fmt::format("\n</{}>\n\n", role);
  }
  return out;
}

TailLines keep_tail_lines_within_tokens(std::string_view text, std::uint64_t limit,
                                        const core::TokenCounter& counter) {
  TailLines out;
  out.tokens_before = counter.count_tokens(text);
  if (out.tokens_before <= limit) {
    out.text = std::string(text);
    out.tokens_after = out.tokens_before;
    return out;
  }
  // Walk back from the last line; `start` is where the kept lines begin.
  std::size_t start = text.size() + 1;
  std::uint64_t sum = 0;
  while (start > 0) {
    std::size_t line_end = start - 1;
    std::size_t break_at = line_end == 0 ? std::string_view::npos : text.rfind('\n', line_end - 1);
    std::size_t line_start = break_at == std::string_view::npos ? 0 : break_at + 1;
    std::uint64_t line_tokens =
        counter.count_tokens(text.substr(line_start, line_end - line_start)) + 1;
    if (sum + line_tokens > limit) break;
    sum += line_tokens;
    start = line_start;
  }
  out.text = start > text.size() ? std::string() : std::string(text.substr(start));
  out.tokens_after = counter.count_tokens(out.text);
  return out;
}

// shortening_changes() above tells, by the same rules, whether this changes
// anything; a change to the rules changes both.
nlohmann::json shorten_json(const nlohmann::json& value, int depth) {
  if (depth <= 0) {
    if (value.is_array()) return fmt::format("[{} items]", value.size());
    if (value.is_object()) return keys_text(value);
    return value;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kShortStringBytes) return value;
    return std::string(text::truncate_bytes(text, kShortStringBytes)) +
           fmt::format("...[{} chars]", text.size());
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    if (value.size() <= kShortArrayItems) {
      for (const nlohmann::json& item : value) out.push_back(shorten_json(item, depth - 1));
      return out;
    }
    for (std::size_t i = 0; i < 3; ++i) out.push_back(shorten_json(value[i], depth - 1));
    out.push_back(fmt::format("[...{} more items]", value.size() - 3));
    out.push_back(shorten_json(value.back(), depth - 1));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& item : value.items()) out[item.key()] = shorten_json(item.value(), depth - 1);
    return out;
  }
  return value;
}

asio::awaitable<Result<std::uint64_t>> compact_conversation(
    Conversation& conversation, const AgenticRunOptions& options,
    std::optional<std::uint64_t> last_planner_tokens, const RequestTokens& request_tokens,
    const BeforeCompacting& before_compacting) {
  const core::TokenCounter& counter = run_token_counter(options);
  const std::uint8_t profile = options.context_profile;
  const std::uint64_t window = options.context_window_tokens;
  const std::uint64_t threshold = compaction_threshold(profile, window);
  std::vector<SessionMessage>& messages = conversation.messages;

  const std::uint64_t size = request_tokens(messages);
  if (std::max(size, last_planner_tokens.value_or(0)) <= threshold) co_return size;
  std::optional<std::size_t> last_user = last_user_index(messages);
  if (!last_user || *last_user == 0) co_return size;
  const std::size_t user_index = *last_user;

  std::size_t start = 0;
  std::optional<std::string> previous;
  if (messages.front().summary) {
    std::size_t newline = messages.front().text.find('\n');
    if (newline != std::string::npos) {
      std::string_view rest =
          text::trim(std::string_view(messages.front().text).substr(newline + 1));
      if (!rest.empty()) {
        previous = std::string(rest);
        start = 1;
      }
    }
  }
  if (user_index <= start) co_return size;

  std::vector<SessionMessage> kept(messages.begin() + static_cast<std::ptrdiff_t>(user_index),
                                   messages.end());
  // What no summary can make smaller must fit, or the run ends here.
  if (request_tokens(kept) > window) {
    co_return fail(window_error(messages, size, window, request_tokens));
  }
  if (before_compacting) {
    if (Status ready = co_await before_compacting(); !ready) co_return fail(ready.error());
  }

  std::optional<std::string> checkpoint_text = summary_checkpoint_text(options, messages.size());
  std::string head_text;  // what the summary holds above its text
  if (checkpoint_text) head_text = "Checkpoint summary:\n" + *checkpoint_text + "\n\n";

  OldHistory old;
  if (checkpoint_text) old.head = "Checkpoint summary:\n" + *checkpoint_text + "\n\nHistory:\n";
  old.messages.assign(messages.begin() + static_cast<std::ptrdiff_t>(start),
                      messages.begin() + static_cast<std::ptrdiff_t>(user_index));
  const std::string history = old.text_from(0);
  const std::uint64_t history_tokens = counter.count_tokens(history);
  const std::uint64_t previous_tokens = previous ? counter.count_tokens(*previous) : 0;

  const char* label = options.model_client ? "Semantic compaction" : "Compacted history";
  auto summary_message = [&](std::uint64_t before, std::uint64_t after, std::string_view text) {
    SessionMessage head;
    head.role = MessageRole::kSystem;
    head.summary = true;
    head.text = fmt::format("[{} \u2014 {} \u2192 {} tokens]\n", label, before, after);
    head.text += head_text;
    head.text += text;
    head.ts_ms = messages[user_index].ts_ms;
    return head;
  };
  // The room the threshold leaves the summary's text beside the summary's
  // head (its header at its widest) and the messages kept; when the system
  // prompt, the tools and those alone are over the threshold (a small
  // window), the room the window leaves them.
  std::vector<SessionMessage> probe;
  probe.reserve(kept.size() + 1);
  const std::uint64_t widest = history_tokens + previous_tokens;
  probe.push_back(summary_message(widest, widest, ""));
  probe.insert(probe.end(), kept.begin(), kept.end());
  const std::uint64_t base = request_tokens(probe);
  const std::uint64_t room =
      threshold > base ? threshold - base : (window > base ? window - base : 0);
  const std::uint64_t limit = std::min(summary_limit(profile, window), room);

  // The summary's text, and the count of what it replaces: the history,
  // with the previous summary when the model updated that.
  std::string summary;
  std::uint64_t before = history_tokens;
  if (!options.model_client || limit == 0) {
    summary = keep_tail_lines_within_tokens(history, limit, counter).text;
  } else if (!previous && history_tokens <= limit) {
    summary = history;  // nothing to gain
  } else {
    std::optional<std::string> answer = co_await model_summary(
        *options.model_client, previous, old, window > limit ? window - limit : 0, counter);
    if (answer && !text::trim(*answer).empty() && counter.count_tokens(*answer) <= limit) {
      summary = std::move(*answer);
      before += previous_tokens;
    } else {
      summary = keep_tail_lines_within_tokens(history, limit, counter).text;
    }
  }
  // A summary that keeps nothing of the history is not made: a request that
  // fits the window goes as it is, and one that does not ends the run.
  if (!holds_history(summary)) {
    if (size <= window) co_return size;
    co_return fail(window_error(messages, size, window, request_tokens));
  }
  // The header counts what the summary holds below it: its checkpoint and
  // its text.
  const std::uint64_t after = counter.count_tokens(head_text + summary);
  if (after >= before) co_return size;

  std::vector<SessionMessage> compacted;
  compacted.reserve(kept.size() + 1);
  compacted.push_back(summary_message(before, after, summary));
  for (SessionMessage& message : kept) compacted.push_back(std::move(message));
  messages = std::move(compacted);
  co_return request_tokens(messages);
}

asio::awaitable<nlohmann::json> tool_result_content(const AgenticRunOptions& options,
                                                    const std::string& session_id,
                                                    const std::string& tool_call_id,
                                                    const std::string& tool_name,
                                                    const nlohmann::json& result,
                                                    records::ToolResultStatus status) {
  std::string status_word(json::enum_name(status));
  const core::TokenCounter& counter = run_token_counter(options);
  std::uint64_t limit = tool_result_limit(options.context_window_tokens);
  std::string full = json::compact(result);
  std::uint64_t tokens = counter.count_tokens(full);
  if (tokens <= limit) co_return tool_result_content(result, status);

  // The shortened text is sent as a JSON string: it must fit the limit with
  // its escapes, whichever form it takes.
  auto fits = [&](std::string_view text) {
    return counter.count_tokens(text) <= limit &&
           counter.count_tokens(json::compact(nlohmann::json(text))) <= limit;
  };
  std::optional<std::string> shortened;
  if (shortening_changes(result, kShortenDepth)) {
    std::string likeness = json::compact(shorten_json(result, kShortenDepth));
    if (counter.count_tokens(likeness) < tokens && fits(likeness)) {
      shortened = std::move(likeness);
    }
  }
  if (!shortened) shortened = head_and_tail(full, tokens, limit, counter, fits);
  nlohmann::json ref = nullptr;
  if (options.full_result_writer) {
    std::optional<std::string> path =
        co_await options.full_result_writer(session_id, tool_call_id, tool_name, std::move(full));
    if (path) ref = std::move(*path);
  }
  co_return nlohmann::json{{"status", status_word},
                           {"result", std::move(*shortened)},
                           {"__compressed__", true},
                           {"__full_result_ref__", std::move(ref)}};
}

}  // namespace korvend::chat
