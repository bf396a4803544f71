/*
 * Checks the Anthropic wire functions against literal JSON: conversations turned into messages,
 * request bodies, whole answers read as steps or plans, and streamed events folded and rebuilt.
 * Expected values are mostly compared as whole JSON, so a stray or missing key fails a test. The
 * stream tests feed events in order to a state, record the deltas the sink receives, then rebuild
 * an answer; two of them pass that answer to the same step reader that handles unstreamed ones.
 */
#include "core/src/planner/anthropic_wire.hpp"

#include <gtest/gtest.h>

#include "core/src/planner/testing.hpp"

namespace korvend::planner {
namespace {

using chat::MessageRole;
using chat::SessionMessage;
using Json = nlohmann::json;
using testing::chat_message;

// Expected on one block per conversation, the final block of the last message.
const Json kCache = {{"type", "ephemeral"}};

// Builds both the stored block and the expected one, so equality also shows that the block passes
// through unchanged.
Json tool_use(std::string id, std::string name, Json input) {
  return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", input}};
}

// Results with no call id, whether left out or empty, are dropped without ending the run, so `r1`
// and `r2` still share one user message.
TEST(AnthropicMessagesTest, ToolResultsJoinTheUserMessageBeforeThem) {
  SessionMessage assistant = chat_message(MessageRole::kAssistant, "");
  assistant.tool_use_blocks.push_back(tool_use("t1", "search", {{"q", "x"}}));
  std::vector<SessionMessage> conversation = {chat_message(MessageRole::kSystem, "ignored here"),
                                              chat_message(MessageRole::kUser, "hi"),
                                              assistant,
                                              chat_message(MessageRole::kTool, "r1", "t1"),
                                              chat_message(MessageRole::kTool, "lost"),
                                              chat_message(MessageRole::kTool, "lost too", ""),
                                              chat_message(MessageRole::kTool, "r2", "t2")};
  // `hi` stays a plain string because the assistant message stands between it and the results;
  // only `r2`, the very last block, carries the cache marker.
  Json want = Json::array(
      {{{"role", "user"}, {"content", "hi"}},
       {{"role", "assistant"}, {"content", Json::array({tool_use("t1", "search", {{"q", "x"}})})}},
       {{"role", "user"},
        {"content",
         Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "r1"}},
                      {{"type", "tool_result"},
                       {"tool_use_id", "t2"},
                       {"content", "r2"},
                       {"cache_control", kCache}}})}}});
  EXPECT_EQ(anthropic_messages(conversation), want);
}

TEST(AnthropicMessagesTest, MessageShapes) {
  // A tool result right after user text turns that text into a block.
  EXPECT_EQ(anthropic_messages({chat_message(MessageRole::kUser, "look"),
                                chat_message(MessageRole::kTool, "found", "t9")}),
            Json::array({{{"role", "user"},
                          {"content", Json::array({{{"type", "text"}, {"text", "look"}},
                                                   {{"type", "tool_result"},
                                                    {"tool_use_id", "t9"},
                                                    {"content", "found"},
                                                    {"cache_control", kCache}}})}}}));
  // A tool result with nothing before it starts a user message.
  EXPECT_EQ(anthropic_messages({chat_message(MessageRole::kTool, "r", "t")}),
            Json::array({{{"role", "user"},
                          {"content", Json::array({{{"type", "tool_result"},
                                                    {"tool_use_id", "t"},
                                                    {"content", "r"},
                                                    {"cache_control", kCache}}})}}}));
  // The last user text is sent as one cached text block.
  SessionMessage thinking = chat_message(MessageRole::kAssistant, "plan");
  // The expected order is thinking, text, call; text with no blocks beside it, as in `plain`,
  // stays a string.
  thinking.thinking_blocks.push_back({{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}});
  thinking.tool_use_blocks.push_back(tool_use("a", "b", Json::object()));
  // Even an empty final user text becomes a block, because the cache marker needs an object to sit
  // on.
  EXPECT_EQ(
      anthropic_messages({chat_message(MessageRole::kAssistant, "plain"), thinking,
                          chat_message(MessageRole::kUser, "")}),
      Json::array(
          {{{"role", "assistant"}, {"content", "plain"}},
           {{"role", "assistant"},
            {"content", Json::array({{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}},
                                     {{"type", "text"}, {"text", "plan"}},
                                     tool_use("a", "b", Json::object())})}},
           {{"role", "user"},
            {"content",
             Json::array({{{"type", "text"}, {"text", ""}, {"cache_control", kCache}}})}}}));
  // Leaving out the system message empties the list, so marking the last message has to cope with
  // there being none.
  EXPECT_EQ(anthropic_messages({chat_message(MessageRole::kSystem, "s")}), Json::array());
}

