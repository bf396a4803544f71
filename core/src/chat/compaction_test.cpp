#include "core/src/chat/compaction.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/src/async/runtime.hpp"
#include "base/src/async/test_support.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/text.hpp"
#include "core/src/chat/goal_decomposition.hpp"
#include "core/src/llm/client.hpp"
#include "core/src/planner/testing.hpp"
#include "tests/support/fake_provider.hpp"

namespace korvend::chat {
namespace {

using korvend::testing::FakeProvider;
using korvend::testing::kOpenAiChatPath;

// One token per byte: limits become lengths.
class ByteCounter final : public core::TokenCounter {
 public:
  std::size_t count_tokens(std::string_view text) const override { return text.size(); }
};

std::shared_ptr<const core::TokenCounter> bytes() { return std::make_shared<ByteCounter>(); }

std::string lines(int count, std::size_t width, char fill = 'x') {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "\n" : "") + std::string(width, fill);
  return out;
}

SessionMessage message(MessageRole role, std::string text) {
  return SessionMessage{.role = role, .text = std::move(text)};
}

TEST(CompactionLimitsTest, FollowTheWindow) {
  struct Case {
    std::uint8_t profile;
    std::uint64_t window;
    std::uint64_t threshold, summary, result;
  };
  for (const Case& c : std::vector<Case>{
           // The default window keeps its numbers.
           {0, 128000, 111616, 8000, 12000},
           {0, 200000, 183616, 8000, 12000},
           {0, 32000, 25600, 6400, 4000},
           {0, 8000, 6400, 1600, 1000},
           {0, 4000, 3200, 800, 1000},
           {0, 2000, 1600, 400, 1000},
           {0, 7, 5, 1, 1000},  // ceil(7 / 5) = 2
           {0, 1, 1, 0, 1000},
           {0, 0, 1, 0, 1000},
           {1, 128000, 16000, 16000, 12000},
           {2, 128000, 12000, 12000, 12000},
           {3, 128000, 6000, 6000, 12000},
           // Never above what the window takes before compacting.
           {1, 4000, 3200, 3200, 1000},
           {3, 4000, 3200, 3200, 1000},
       }) {
    SCOPED_TRACE(fmt::format("profile {} window {}", c.profile, c.window));
    EXPECT_EQ(compaction_threshold(c.profile, c.window), c.threshold);
    EXPECT_EQ(summary_limit(c.profile, c.window), c.summary);
    EXPECT_EQ(tool_result_limit(c.window), c.result);
  }
  EXPECT_EQ(tool_result_limit(40000), 5000u);
}

TEST(ShortenJsonTest, Cases) {
  std::string s200(200, 'a');
  std::string s201(201, 'a');
  std::string e101;  // 101 two-byte characters: 202 bytes
  for (int i = 0; i < 101; ++i) e101 += "é";
  struct Case {
    nlohmann::json value;
    int depth;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {s200, 3, "\"" + s200 + "\""},
           {s201, 3, "\"" + s200 + "...[201 chars]\""},
           {e101, 3, "\"" + e101.substr(0, 200) + "...[202 chars]\""},
           {{1, 2, 3, 4, 5}, 3, "[1,2,3,4,5]"},
           {{1, 2, 3, 4, 5, 6}, 3, R"([1,2,3,"[...3 more items]",6])"},
           {{{"b", 1}, {"a", {1, 2}}}, 0, R"("{keys: [\"a\", \"b\"]}")"},
           {{1, 2}, 0, R"("[2 items]")"},
           {"text", 0, R"("text")"},
           {{{"k", {{"deep", {{"x", 1}}}, {"list", {1, 2}}}}},
            2,
            R"({"k":{"deep":"{keys: [\"x\"]}","list":"[2 items]"}})"},
           {{{"q\"k", 1}}, 0, R"("{keys: [\"q\\\"k\"]}")"},
           {nullptr, 3, "null"},
       }) {
    EXPECT_EQ(json::compact(shorten_json(c.value, c.depth)), c.expected) << c.value.dump();
  }
}

TEST(KeepTailLinesTest, KeepsTheLastLinesThatFit) {
  ByteCounter counter;
  TailLines within = keep_tail_lines_within_tokens(lines(6, 999), 6000, counter);
  EXPECT_EQ(within.text, lines(6, 999));
  EXPECT_EQ(within.tokens_before, 5999u);
  EXPECT_EQ(within.tokens_after, 5999u);

  std::string text = lines(9, 999, 'a') + "\n" + lines(6, 999, 'b');
  TailLines tail = keep_tail_lines_within_tokens(text, 6000, counter);
  EXPECT_EQ(tail.tokens_before, text.size());
  EXPECT_EQ(tail.text, lines(6, 999, 'b'));  // six lines of 999 + 1 each make 6000
  EXPECT_EQ(tail.tokens_after, 5999u);

  // A last line longer than the limit keeps nothing.
  TailLines none = keep_tail_lines_within_tokens("a\n" + std::string(7000, 'z'), 6000, counter);
  EXPECT_EQ(none.text, "");
  EXPECT_EQ(none.tokens_after, 0u);
}

TEST(RenderTest, CheckpointAndMessages) {
  records::SessionCheckpoint bare;
  bare.goal = "g";
  EXPECT_EQ(render_checkpoint_text(bare), "Goal: g\n");
  records::SessionCheckpoint full{.goal = "g",
                                  .done = {"d"},
                                  .pending = {"p1", "p2"},
                                  .key_facts = {"status: x"},
                                  .active_symbols = {"AAPL", "MSFT"}};
  EXPECT_EQ(render_checkpoint_text(full),
            "Goal: g\nDone:\n  - d\nPending:\n  - p1\n  - p2\nKey facts:\n  * status: x\n"
            "Symbols: AAPL, MSFT\n");

  SessionMessage tool = message(MessageRole::kTool, "{}");
  tool.tool_name = "t";
  tool.tool_call_id = "c1";
  EXPECT_EQ(render_messages_for_compaction({message(MessageRole::kUser, "hi"), tool}),
            "<user>\nhi\n</user>\n\n<tool>\ntool_name: t\ntool_call_id: c1\n{}\n</tool>\n\n");
}

// A planner's request as the tests measure it: `fixed` bytes of system
// prompt and tools, then the messages as compaction renders them.
RequestTokens rendered_request(std::uint64_t fixed = 0) {
  return [fixed](const std::vector<SessionMessage>& messages) {
    return fixed + render_messages_for_compaction(messages).size();
  };
}

// The text below a summary's header line, and the header's two counts.
struct SummaryParts {
  std::uint64_t before = 0, after = 0;
  std::string body;
};
SummaryParts summary_parts(const SessionMessage& summary) {
  SummaryParts parts;
  std::size_t newline = summary.text.find('\n');
  std::string header = summary.text.substr(0, newline);
  parts.body = summary.text.substr(newline + 1);
  std::size_t dash = header.find(" \u2014 ");
  std::size_t arrow = header.find(" \u2192 ");
  parts.before = std::stoull(header.substr(dash + std::string(" \u2014 ").size()));
  parts.after = std::stoull(header.substr(arrow + std::string(" \u2192 ").size()));
  return parts;
}

class CompactConversationTest : public ::testing::Test {
 protected:
  AgenticRunOptions options(std::uint8_t profile = 3) {
    AgenticRunOptions o;
    o.token_counter = bytes();
    o.context_profile = profile;
    return o;
  }
  Result<std::uint64_t> compact(Conversation& conversation, const AgenticRunOptions& o,
                                std::optional<std::uint64_t> planner = std::nullopt,
                                const RequestTokens& size = rendered_request()) {
    return async_test::run_with_deadline(rt, compact_conversation(conversation, o, planner, size));
  }
  Runtime rt;
};

// Without a model the newest lines of the old history stay, as many as the
// threshold leaves room for beside the rest of the request; the header
// counts the history and what the summary holds.
TEST_F(CompactConversationTest, WithoutAModelTheTailOfTheOldHistoryStays) {
  std::string old_text = lines(20, 499, 'o');
  Conversation conversation{
      "s",
      {message(MessageRole::kUser, old_text), message(MessageRole::kAssistant, "ok"),
       message(MessageRole::kUser, "next")}};
  AgenticRunOptions o = options();  // threshold 6000
  const RequestTokens size = rendered_request(1000);
  Result<std::uint64_t> after = compact(conversation, o, std::nullopt, size);
  ASSERT_TRUE(after);
  ASSERT_EQ(conversation.messages.size(), 2u);
  EXPECT_EQ(*after, size(conversation.messages));
  EXPECT_LE(*after, 6000u);
  EXPECT_GT(*after, 6000u - 500u);  // one more line would not have fitted
  const SessionMessage& summary = conversation.messages[0];
  EXPECT_TRUE(summary.summary);
  EXPECT_EQ(summary.role, MessageRole::kSystem);
  EXPECT_TRUE(summary.text.starts_with("[Compacted history \u2014 "));
  std::string history = render_messages_for_compaction(
      {message(MessageRole::kUser, old_text), message(MessageRole::kAssistant, "ok")});
  SummaryParts parts = summary_parts(summary);
  EXPECT_EQ(parts.before, history.size());
  EXPECT_EQ(parts.after, parts.body.size());
  EXPECT_TRUE(history.ends_with("\n" + parts.body)) << parts.body;
  EXPECT_EQ(conversation.messages[1].text, "next");

  // A second compaction starts after the summary: with no model its previous
  // text is not carried on.
  conversation.messages.push_back(message(MessageRole::kAssistant, lines(14, 499, 'n')));
  conversation.messages.push_back(message(MessageRole::kUser, "third"));
  ASSERT_TRUE(compact(conversation, o, std::nullopt, size));
  ASSERT_EQ(conversation.messages.size(), 2u);
  EXPECT_EQ(conversation.messages[0].text.find("oooo"), std::string::npos);
  EXPECT_NE(conversation.messages[0].text.find("nnnn"), std::string::npos);
}

TEST_F(CompactConversationTest, LeftAsItIs) {
  std::string big = lines(20, 499);
  struct Case {
    const char* name;
    std::vector<SessionMessage> messages;
  };
  for (const Case& c : std::vector<Case>{
           {"only user message first",
            {message(MessageRole::kUser, big), message(MessageRole::kAssistant, big)}},
           {"no user message", {message(MessageRole::kAssistant, big)}},
           {"under the threshold",
            {message(MessageRole::kUser, "a"), message(MessageRole::kAssistant, "b"),
             message(MessageRole::kUser, "c")}},
           {"nothing before the user after a summary",
            {SessionMessage{.role = MessageRole::kSystem, .summary = true, .text = "[h]\nold"},
             message(MessageRole::kUser, big)}},
       }) {
    Conversation conversation{"s", c.messages};
    Result<std::uint64_t> size = compact(conversation, options());
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(*size, render_messages_for_compaction(c.messages).size()) << c.name;
    EXPECT_EQ(conversation.messages.size(), c.messages.size()) << c.name;
  }
  // The last planner call's size alone can trigger it...
  Conversation small{"s",
                     {message(MessageRole::kUser, lines(3, 10)),
                      message(MessageRole::kAssistant, "b"), message(MessageRole::kUser, "c")}};
  ASSERT_TRUE(compact(small, options(), 7000));
  // ...but a summary no smaller than the history is not made.
  EXPECT_EQ(small.messages.size(), 3u);
}

// The hook runs once the step goes to work and before it changes anything,
// never when it leaves the conversation as it is; its error is the step's,
// with the conversation unchanged.
TEST_F(CompactConversationTest, TheHookRunsBeforeTheChangeAndItsErrorStopsIt) {
  int hooked = 0;
  std::size_t size_when_hooked = 0;
  Conversation conversation;
  BeforeCompacting before = [&]() -> boost::asio::awaitable<Status> {
    ++hooked;
    size_when_hooked = conversation.messages.size();
    co_return Status();
  };
  auto run = [&](const BeforeCompacting& hook) {
    return async_test::run_with_deadline(
        rt, compact_conversation(conversation, options(), std::nullopt, rendered_request(), hook));
  };
  const std::vector<SessionMessage> big = {message(MessageRole::kUser, lines(20, 499, 'o')),
                                           message(MessageRole::kAssistant, "ok"),
                                           message(MessageRole::kUser, "next")};

  conversation =
      Conversation{"s",
                   {message(MessageRole::kUser, "a"), message(MessageRole::kAssistant, "b"),
                    message(MessageRole::kUser, "c")}};
  EXPECT_TRUE(run(before));
  EXPECT_EQ(hooked, 0);

  conversation = Conversation{"s", big};
  EXPECT_TRUE(run(before));
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(size_when_hooked, 3u);
  EXPECT_EQ(conversation.messages.size(), 2u);

  conversation = Conversation{"s", big};
  Result<std::uint64_t> refused =
      run([]() -> boost::asio::awaitable<Status> { co_return fail("disk is full"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk is full");
  EXPECT_EQ(conversation.messages.size(), 3u);
}

// The checkpoint heads the summary with every goal cut to 200 characters:
// a long first message, which is also the first goal, is not repeated whole
// under Goal and Pending.
TEST_F(CompactConversationTest, GoalsHeadTheSummaryWithTheirCheckpoint) {
  AgenticRunOptions o = options();
  std::string long_goal = "find " + std::string(300, 'g');
  o.goals = std::make_shared<SharedGoals>(
      std::vector<SessionGoal>{new_session_goal("find notes", GoalKind::kResearch),
                               new_session_goal(long_goal, GoalKind::kResearch)});
  Conversation conversation{
      "s", {message(MessageRole::kUser, lines(20, 499)), message(MessageRole::kUser, "next")}};
  ASSERT_TRUE(compact(conversation, o));
  ASSERT_EQ(conversation.messages.size(), 2u);
  SummaryParts parts = summary_parts(conversation.messages[0]);
  std::string cut = long_goal.substr(0, kSummaryGoalChars) + "\u2026";
  std::string checkpoint = "Checkpoint summary:\nGoal: find notes\nPending:\n  - find notes\n  - " +
                           cut +
                           "\nKey facts:\n  * status: pre_compaction\n  * history_len: 2\n\n\n";
  EXPECT_EQ(parts.body.substr(0, checkpoint.size()), checkpoint) << parts.body;
  EXPECT_EQ(parts.after, parts.body.size());
}

class ModelCompactionTest : public CompactConversationTest {
 protected:
  ModelCompactionTest()
      : client(std::make_shared<const llm::LlmClient>(planner::testing::fake_client(
            planner::testing::fake_profile(fake.base_url() + "/v1", "openai")))) {}
  AgenticRunOptions model_options(std::uint64_t window) {
    AgenticRunOptions o = options(0);
    o.context_window_tokens = window;
    o.model_client = client;
    return o;
  }
  std::vector<korvend::testing::ReceivedRequest> requests() const {
    return fake.requests_to(kOpenAiChatPath);
  }

  FakeProvider fake;
  std::shared_ptr<const llm::LlmClient> client;
};

TEST_F(ModelCompactionTest, TheModelWritesTheSummary) {
  // A window of 4000: threshold 3200, summary limit 800. A history well
  // within 8000 tokens but past the room is summarised, not kept whole.
  AgenticRunOptions o = model_options(4000);
  const RequestTokens size = rendered_request(1500);
  fake.enqueue(kOpenAiChatPath, korvend::testing::openai_text_answer("the gist", 1, 1));
  std::string old_text = lines(4, 499);
  Conversation conversation{
      "s", {message(MessageRole::kUser, old_text), message(MessageRole::kUser, "next")}};
  ASSERT_TRUE(compact(conversation, o, std::nullopt, size));
  ASSERT_EQ(conversation.messages.size(), 2u);
  std::string history = render_messages_for_compaction({message(MessageRole::kUser, old_text)});
  EXPECT_EQ(
      conversation.messages[0].text,
      fmt::format("[Semantic compaction \u2014 {} \u2192 8 tokens]\nthe gist", history.size()));
  nlohmann::json first = requests()[0].json();
  EXPECT_EQ(first["messages"][0]["content"], kFirstSummaryPrompt);
  EXPECT_EQ(first["messages"][1]["content"], history);

  // The next compaction updates the summary; a failing model falls back to
  // the tail lines under the same label.
  fake.enqueue(kOpenAiChatPath, korvend::testing::openai_text_answer("updated", 1, 1));
  conversation.messages.push_back(message(MessageRole::kAssistant, lines(4, 499, 'n')));
  conversation.messages.push_back(message(MessageRole::kUser, "third"));
  ASSERT_TRUE(compact(conversation, o, std::nullopt, size));
  nlohmann::json second = requests()[1].json();
  EXPECT_EQ(second["messages"][0]["content"], kUpdateSummaryPrompt);
  std::string update = second["messages"][1]["content"];
  EXPECT_TRUE(
      update.starts_with("<previous_summary>\nthe gist\n</previous_summary>\n\n"
                         "<new_messages>\n<user>\nnext\n</user>\n\n<assistant>\n"))
      << update;
  EXPECT_TRUE(update.ends_with(
      "</new_messages>\n\nPlease update the previous summary with the information from the new "
      "messages."));
  EXPECT_TRUE(conversation.messages[0].text.ends_with("]\nupdated"));

  fake.set_default(kOpenAiChatPath, korvend::testing::FakeAnswer::json(400, {{"error", "no"}}));
  conversation.messages.push_back(message(MessageRole::kAssistant, lines(4, 499, 'z')));
  conversation.messages.push_back(message(MessageRole::kUser, "fourth"));
  ASSERT_TRUE(compact(conversation, o, std::nullopt, size));
  EXPECT_TRUE(conversation.messages[0].text.starts_with("[Semantic compaction \u2014 "));
  EXPECT_NE(conversation.messages[0].text.find("zzzz"), std::string::npos);
}

// Whatever the window, what compaction leaves is a request within the
// threshold, its summary within the summary limit and the header's `after`
// the size of what the summary holds; the model's request fits the window
// and carries the newest lines when the whole history would not fit; an
// answer longer than the limit gives way to the history's newest lines.
TEST_F(ModelCompactionTest, WhatIsLeftAndWhatIsAskedFitTheWindow) {
  for (std::uint64_t window : {2000, 4000, 8000, 32000, 128000}) {
    for (bool long_answer : {false, true}) {
      SCOPED_TRACE(fmt::format("window {} long answer {}", window, long_answer));
      fake.set_default(kOpenAiChatPath,
                       korvend::testing::openai_text_answer(
                           long_answer ? lines(100, 99, 'a') : std::string("gist"), 1, 1));
      AgenticRunOptions o = model_options(window);
      o.goals = std::make_shared<SharedGoals>(
          std::vector<SessionGoal>{new_session_goal(std::string(9000, 'q'), GoalKind::kResearch)});
      const std::uint64_t threshold = compaction_threshold(0, window);
      const RequestTokens size = rendered_request(window / 4);  // a planner's prompt and tools
      std::vector<SessionMessage> messages;
      for (int i = 0; i < 3; ++i) {
        messages.push_back(message(MessageRole::kUser, lines(static_cast<int>(window / 100), 99)));
        messages.push_back(message(MessageRole::kAssistant, lines(2, 99, 'r')));
      }
      messages.push_back(message(MessageRole::kUser, "and now?"));
      Conversation conversation{"s", messages};
      const std::size_t asked = requests().size();
      Result<std::uint64_t> after = compact(conversation, o, std::nullopt, size);
      ASSERT_TRUE(after);
      ASSERT_EQ(conversation.messages.size(), 2u);
      EXPECT_LE(*after, threshold);
      SummaryParts parts = summary_parts(conversation.messages[0]);
      EXPECT_EQ(parts.after, parts.body.size());
      EXPECT_LT(parts.after, parts.before);
      EXPECT_EQ(parts.body.find(std::string(kSummaryGoalChars + 1, 'q')), std::string::npos);
      EXPECT_EQ(parts.body.ends_with("\n\ngist"), !long_answer) << parts.body;

      // The request keeps its checkpoint head and whole messages, the
      // newest; at the small windows the oldest are left out.
      ASSERT_EQ(requests().size(), asked + 1);
      const korvend::testing::ReceivedRequest sent = requests().back();
      EXPECT_LE(sent.body.size(), window);
      std::string asked_text = sent.json()["messages"][1]["content"];
      EXPECT_TRUE(asked_text.starts_with("Checkpoint summary:\nGoal: qqq")) << asked_text;
      std::size_t history_at = asked_text.find("\n\nHistory:\n");
      ASSERT_NE(history_at, std::string::npos) << asked_text;
      std::string history = asked_text.substr(history_at + std::string("\n\nHistory:\n").size());
      std::vector<SessionMessage> old(messages.begin(), messages.end() - 1);
      bool whole_messages = false;
      for (std::size_t from = 0; from < old.size(); ++from) {
        whole_messages =
            whole_messages ||
            history == render_messages_for_compaction(std::vector<SessionMessage>(
                           old.begin() + static_cast<std::ptrdiff_t>(from), old.end()));
      }
      EXPECT_TRUE(whole_messages) << history;
      if (window <= 4000) {
        EXPECT_LT(history.size(), render_messages_for_compaction(old).size());
      }
    }
  }
}

// The summary request is cut by whole messages, oldest first, under its
// checkpoint head; when even the latest old message alone does not fit, no
// request is made and the history's latest lines are kept.
TEST_F(ModelCompactionTest, TheSummaryRequestLeavesOutWholeMessagesOldestFirst) {
  AgenticRunOptions o = model_options(4000);  // summary limit 800: asked within 3200
  o.goals = std::make_shared<SharedGoals>(
      std::vector<SessionGoal>{new_session_goal("g", GoalKind::kResearch)});
  fake.set_default(kOpenAiChatPath, korvend::testing::openai_text_answer("gist", 1, 1));
  const SessionMessage oldest = message(MessageRole::kUser, lines(30, 99, 'a'));
  const SessionMessage middle = message(MessageRole::kAssistant, lines(3, 99, 'b'));
  const SessionMessage newest = message(MessageRole::kAssistant, lines(3, 99, 'c'));
  Conversation conversation{"s", {oldest, middle, newest, message(MessageRole::kUser, "next")}};
  ASSERT_TRUE(compact(conversation, o, std::nullopt, rendered_request(1000)));
  ASSERT_EQ(requests().size(), 1u);
  std::string asked = requests()[0].json()["messages"][1]["content"];
  EXPECT_EQ(asked,
            "Checkpoint summary:\nGoal: g\nPending:\n  - g\nKey facts:\n"
            "  * status: pre_compaction\n  * history_len: 4\n\n\nHistory:\n" +
                render_messages_for_compaction({middle, newest}));
  EXPECT_TRUE(conversation.messages[0].text.ends_with("\n\ngist"));

  const SessionMessage too_long = message(MessageRole::kAssistant, lines(40, 99, 'z'));
  conversation = Conversation{"s", {oldest, too_long, message(MessageRole::kUser, "next")}};
  ASSERT_TRUE(compact(conversation, o, std::nullopt, rendered_request(1000)));
  EXPECT_EQ(requests().size(), 1u);
  ASSERT_EQ(conversation.messages.size(), 2u);
  SummaryParts parts = summary_parts(conversation.messages[0]);
  EXPECT_TRUE(conversation.messages[0].text.starts_with("[Semantic compaction \u2014 "));
  EXPECT_TRUE(render_messages_for_compaction({oldest, too_long})
                  .ends_with(parts.body.substr(parts.body.find("\n\n\n") + 3)))
      << parts.body;
  EXPECT_NE(parts.body.find("zzzz"), std::string::npos);
}

// At a small window the system prompt and the tools alone can be over the
// threshold: the summary then takes what the window leaves, and keeps the
// history's latest lines that fit, headed by the run's kind of summary. A
// summary that could keep nothing of the history is not made: a request
// within the window goes as it is, one past it ends the step with the
// window error, and the conversation is left as it was.
TEST_F(CompactConversationTest, ASmallWindowKeepsTheLatestLinesThatFitOrFails) {
  struct Case {
    const char* name;
    bool model;  // a model that fails, so the summary is made of lines
    std::uint64_t fixed;
    std::string old_text;
    // "kept": compacted, the latest lines kept; "as is": unchanged;
    // "error": the window error.
    std::string outcome;
  };
  const std::string old_lines = lines(10, 49, 'o');
  for (const Case& c : std::vector<Case>{
           {"no model, lines kept", false, 1700, old_lines, "kept"},
           {"a failing model, lines kept", true, 1700, old_lines, "kept"},
           {"no model, nothing fits, within the window", false, 1650, std::string(300, 'o'),
            "as is"},
           {"no model, nothing fits, past the window", false, 1650, std::string(600, 'o'), "error"},
           {"a failing model, nothing fits, past the window", true, 1650, std::string(600, 'o'),
            "error"},
       }) {
    SCOPED_TRACE(c.name);
    AgenticRunOptions o = options(0);
    o.context_window_tokens = 2000;  // threshold 1600, summary limit 400
    korvend::testing::FakeProvider fake;
    fake.set_default(kOpenAiChatPath, korvend::testing::FakeAnswer::json(400, {{"error", "no"}}));
    if (c.model) {
      o.model_client = std::make_shared<const llm::LlmClient>(planner::testing::fake_client(
          planner::testing::fake_profile(fake.base_url() + "/v1", "openai")));
    }
    const std::vector<SessionMessage> messages = {message(MessageRole::kUser, c.old_text),
                                                  message(MessageRole::kUser, "next")};
    Conversation conversation{"s", messages};
    const RequestTokens size = rendered_request(c.fixed);
    Result<std::uint64_t> after = compact(conversation, o, std::nullopt, size);
    if (c.outcome == "error") {
      ASSERT_FALSE(after);
      EXPECT_TRUE(after.error().message().starts_with(
          fmt::format("model request of {} tokens does not fit the context window of 2000 "
                      "tokens (context_window_tokens)",
                      size(messages))))
          << after.error().message();
      EXPECT_EQ(render_messages_for_compaction(conversation.messages),
                render_messages_for_compaction(messages));
      continue;
    }
    ASSERT_TRUE(after) << after.error().message();
    if (c.outcome == "as is") {
      EXPECT_EQ(*after, size(messages));
      EXPECT_EQ(render_messages_for_compaction(conversation.messages),
                render_messages_for_compaction(messages));
      continue;
    }
    ASSERT_EQ(conversation.messages.size(), 2u);
    EXPECT_LE(*after, 2000u);
    const SessionMessage& summary = conversation.messages[0];
    EXPECT_TRUE(summary.text.starts_with(c.model ? "[Semantic compaction \u2014 "
                                                 : "[Compacted history \u2014 "))
        << summary.text;
    SummaryParts parts = summary_parts(summary);
    EXPECT_TRUE(render_messages_for_compaction({messages[0]}).ends_with("\n" + parts.body))
        << parts.body;
    EXPECT_NE(parts.body.find(std::string(49, 'o')), std::string::npos) << parts.body;
    EXPECT_EQ(parts.after, parts.body.size());
  }
}

// When even the latest user message and what follows it cannot fit the
// window, the step fails at once: nothing is asked, nothing changes.
TEST_F(ModelCompactionTest, ATurnLargerThanTheWindowFailsBeforeAnythingIsAsked) {
  AgenticRunOptions o = model_options(4000);
  std::vector<SessionMessage> messages = {message(MessageRole::kUser, lines(10, 499)),
                                          message(MessageRole::kAssistant, "ok"),
                                          message(MessageRole::kUser, lines(9, 499, 'l'))};
  Conversation conversation{"s", messages};
  bool hooked = false;
  Result<std::uint64_t> refused = async_test::run_with_deadline(
      rt, compact_conversation(conversation, o, std::nullopt, rendered_request(500),
                               [&]() -> boost::asio::awaitable<Status> {
                                 hooked = true;
                                 co_return Status();
                               }));
  ASSERT_FALSE(refused);
  const std::uint64_t whole = 500 + render_messages_for_compaction(messages).size();
  const std::uint64_t latest = render_messages_for_compaction({messages[2]}).size();
  EXPECT_EQ(refused.error().message(),
            fmt::format("model request of {} tokens does not fit the context window of 4000 tokens "
                        "(context_window_tokens): the system prompt and tools take 500, the "
                        "history before the latest user message {}, the latest user message and "
                        "what follows it {}",
                        whole, whole - 500 - latest, latest));
  EXPECT_FALSE(hooked);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(conversation.messages.size(), 3u);
}

class ToolResultContentTest : public ::testing::Test {
 protected:
  ToolResultContentTest() {
    o.token_counter = bytes();
    o.context_window_tokens = 8000;  // a limit of 1000
    o.full_result_writer =
        [this](std::string session, std::string call, std::string tool,
               std::string text) -> boost::asio::awaitable<std::optional<std::string>> {
      written.push_back({session, call, tool, text});
      if (fail_writes) co_return std::nullopt;
      co_return "ref/" + call;
    };
  }
  nlohmann::json content(const nlohmann::json& result) {
    return async_test::run_with_deadline(
        rt, tool_result_content(o, "s1", "c1", "t", result, records::ToolResultStatus::kOk));
  }

  Runtime rt;
  AgenticRunOptions o;
  std::vector<std::vector<std::string>> written;
  bool fail_writes = false;
};

TEST_F(ToolResultContentTest, ShortensOnlyAboveTheLimit) {
  nlohmann::json fits = std::string(998, 'a');  // 1000 bytes of JSON
  EXPECT_EQ(content(fits), (nlohmann::json{{"status", "ok"}, {"result", fits}}));
  EXPECT_TRUE(written.empty());

  nlohmann::json over = std::string(999, 'a');
  nlohmann::json shortened = content(over);
  EXPECT_EQ(json::compact(shortened),
            R"({"__compressed__":true,"__full_result_ref__":"ref/c1","result":"\")" +
                std::string(200, 'a') + R"(...[999 chars]\"","status":"ok"})");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], (std::vector<std::string>{"s1", "c1", "t", json::compact(over)}));

  fail_writes = true;
  EXPECT_EQ(content(over)["__full_result_ref__"], nullptr);
}

TEST_F(ToolResultContentTest, HeadAndTailWhenTheLikenessIsNoSmaller) {
  nlohmann::json object = nlohmann::json::object();
  for (int i = 0; i < 300; ++i) object[fmt::format("k{:03}", i)] = "é" + std::to_string(i);
  std::string full = json::compact(object);
  nlohmann::json shortened = content(object);
  std::string text = shortened["result"];
  std::string marker = fmt::format("\n[...truncated {} tokens \u2192 1000...]\n", full.size());
  std::size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  std::string head = text.substr(0, at);
  std::string tail = text.substr(at + marker.size());
  // Head: the longest prefix of at most 600 tokens ending on a character
  // boundary; tail: from at most 800 bytes before the end, moved to a
  // boundary, and cut to what lets the whole, written as a JSON string (its
  // quotes escaped), fit the limit.
  EXPECT_TRUE(full.starts_with(head));
  EXPECT_LE(head.size(), 600u);
  EXPECT_GE(head.size(), 599u);
  EXPECT_TRUE(full.ends_with(tail));
  EXPECT_LT(tail.size(), 800u);
  std::size_t sent = json::compact(nlohmann::json(text)).size();
  EXPECT_LE(sent, 1000u);
  EXPECT_GE(sent, 996u);
  EXPECT_TRUE(text::is_valid_utf8(head));
  EXPECT_TRUE(text::is_valid_utf8(tail));
  EXPECT_EQ(shortened["__compressed__"], true);
}

// Which shortened form an over-limit result gets: its likeness when that cuts
// something and comes out smaller and within the limit, else head and tail
// of the full text.
TEST_F(ToolResultContentTest, LikenessOnlyWhenItCutsSomething) {
  const std::string long_text(1200, 'x');
  nlohmann::json short_members = nlohmann::json::object();
  for (int i = 0; i < 150; ++i) short_members[fmt::format("k{:03}", i)] = "v";
  nlohmann::json with_array = nlohmann::json::object();
  for (int i = 0; i < 400; ++i) with_array["list"]["n"].push_back(i);
  nlohmann::json members_and_array = short_members;
  for (int i = 0; i < 100; ++i) members_and_array["list"]["n"].push_back(i);
  nlohmann::json with_empty_object = short_members;
  with_empty_object["a"] = {{"b", {{"c", nlohmann::json::object()}}}};
  struct Case {
    const char* name;
    nlohmann::json value;
    bool likeness;
  };
  for (const Case& c : std::vector<Case>{
           // A long string below the last level is kept whole: nothing to cut.
           {"string at depth 0", {{"a", {{"b", {{"c", long_text}}}}}}, false},
           {"string at depth 1", {{"a", {{"b", long_text}}}}, true},
           {"many items at depth 1", with_array, true},
           // Smaller, but still over the limit.
           {"likeness over the limit", members_and_array, false},
           // "{keys: []}" is longer than "{}": cut, but no smaller.
           {"object at depth 0", with_empty_object, false},
           {"only short members", short_members, false},
       }) {
    ASSERT_GT(json::compact(c.value).size(), 1000u) << c.name;
    std::string text = content(c.value)["result"];
    if (c.likeness) {
      EXPECT_EQ(text, json::compact(shorten_json(c.value, 3))) << c.name;
    } else {
      EXPECT_NE(text.find("\n[...truncated "), std::string::npos) << c.name << ": " << text;
    }
  }
}

// Whatever form a result is shortened to, the text the model gets (a JSON
// string, escapes included) is within the limit and whole characters.
TEST_F(ToolResultContentTest, EveryShortenedResultIsWithinTheLimit) {
  nlohmann::json many_keys = nlohmann::json::object();
  for (int i = 0; i < 3000; ++i) many_keys[fmt::format("k{}", i)] = i % 10;
  nlohmann::json long_values = nlohmann::json::object();
  for (int i = 0; i < 100; ++i) long_values[fmt::format("k{}", i)] = std::string(300, 'v');
  nlohmann::json quoted_values = nlohmann::json::object();
  for (int i = 0; i < 100; ++i) quoted_values[fmt::format("k{}", i)] = std::string(150, '"');
  std::string accents;
  for (int i = 0; i < 1500; ++i) accents += "\u00e9\"";
  struct Case {
    const char* name;
    nlohmann::json value;
  };
  for (const Case& c : std::vector<Case>{
           {"many short keys", many_keys},
           {"a likeness still over the limit", long_values},
           {"a likeness of escaped quotes", quoted_values},
           {"a string of quotes", std::string(3000, '"')},
           {"two-byte characters and quotes", accents},
           {"control characters", std::string(2000, '\x01')},
       }) {
    nlohmann::json shortened = content(c.value);
    EXPECT_EQ(shortened["__compressed__"], true) << c.name;
    std::string text = shortened["result"];
    EXPECT_LE(json::compact(nlohmann::json(text)).size(), 1000u) << c.name << ": " << text;
    EXPECT_TRUE(text::is_valid_utf8(text)) << c.name;
  }
}

// A result with nothing to cut is counted whole once, not a second time as
// its likeness.
TEST_F(ToolResultContentTest, CountsAResultWithNothingToCutOnce) {
  struct RecordingCounter final : public core::TokenCounter {
    std::size_t count_tokens(std::string_view text) const override {
      sizes.push_back(text.size());
      return text.size();
    }
    mutable std::vector<std::size_t> sizes;
  };
  auto counter = std::make_shared<RecordingCounter>();
  o.token_counter = counter;
  nlohmann::json object = nlohmann::json::object();
  for (int i = 0; i < 300; ++i) object[fmt::format("k{:03}", i)] = std::to_string(i);
  const std::size_t full = json::compact(object).size();
  content(object);
  EXPECT_EQ(std::count(counter->sizes.begin(), counter->sizes.end(), full), 1) << full;
}

}  // namespace
}  // namespace korvend::chat