// The expected `max_tokens` is the larger of the configured value and budget + 1024: an unset
// budget gives 4096 + 1024 = 5120, a budget of 100 gives 1124, and 8000 already exceeds 5120 and
// stays.
TEST(AnthropicBodyTest, ThinkingBudgetAndMaxTokens) {
  struct Case {
    std::string style;
    // Unset and 0 differ: unset takes the default budget, 0 turns thinking off.
    std::optional<uint32_t> budget;
    uint32_t max_tokens;
    std::optional<uint64_t> want_budget;
    uint64_t want_max_tokens;
  };
  // In the last row 4294967295 + 1024 does not fit 32 bits, and the expected result stays at
  // 4294967295 instead of wrapping to 1023. The row with a trailing space in the style expects an
  // untouched body.
  const Case cases[] = {
      {"anthropic", std::nullopt, 4096, 4096, 5120},
      {"anthropic", 0, 4096, std::nullopt, 4096},
      {"anthropic", 4096, 8000, 4096, 8000},
      {"Anthropic", 100, 10, 100, 1124},
      {"anthropic ", std::nullopt, 4096, std::nullopt, 4096},
      {"openai", 2048, 4096, std::nullopt, 4096},
      {"anthropic", 4294967295u, 1, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    llm::LlmConfig config;
    config.api_style = c.style;
    config.thinking_budget_tokens = c.budget;
    config.max_tokens = c.max_tokens;
    Json body = {{"max_tokens", c.max_tokens}};
    apply_thinking_budget(config, body);
    if (c.want_budget) {
      EXPECT_EQ(body["thinking"], Json({{"type", "enabled"}, {"budget_tokens", *c.want_budget}}))
          << c.style;
    } else {
      // `contains` looks without touching; `body["thinking"]` on a mutable object would insert a
      // null.
      EXPECT_FALSE(body.contains("thinking")) << c.style;
    }
    EXPECT_EQ(body["max_tokens"], c.want_max_tokens) << c.style;
  }
}

// An unset option behaves like true: only an explicit false disables parallel calls.
TEST(AnthropicBodyTest, ParallelToolsDecideTheToolChoice) {
  for (auto [parallel, disable] :
       {std::pair{std::optional<bool>(), false}, std::pair{std::optional<bool>(true), false},
        std::pair{std::optional<bool>(false), true}}) {
    llm::LlmConfig config;
    config.model = "m";
    config.parallel_tools = parallel;
    Json body = anthropic_step_body(config, "S", {}, Json::array(), false);
    EXPECT_EQ(body["tool_choice"],
              Json({{"type", "auto"}, {"disable_parallel_tool_use", disable}}));
    EXPECT_FALSE(body.contains("stream"));
    EXPECT_EQ(anthropic_step_body(config, "S", {}, Json::array(), true)["stream"], true);
  }
  EXPECT_EQ(anthropic_step_system_text("P", {chat_message(MessageRole::kSystem, "A"),
                                             chat_message(MessageRole::kUser, "u"),
                                             chat_message(MessageRole::kSystem, "B")}),
            "P\n\nA\n\nB");
}

TEST(AnthropicAnswerTest, StepFromAnAnswer) {
  ToolNameMap names;
  names.add("orders.place");
  // Covers odd blocks in one answer: an unknown type and a block with no type are skipped, padded
  // names and ids are trimmed, an empty id counts as none, and a null input becomes an empty
  // object.
  Json answer = Json::parse(R"({
    "content": [
      {"type": "thinking", "thinking": "hmm", "signature": "sig"},
      {"type": "text", "text": " a "},
      {"type": "tool_use", "id": " tu1 ", "name": " orders_place ", "input": {"qty": 1}},
      {"type": "text", "text": "b"},
      {"type": "redacted_thinking", "data": "x"},
      {"type": "image"},
      {"no_type": true},
      {"type": "tool_use", "id": "", "name": "other", "input": null}
    ],
    "stop_reason": "weird",
    "usage": {"input_tokens": 7, "output_tokens": 3}
  })");
  Result<PlannerStep> step = parse_anthropic_step(answer, names);
  ASSERT_TRUE(step.has_value()) << step.error().report();
  EXPECT_EQ(step->text, "b");
  ASSERT_EQ(step->tool_calls.size(), 2u);
  EXPECT_EQ(step->tool_calls[0].tool_name, "orders.place");
  EXPECT_EQ(step->tool_calls[0].tool_call_id, "tu1");
  EXPECT_EQ(step->tool_calls[0].args, Json({{"qty", 1}}));
  // A name the map does not know is passed on as it came.
  EXPECT_EQ(step->tool_calls[1].tool_name, "other");
  EXPECT_EQ(step->tool_calls[1].tool_call_id, std::nullopt);
  EXPECT_EQ(step->tool_calls[1].args, Json::object());
  // Thinking and redacted thinking blocks are kept whole and in order, signature and data
  // included.
  EXPECT_EQ(step->thinking_blocks, (std::vector<Json>{answer["content"][0], answer["content"][4]}));
  // An unknown stop reason is settled by the content: with calls present it reads as tool use.
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
  EXPECT_EQ(step->usage,
            (records::TokenUsage{.input_tokens = 7, .output_tokens = 3, .total_tokens = 10}));

  struct StopCase {
    const char* answer;
    PlannerStopReason want;
  };
  // A known stop reason wins over the content: `max_tokens` and `stop_sequence` hold although a
  // call is present, and `tool_use` holds with none. An unknown or missing reason without calls
  // ends the turn.
  const StopCase stops[] = {
      {R"({"content":[{"type":"text","text":" a "},{"type":"text","text":"   "}]})",
       PlannerStopReason::kEndTurn},
      {R"({"stop_reason":"weird"})", PlannerStopReason::kEndTurn},
      {R"({"stop_reason":"stop_sequence","content":[{"type":"tool_use","name":"x"}]})",
       PlannerStopReason::kEndTurn},
      {R"({"stop_reason":"max_tokens","content":[{"type":"tool_use","name":"x"}]})",
       PlannerStopReason::kMaxTokens},
      {R"({"stop_reason":"tool_use"})", PlannerStopReason::kToolUse},
  };
  for (const StopCase& c : stops) {
    Result<PlannerStep> s = parse_anthropic_step(Json::parse(c.answer), ToolNameMap());
    ASSERT_TRUE(s.has_value()) << c.answer;
    EXPECT_EQ(s->stop_reason, c.want) << c.answer;
  }
  // Blank text does not replace the ` a ` before it, which comes out trimmed.
  Result<PlannerStep> first_text = parse_anthropic_step(
      Json::parse(R"({"content":[{"type":"text","text":" a "},{"type":"text","text":"   "}]})"),
      ToolNameMap());
  EXPECT_EQ(first_text->text, "a");
  EXPECT_EQ(parse_anthropic_step(Json::object(), ToolNameMap()).value(), PlannerStep{});

  // One blank name fails the whole step; the valid call before it is not returned.
  Result<PlannerStep> nameless = parse_anthropic_step(
      Json::parse(
          R"({"content":[{"type":"tool_use","name":"ok"},{"type":"tool_use","name":"  "}]})"),
      ToolNameMap());
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().message(), "tool_use block missing name");
}

TEST(AnthropicAnswerTest, PlanFromTheFirstDecidingBlock) {
  ToolNameMap names;
  names.add("memory.search");
  // The thinking block and the text whose value is a number decide nothing and are passed over, so
  // the call is the first deciding block and the later text is unused.
  Result<PlanOutcome> tool = parse_anthropic_plan_answer(Json::parse(R"({
    "content": [{"type":"thinking","thinking":"t"},{"type":"text","text":5},
                {"type":"tool_use","id":"x","name":"memory_search","input":{"q":1}},
                {"type":"text","text":"ignored"}],
    "usage": {"input_tokens": 2}})"),
                                                         names);
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->plan->tool_name, "memory.search");
  EXPECT_EQ(tool->plan->tool_call_id, "x");
  // With only one of the two counts reported, no total is worked out.
  EXPECT_EQ(tool->usage, records::TokenUsage{.input_tokens = 2});

  // A plan written as text goes through the same name map, but has no call id to carry.
  Result<PlanOutcome> text = parse_anthropic_plan_answer(
      Json::parse(R"({"content":[{"type":"text","text":"{\"name\":\"memory_search\"}"}]})"), names);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->plan->tool_name, "memory.search");
  EXPECT_EQ(text->plan->tool_call_id, std::nullopt);

  // A text without a plan fails rather than falling through to a later block.
  Result<PlanOutcome> prose = parse_anthropic_plan_answer(
      Json::parse(
          R"({"content":[{"type":"text","text":"no plan"},{"type":"tool_use","name":"a"}]})"),
      names);
  ASSERT_FALSE(prose.has_value());
  EXPECT_EQ(prose.error().message(), "tool plan JSON object not found");

  // Finding no deciding block is a success with an empty plan, unlike text that holds no plan.
  Result<PlanOutcome> nothing =
      parse_anthropic_plan_answer(Json::parse(R"({"content":[{"type":"thinking"}]})"), names);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(nothing->plan, std::nullopt);
}

// Applies SSE events and records what reached the sink.
struct AnthropicStreamRun {
  AnthropicStreamState state;
  std::vector<PlannerDelta> deltas;

  // `Json::parse` throws on bad text, so the malformed events tested below are valid JSON of the
  // wrong shape.
  void apply(const char* event) {
    apply_anthropic_stream_event(Json::parse(event), state,
                                 [this](const PlannerDelta& d) { deltas.push_back(d); });
  }
};

TEST(AnthropicStreamTest, RebuildsThinkingThenTextThenToolsWhateverTheOrder) {
  for (bool tool_first : {false, true}) {
    AnthropicStreamRun run;
    // Both rounds send the events in the same sequence; only the block indexes of thinking and
    // tool swap. With the tool at 0, thinking starts at index 2 while slots 0 and 1 are still
    // empty.
    int thinking = tool_first ? 2 : 0;
    int tool = tool_first ? 0 : 2;
    // These counts are early ones: the later report of 50 output tokens replaces the 1, giving a
    // total of 10 + 50 = 60.
    run.apply(
        R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})");
    run.apply(
        fmt::format(
            R"({{"type":"content_block_start","index":{},"content_block":{{"type":"thinking","thinking":""}}}})",
            thinking)
            .c_str());
    run.apply(
        fmt::format(
            R"({{"type":"content_block_delta","index":{},"delta":{{"type":"thinking_delta","thinking":"why"}}}})",
            thinking)
            .c_str());
    run.apply(
        fmt::format(
            R"({{"type":"content_block_delta","index":{},"delta":{{"type":"signature_delta","signature":"sig"}}}})",
            thinking)
            .c_str());
    run.apply(
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
    run.apply(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hel"}})");
    // An empty text piece still reaches the sink, whereas empty thinking and argument pieces do
    // not.
    run.apply(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})");
    run.apply(
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"lo"}})");
    run.apply(
        fmt::format(
            R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"tu","name":"search","input":{{}}}}}})",
            tool)
            .c_str());
    // The argument text is cut in the middle of the object, so neither piece parses alone; `{"a":`
    // and `1}` joined give the input. Doubled braces are fmt's escape for one brace.
    run.apply(
        fmt::format(
            R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{{\"a\":"}}}})",
            tool)
            .c_str());
    run.apply(
        fmt::format(
            R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"1}}"}}}})",
            tool)
            .c_str());
    run.apply(
        R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":50}})");
    run.apply(R"({"type":"message_stop"})");

    Json answer = rebuild_anthropic_answer(run.state);
    Json want = {
        {"content",
         Json::array(
             {{{"type", "thinking"}, {"thinking", "why"}, {"signature", "sig"}},
              {{"type", "text"}, {"text", "Hello"}},
              {{"type", "tool_use"}, {"id", "tu"}, {"name", "search"}, {"input", {{"a", 1}}}}})},
        {"usage", {{"input_tokens", 10}, {"output_tokens", 50}, {"total_tokens", 60}}}};
    EXPECT_EQ(answer, want) << tool_first;

    uint64_t tool_index = static_cast<uint64_t>(tool);
    // The signature delta hands nothing to the sink. Argument deltas carry the raw piece, the call
    // id from the start event and the block index, so pieces of several calls can be told apart.
    std::vector<PlannerDelta> want_deltas = {ReasoningDelta{"why"},
                                             TextDelta{"Hel"},
                                             TextDelta{""},
                                             TextDelta{"lo"},
                                             ToolArgumentsDelta{"{\"a\":", "tu", tool_index},
                                             ToolArgumentsDelta{"1}", "tu", tool_index}};
    EXPECT_EQ(run.deltas, want_deltas) << tool_first;

    // No stop_reason survives the rebuild: a step with calls ends in tool_use.
    Result<PlannerStep> step = parse_anthropic_step(answer, ToolNameMap());
    ASSERT_TRUE(step.has_value());
    EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
    EXPECT_EQ(step->text, "Hello");
    EXPECT_EQ(step->usage,
              (records::TokenUsage{.input_tokens = 10, .output_tokens = 50, .total_tokens = 60}));
  }
}

// Blocks 2, 3 and 4 get no start event; the first delta for each creates a block of the kind that
// the delta implies.
TEST(AnthropicStreamTest, ToolInputsAndBlocksMadeByDeltas) {
  AnthropicStreamRun run;
  // Blank argument text keeps the start event's input; none gives {}.
  run.apply(
      R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"x","input":{"k":2}}})");
  run.apply(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"b","name":"y"}})");
  // Argument text that does not parse gives {}.
  run.apply(
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"broken"}})");
  // A thinking delta without a start event makes a thinking block; so does a
  // signature alone.
  run.apply(
      R"({"type":"content_block_delta","index":3,"delta":{"type":"thinking_delta","thinking":"t"}})");
  run.apply(
      R"({"type":"content_block_delta","index":4,"delta":{"type":"signature_delta","signature":"s"}})");
  // Empty pieces change nothing and reach no sink.
  run.apply(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":""}})");
  run.apply(
      R"({"type":"content_block_delta","index":3,"delta":{"type":"thinking_delta","thinking":""}})");

  Json content = rebuild_anthropic_answer(run.state)["content"];
  // Within each kind the blocks follow their indexes: thinking 3 and 4, then tools 0, 1 and 2. No
  // text arrived, so there is no text block, and tool 2 has an empty id and name.
  Json want =
      Json::array({{{"type", "thinking"}, {"thinking", "t"}},
                   {{"type", "thinking"}, {"thinking", ""}, {"signature", "s"}},
                   {{"type", "tool_use"}, {"id", "a"}, {"name", "x"}, {"input", {{"k", 2}}}},
                   {{"type", "tool_use"}, {"id", "b"}, {"name", "y"}, {"input", Json::object()}},
                   {{"type", "tool_use"}, {"id", ""}, {"name", ""}, {"input", Json::object()}}});
  EXPECT_EQ(content, want);
  EXPECT_EQ(run.deltas, (std::vector<PlannerDelta>{ToolArgumentsDelta{"{\"broken", std::nullopt, 2},
                                                   ReasoningDelta{"t"}}));
  // The block whose name never arrived fails the step.
  Result<PlannerStep> step =
      parse_anthropic_step(rebuild_anthropic_answer(run.state), ToolNameMap());
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error().message(), "tool_use block missing name");
}

TEST(AnthropicStreamTest, HostileIndexesAndBlocksAreIgnored) {
  AnthropicStreamRun run;
  // 1023 is the highest index accepted, and one event is enough to grow the list to its full 1024
  // slots.
  run.apply(
      R"({"type":"content_block_start","index":1023,"content_block":{"type":"text","text":""}})");
  EXPECT_EQ(run.state.blocks.size(), 1024u);
  run.apply(R"({"type":"content_block_start","index":1024,"content_block":{"type":"text"}})");
  // Adding 1 to this index wraps to 0 in 64 bits, so it must be compared with the limit before any
  // such arithmetic.
  run.apply(
      R"({"type":"content_block_delta","index":18446744073709551615,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
  run.apply(
      R"({"type":"content_block_delta","index":4000000000,"delta":{"type":"thinking_delta","thinking":"x"}})");
  EXPECT_EQ(run.state.blocks.size(), 1024u);
  // A block that is no object takes no delta.
  run.apply(R"({"type":"content_block_start","index":0,"content_block":"junk"})");
  // The string block takes neither arguments nor a signature, as either would need an object to
  // write to.
  run.apply(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})");
  run.apply(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s"}})");
  EXPECT_EQ(run.state.blocks[0], "junk");
  // Text deltas touch no block and pass whatever their index.
  run.apply(
      R"({"type":"content_block_delta","index":99999,"delta":{"type":"text_delta","text":"t"}})");
  // Malformed events are skipped.
  run.apply(R"({"type":"content_block_delta","index":0})");
  run.apply(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})");
  run.apply(R"({"type":5,"usage":null})");
  run.apply(R"([1,2])");
  EXPECT_EQ(run.deltas, (std::vector<PlannerDelta>{TextDelta{"t"}}));
  // The string block, the started but unfilled text block and the empty slots add nothing; the
  // text comes from the state's own buffer. With no usage reported the key is left out.
  EXPECT_EQ(rebuild_anthropic_answer(run.state),
            Json({{"content", Json::array({{{"type", "text"}, {"text", "t"}}})}}));
}

}  // namespace
}  // namespace korvend::planner
