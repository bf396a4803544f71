/*
 * Checks the translation between the planner's values and the OpenAI-style wire JSON, in both
 * directions. The request tests turn session messages and a profile into bodies, as JSON values or
 * as text, and compare them with the expected messages and settings. The answer tests feed whole
 * answers to the step, plan and tool call parsers, malformed ones included. The stream tests fold
 * events into a state, rebuild a whole answer from it and in places hand that to the same step
 * parser. Each test builds its own inputs, but within a stream run or a series of step bodies the
 * order of calls is part of what is tested.
 */
#include "core/src/planner/openai_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/src/json_writer.hpp"
#include "core/src/planner/testing.hpp"

namespace korvend::planner {
namespace {

using chat::MessageRole;
using chat::SessionMessage;
using Json = nlohmann::json;
using testing::chat_message;

// Leaves parallel_tools and reasoning_effort at their defaults, and the plain step body below
// relies on that: it expects parallel_tool_calls true and no thinking entry. A test that needs
// other values sets them on its own copy.
llm::LlmConfig profile(std::string provider = "openai") {
  llm::LlmConfig config;
  config.provider = std::move(provider);
  config.api_style = "openai";
  config.model = "gpt";
  config.max_tokens = 512;
  return config;
}

// Seven messages go in and five come out: the two system texts join into one leading message, and
// the tool message without a call id is dropped.
TEST(OpenAiMessagesTest, ConversationAsChatMessages) {
  SessionMessage call = chat_message(MessageRole::kAssistant, "");
  call.tool_use_blocks.push_back(
      {{"type", "tool_use"}, {"id", "c1"}, {"name", "search"}, {"input", {{"q", "x"}}}});
  // A block with no id, a numeric name and no input still yields a call, with an empty id, an
  // empty name and "{}" as arguments, so the number of calls stays the same.
  call.tool_use_blocks.push_back({{"type", "tool_use"}, {"name", 5}});
  call.thinking_blocks.push_back({{"reasoning_content", "r"}});
  SessionMessage spoken = chat_message(MessageRole::kAssistant, "done");
  // This reasoning is absent from the expected messages: the assistant message with tool calls
  // carries its reasoning back, the one with plain text does not.
  spoken.thinking_blocks.push_back({{"reasoning_content", "r2"}});
  std::vector<SessionMessage> conversation = {chat_message(MessageRole::kUser, "hi"),
                                              chat_message(MessageRole::kSystem, "A"),
                                              call,
                                              chat_message(MessageRole::kTool, "res", "c1"),
                                              chat_message(MessageRole::kTool, "orphan"),
                                              chat_message(MessageRole::kSystem, "B"),
                                              spoken};
  // The assistant message with calls has null content because its text is empty. Its arguments are
  // a string holding JSON, not a nested object.
  Json want = Json::array(
      {{{"role", "system"}, {"content", "A\n\nB"}},
       {{"role", "user"}, {"content", "hi"}},
       {{"role", "assistant"},
        {"content", nullptr},
        {"reasoning_content", "r"},
        {"tool_calls",
         Json::array({{{"id", "c1"},
                       {"type", "function"},
                       {"function", {{"name", "search"}, {"arguments", "{\"q\":\"x\"}"}}}},
                      {{"id", ""},
                       {"type", "function"},
                       {"function", {{"name", ""}, {"arguments", "{}"}}}}})}},
       {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "res"}},
       {{"role", "assistant"}, {"content", "done"}}});
  EXPECT_EQ(openai_messages(conversation), want);
  // With no system text there is no leading system message either, so the result is an empty array
  // and not null.
  EXPECT_EQ(openai_messages({}), Json::array());
}

TEST(OpenAiBodyTest, StepBodies) {
  llm::LlmConfig config = profile();
  // The system prompt goes before the conversation's own system text.
  Json merged = openai_step_body(
      config, "P",
      {chat_message(MessageRole::kSystem, "A"), chat_message(MessageRole::kSystem, "B"),
       chat_message(MessageRole::kUser, "u")},
      Json::array(), false);
  EXPECT_EQ(merged["messages"], Json::parse(R"([{"role":"system","content":"P\n\nA\n\nB"},
                                                {"role":"user","content":"u"}])"));
  // The whole body is compared, so this also shows what is left out: no stream key when streaming
  // is not asked for, and no thinking. An empty tool list is still sent, together with
  // tool_choice.
  Json plain = openai_step_body(config, "P", {}, Json::array(), false);
  EXPECT_EQ(plain, Json::parse(R"({"model":"gpt","max_tokens":512,
      "messages":[{"role":"system","content":"P"}],"tools":[],"tool_choice":"auto",
      "parallel_tool_calls":true})"));

  config.parallel_tools = false;
  // The spaces are trimmed before sending, as the expected "high" below shows.
  config.reasoning_effort = " high ";
  Json tuned = openai_step_body(config, "P", {}, Json::array(), true);
  EXPECT_EQ(tuned["parallel_tool_calls"], false);
  EXPECT_EQ(tuned["thinking"], Json::parse(R"({"type":"enabled","reasoning_effort":"high"})"));
  EXPECT_EQ(tuned["stream"], true);
  EXPECT_EQ(tuned["max_tokens"], 512);

  // This provider changes two rules: the body asks for a stream although the last argument is
  // false, and max_tokens is left out although the profile sets 512.
  llm::LlmConfig subscription = profile("openai_subscription");
  Json streamed = openai_step_body(subscription, "P", {}, Json::array(), false);
  EXPECT_EQ(streamed["stream"], true);
  EXPECT_FALSE(streamed.contains("max_tokens"));
  // A plan body has no parallel_tool_calls entry, unlike a step body, and takes the user's text as
  // a single message instead of a conversation.
  Json plan = openai_plan_body(subscription, "P", "U", Json::array());
  EXPECT_EQ(plan, Json::parse(R"({"model":"gpt","stream":true,"tool_choice":"auto","tools":[],
      "messages":[{"role":"system","content":"P"},{"role":"user","content":"U"}]})"));
  // The missing max_tokens above comes from the provider, not from the plan request: the plain
  // profile still sends its 512.
  EXPECT_EQ(openai_plan_body(config, "P", "U", Json::array())["max_tokens"], 512);
}

// The streamed step request is written straight as text: byte for byte the
// compact form of its value, keys sorted, whatever its strings hold.
TEST(OpenAiBodyTest, StepBodyTextIsTheValuesCompactForm) {
  // The strings in this conversation hold quotes, a line break, a tab, a control character,
  // non-ASCII text and a byte that is not UTF-8, so that a writer that copies any of them
  // unescaped or unrepaired is caught.
  SessionMessage call = chat_message(MessageRole::kAssistant, "");
  call.tool_use_blocks.push_back({{"type", "tool_use"},
                                  {"id", "c\"1"},
                                  {"name", "search"},
                                  {"input", {{"q", "line\nbreak"}, {"n", 2}}}});
  call.tool_use_blocks.push_back({{"type", "tool_use"}});
  call.thinking_blocks.push_back({{"reasoning_content", "why \x01"}});
  // The bytes c3 a9 are valid UTF-8 and must survive, while ff cannot occur in UTF-8 and is
  // expected back as the replacement character U+FFFD.
  SessionMessage spoken = chat_message(MessageRole::kAssistant, "caf\xc3\xa9 \xff end");
  std::vector<SessionMessage> conversation = {
      chat_message(MessageRole::kSystem, "A\t"),
      chat_message(MessageRole::kUser, "hi \"you\""),
      call,
      chat_message(MessageRole::kTool, "{\"ok\":true}", "c\"1"),
      chat_message(MessageRole::kTool, "orphan"),
      spoken};
  Json tools = Json::parse(R"([{"function":{"name":"search","parameters":{"type":"object"}},
                                "type":"function"}])");
  llm::LlmConfig config = profile();
  config.reasoning_effort = "low";
  // Two profiles times two conversations give four bodies. The empty conversation covers the case
  // where the system message consists of the prompt alone.
  for (const llm::LlmConfig& c : {config, profile("openai_subscription")}) {
    for (const std::vector<SessionMessage>& messages :
         {conversation, std::vector<SessionMessage>{}}) {
      std::string text = openai_step_body_text(c, "P\u2028", messages, tools, true);
      // Parsing and writing again gives sorted keys, no extra spaces and one way of escaping, so
      // any other form in the text shows up as a difference. It cannot show a wrong value, which
      // is why the checks after it look at the contents.
      EXPECT_EQ(text, korvend::json::compact(Json::parse(text))) << text;
      Json value = Json::parse(text);
      EXPECT_EQ(value["messages"][0],
                Json::parse(messages.empty() ? R"({"role":"system","content":"P\u2028"})"
                                             : R"({"role":"system","content":"P\u2028\n\nA\t"})"));
      EXPECT_EQ(value["stream"], true);
    }
  }
  Json value = Json::parse(openai_step_body_text(config, "P", conversation, tools, true));
  // The prompt and six messages make five: the system text joins the prompt and the tool message
  // without an id is dropped. The call is therefore at index 2 and the last answer at index 4.
  EXPECT_EQ(value["messages"].size(), 5u);
  // The arguments are compact JSON of their own inside the string: n comes before q although the
  // input was given the other way round, and the line break is still escaped after the outer
  // parse.
  EXPECT_EQ(value["messages"][2]["tool_calls"][0]["function"]["arguments"],
            R"({"n":2,"q":"line\nbreak"})");
  EXPECT_EQ(value["messages"][4]["content"], "caf\u00e9 \ufffd end");
  EXPECT_EQ(value["thinking"], Json::parse(R"({"type":"enabled","reasoning_effort":"low"})"));
  EXPECT_EQ(value["tools"], tools);
}

// Step bodies written one after another on a thread reuse what the last one
// wrote of the same messages: each must still write its own conversation, as
// the text of the conversation written alone (openai_messages) has it.
TEST(OpenAiBodyTest, EachStepBodyWritesItsOwnConversation) {
  // The kind of number in the input matters. nlohmann compares 1 with 1.0, and -0.0 with 0.0, as
  // equal although their texts differ, so reuse decided by comparing values would repeat the
  // earlier step's arguments.
  auto call = [](Json input) {
    SessionMessage m = chat_message(MessageRole::kAssistant, "");
    m.tool_use_blocks.push_back(
        {{"type", "tool_use"}, {"id", "c1"}, {"name", "search"}, {"input", std::move(input)}});
    return m;
  };
  const SessionMessage user = chat_message(MessageRole::kUser, R"(find "it")");
  const SessionMessage asked = call({{"n", 1}});
  const SessionMessage answered = chat_message(MessageRole::kTool, R"({"hits":[]})", "c1");
  // Same call as the one above except for the reasoning, so a comparison that looks at the tool
  // blocks alone would miss the change.
  SessionMessage reasoned = call({{"n", 1}});
  reasoned.thinking_blocks.push_back({{"reasoning_content", "because"}});
  // In the order written: each differs from the one before in one way.
  const std::vector<std::pair<const char*, std::vector<SessionMessage>>> steps = {
      {"first", {user}},
      {"a step added", {user, asked, answered}},
      {"another", {user, asked, answered, asked, answered}},
      {"an integer written as a float", {user, call({{"n", 1.0}}), answered}},
      {"a negative zero", {user, call({{"n", -0.0}}), answered}},
      {"a zero", {user, call({{"n", 0.0}}), answered}},
      {"reasoning kept", {user, reasoned, answered}},
      {"an earlier text changed", {chat_message(MessageRole::kUser, "other"), asked, answered}},
      {"a system text", {chat_message(MessageRole::kSystem, "S"), user, asked}},
      {"a summary in its place", {chat_message(MessageRole::kSystem, "T"), user, asked}},
      {"fewer", {user}},
      {"none", {}},
      {"a tool message without its call", {user, chat_message(MessageRole::kTool, "x")}},
      {"the same again", {user, chat_message(MessageRole::kTool, "x")}},
  };
  const Json tools = Json::array();
  // The second pass repeats the same conversations under another prompt. Its first body follows
  // the last one of the first pass, so the system message has to change even where the messages
  // after it are known.
  for (const char* prompt : {"P", "Q\u2028"}) {
    for (const auto& [what, conversation] : steps) {
      SCOPED_TRACE(std::string(what) + " after prompt " + prompt);
      // The inputs' numbers sit inside the arguments string, so parsing the body keeps the
      // difference between "1" and "1.0" for the comparison below.
      Json body = Json::parse(openai_step_body_text(profile(), prompt, conversation, tools, true));
      std::vector<SessionMessage> alone = conversation;
      // With the prompt put in front as a system message, openai_messages joins it with the
      // conversation's own system text, which gives the same leading message as a step body has.
      alone.insert(alone.begin(), chat_message(MessageRole::kSystem, prompt));
      EXPECT_EQ(korvend::json::compact(body["messages"]),
                korvend::json::compact(openai_messages(alone)));
    }
  }
}

// The style is matched without regard to case but is not trimmed: "OpenAI" passes and "openai "
// does not. The effort is trimmed, and one of blanks counts as not set.
TEST(OpenAiBodyTest, ReasoningEffort) {
  struct Case {
    std::string style;
    std::optional<std::string> effort;
    bool wanted;
  };
  const Case cases[] = {{"openai", " high ", true}, {"OpenAI", "low", true},
                        {"openai ", "high", false}, {"anthropic", "high", false},
                        {"openai", "  ", false},    {"openai", std::nullopt, false}};
  for (const Case& c : cases) {
    llm::LlmConfig config = profile();
    config.api_style = c.style;
    config.reasoning_effort = c.effort;
    Json body = openai_step_body(config, "P", {}, Json::array(), false);
    EXPECT_EQ(body.contains("thinking"), c.wanted) << c.style;
  }
}

TEST(OpenAiAnswerTest, StepFromAnAnswer) {
  ToolNameMap names;
  // The capability's name has a dot, while the model calls it as orders_place. The map turns the
  // wire name back into the capability's.
  names.add("orders.place");
  // The four calls give their arguments as JSON text, as an object, as blank text and not at all.
  // The last two both mean an empty object, not an error.
  Json answer = Json::parse(R"({
    "choices": [{"message": {"content": "  Placing. ", "reasoning_content": "why",
      "tool_calls": [
        {"id": " c1 ", "function": {"name": " orders_place ", "arguments": "{\"qty\":2}"}},
        {"function": {"name": "x", "arguments": {"a": 1}}},
        {"id": "", "function": {"name": "y", "arguments": "   "}},
        {"function": {"name": "z"}}]},
      "finish_reason": "length"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17,
              "prompt_tokens_details": {"cached_tokens": 4}}})");
  Result<PlannerStep> step = parse_openai_step(answer, names);
  ASSERT_TRUE(step.has_value()) << step.error().report();
  EXPECT_EQ(step->text, "Placing.");
  ASSERT_EQ(step->tool_calls.size(), 4u);
  // The spaces around the id and the name are trimmed, and the name is trimmed before it is looked
  // up, or " orders_place " would not be found.
  EXPECT_EQ(step->tool_calls[0],
            (ToolPlan{"orders.place", std::nullopt, "c1", Json({{"qty", 2}})}));
  EXPECT_EQ(step->tool_calls[1].args, Json({{"a", 1}}));
  // An empty id reads as no id at all.
  EXPECT_EQ(step->tool_calls[2].tool_call_id, std::nullopt);
  EXPECT_EQ(step->tool_calls[2].args, Json::object());
  EXPECT_EQ(step->tool_calls[3].args, Json::object());
  // The reasoning is kept in the shape openai_messages reads from thinking_blocks, so the step can
  // be sent back in the next request.
  EXPECT_EQ(step->thinking_blocks, std::vector<Json>{Json({{"reasoning_content", "why"}})});
  // The gathered calls decide the stop reason, even though the answer's finish_reason is "length".
  EXPECT_EQ(step->stop_reason, PlannerStopReason::kToolUse);
  // The cached tokens are reported beside the input tokens and not taken off them: input stays 12
  // with 4 read from the cache.
  EXPECT_EQ(step->usage, (records::TokenUsage{.input_tokens = 12,
                                              .output_tokens = 5,
                                              .total_tokens = 17,
                                              .cache_read_input_tokens = 4}));

  // A cut-off answer without calls ends its turn; this style has no max_tokens.
  Result<PlannerStep> cut = parse_openai_step(
      Json::parse(R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})"), names);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->stop_reason, PlannerStopReason::kEndTurn);
  EXPECT_EQ(cut->text, std::nullopt);

  // The last case has choices as an object instead of an array. Each shape must give the same
  // error from both parsers, not an exception from the JSON library.
  for (const char* missing :
       {R"({})", R"({"choices":[]})", R"({"choices":[{}]})", R"({"choices":{"message":{}}})"}) {
    Result<PlannerStep> s = parse_openai_step(Json::parse(missing), names);
    ASSERT_FALSE(s.has_value()) << missing;
    EXPECT_EQ(s.error().message(), "OpenAI-compatible response missing choices[0].message");
    EXPECT_EQ(parse_openai_plan_answer(Json::parse(missing), names).error().message(),
              "OpenAI-compatible response missing choices[0].message");
  }
}

TEST(OpenAiAnswerTest, ToolCallArguments) {
  ToolNameMap names;
  names.add("widget.place");
  // Each error's message, then its causes; an argument error names the tool
  // the model called, as the capability names it.
  const std::pair<const char*, std::vector<std::string>> errors[] = {
      {R"({"id":"x"})", {"OpenAI-compatible tool call missing function"}},
      {R"({"function":{"name":"  "}})", {"OpenAI-compatible tool call missing function.name"}},
      {R"({"function":{"name":7}})", {"OpenAI-compatible tool call missing function.name"}},
      {R"({"function":{"name":"a","arguments":"[1]"}})",
       {"model called a with unusable arguments", "tool arguments must decode to a JSON object"}},
      {R"({"function":{"name":"widget_place","arguments":"\"x\""}})",
       {"model called widget.place with unusable arguments",
        "tool arguments must decode to a JSON object"}},
      {R"({"function":{"name":"a","arguments":5}})",
       {"model called a with unusable arguments",
        "tool arguments must be a JSON object or JSON string"}},
      {R"({"function":{"name":"a","arguments":[1]}})",
       {"model called a with unusable arguments",
        "tool arguments must be a JSON object or JSON string"}},
  };
  // Comparing the whole chain fixes both the outer message and its cause. The text "[1]" decodes
  // but is not an object, while a bare [1] is neither an object nor a string, and the two have
  // different causes.
  for (const auto& [call, want] : errors) {
    Result<ToolPlan> plan = parse_openai_tool_call(Json::parse(call), names);
    ASSERT_FALSE(plan.has_value()) << call;
    EXPECT_EQ(plan.error().chain(), want) << call;
  }
  std::vector<std::string> broken =
      parse_openai_tool_call(Json::parse(R"({"function":{"name":"a","arguments":"{broken"}})"),
                             names)
          .error()
          .chain();
  // Guards the two lookups below and leaves open how many further causes follow the second one.
  ASSERT_GE(broken.size(), 2u);
  EXPECT_EQ(broken[0], "model called a with unusable arguments");
  EXPECT_EQ(broken[1], "invalid tool arguments JSON");
}

TEST(OpenAiAnswerTest, PlanFromCallOrText) {
  ToolNameMap names;
  names.add("memory.search");
  // The native call wins over the content, although that holds a JSON object with a name too. The
  // second call has no name, which would be an error if it were read, so the plan comes from the
  // first call alone.
  Result<PlanOutcome> call = parse_openai_plan_answer(Json::parse(R"({"choices":[{"message":{
      "content":"{\"name\":\"ignored\"}",
      "tool_calls":[{"id":"c","function":{"name":"memory_search","arguments":"{}"}},
                    {"function":{}}]}}]})"),
                                                      names);
  ASSERT_TRUE(call.has_value()) << call.error().report();
  EXPECT_EQ(call->plan->tool_name, "memory.search");
  EXPECT_EQ(call->plan->tool_call_id, "c");

  // Without a native call the plan is read from the text: the code fence is skipped, the name is
  // trimmed and mapped back, and null args become an empty object.
  Result<PlanOutcome> text = parse_openai_plan_answer(
      Json::parse(
          R"({"choices":[{"message":{"content":"```json\n{\"tool_call\":{\"name\":\" memory_search \",\"args\":null}}\n```"}}]})"),
      names);
  ASSERT_TRUE(text.has_value()) << text.error().report();
  EXPECT_EQ(text->plan, (ToolPlan{"memory.search", std::nullopt, std::nullopt, Json::object()}));

  // No call and no text is a success without a plan, unlike the text below, which is an error.
  Result<PlanOutcome> none =
      parse_openai_plan_answer(Json::parse(R"({"choices":[{"message":{"content":null}}]})"), names);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->plan, std::nullopt);

  // Both braces are there but in the wrong order, so a search from the first opening to the last
  // closing brace has to cope with an end that lies before its start.
  Result<PlanOutcome> prose =
      parse_openai_plan_answer(Json::parse(R"({"choices":[{"message":{"content":"}{"}}]})"), names);
  ASSERT_FALSE(prose.has_value());
  EXPECT_EQ(prose.error().message(), "tool plan JSON object not found");
}

// Folds events as the stream reader does and records what reached the sink.
struct StreamRun {
  OpenAiStreamState state;
  std::vector<PlannerDelta> deltas;

  void apply(const std::string& event) {
    Json parsed = Json::parse(event);
    // The event is folded in first because the deltas take what they lack from the gathered calls:
    // a piece without an id is reported with the id that an earlier piece brought.
    accumulate_openai_stream_chunk(parsed, state);
    emit_openai_stream_deltas(parsed, state.tool_calls,
                              [this](const PlannerDelta& d) { deltas.push_back(d); });
  }
};

TEST(OpenAiStreamTest, ChatChunksGatherCallsInIndexOrder) {
  StreamRun run;
  // The empty content is still passed on as an empty text delta, the first one in the expected
  // list.
  run.apply(R"({"choices":[{"delta":{"role":"assistant","content":""}}]})");
  // When both keys are present reasoning_content is used. The next event has reasoning alone, and
  // then that is taken.
  run.apply(R"({"choices":[{"delta":{"reasoning_content":"think","reasoning":"ignored"}}]})");
  run.apply(R"({"choices":[{"delta":{"reasoning":"more"}}]})");
  // Index 1 arrives before index 0. The deltas keep the order of arrival, 1, 0, 1, while the
  // rebuilt answer lists the calls by index.
  run.apply(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"second","arguments":"{\"y\""}}]}}]})");
  run.apply(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"first","arguments":"{}"}}]}}]})");
  // This piece is joined to its call by the index alone: {"y" and :2} make {"y":2}, and its delta
  // carries the id "b" from the first piece.
  run.apply(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":":2}"}}]}}]})");
  run.apply(R"({"choices":[{"delta":{"content":"Hi"}}]})");
  // The usage comes in an event with no choices, which must be read without expecting a delta.
  run.apply(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");

  // No event gave a finish_reason, so the rebuilt answer says "tool_calls" because calls were
  // gathered.
  Json answer = rebuild_openai_answer(run.state);
  EXPECT_EQ(answer, Json::parse(R"({"choices":[{"finish_reason":"tool_calls","message":{
      "role":"assistant","content":"Hi","reasoning_content":"thinkmore","tool_calls":[
        {"id":"a","type":"function","function":{"name":"first","arguments":"{}"}},
        {"id":"b","type":"function","function":{"name":"second","arguments":"{\"y\":2}"}}]}}],
      "usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"));
  std::vector<PlannerDelta> want = {TextDelta{""},
                                    ReasoningDelta{"think"},
                                    ReasoningDelta{"more"},
                                    ToolArgumentsDelta{"{\"y\"", "b", 1},
                                    ToolArgumentsDelta{"{}", "a", 0},
                                    ToolArgumentsDelta{":2}", "b", 1},
                                    TextDelta{"Hi"}};
  EXPECT_EQ(run.deltas, want);

  Result<PlannerStep> step = parse_openai_step(answer, ToolNameMap());
  ASSERT_TRUE(step.has_value()) << step.error().report();
  ASSERT_EQ(step->tool_calls.size(), 2u);
  EXPECT_EQ(step->tool_calls[0].tool_name, "first");
  EXPECT_EQ(step->tool_calls[1].args, Json({{"y", 2}}));
}

TEST(OpenAiStreamTest, ChunkDetails) {
  StreamRun run;
  // Without an index a delta starts a new call.
  run.apply(
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"name":"a","arguments":"{}"}}]}}]})");
  run.apply(R"({"choices":[{"delta":{"tool_calls":[{"id":"","function":{"name":"b"}}]}}]})");
  // A hostile index is ignored rather than padded to.
  run.apply(
      R"({"choices":[{"delta":{"tool_calls":[{"index":1000000000,"function":{"name":"x"}}]}}]})");
  // Content that is not a string adds no text and emits no delta, but the finish_reason in the
  // same event is still taken.
  run.apply(R"({"choices":[{"finish_reason":"stop","delta":{"content":5}}]})");
  ASSERT_EQ(run.state.tool_calls.size(), 2u);
  EXPECT_EQ(run.state.tool_calls[1]["function"]["name"], "b");
  // The reason the stream gave is kept even though two calls were gathered.
  EXPECT_EQ(rebuild_openai_answer(run.state)["choices"][0]["finish_reason"], "stop");
  // The own id is taken even when empty; else the gathered call's.
  EXPECT_EQ(run.deltas, (std::vector<PlannerDelta>{ToolArgumentsDelta{"{}", std::nullopt, 0}}));

  // A stream that brought nothing still rebuilds into a complete answer, with empty text and
  // "stop".
  OpenAiStreamState empty;
  EXPECT_EQ(
      rebuild_openai_answer(empty),
      Json::parse(
          R"({"choices":[{"finish_reason":"stop","message":{"role":"assistant","content":""}}]})"));
}

TEST(OpenAiStreamTest, ResponsesEvents) {
  {
    // Text deltas, then a completed response holding the same message: once.
    StreamRun run;
    // Event types are accepted with and without the "response." prefix, as this event and the next
    // one show.
    run.apply(R"({"type":"response.output_text.delta","delta":"Hel"})");
    run.apply(R"({"type":"output_text.delta","delta":"lo"})");
    run.apply(
        R"({"type":"response.completed","response":{"output":[{"type":"message","content":[{"type":"output_text","text":"Hello"}]}],
               "usage":{"input_tokens":9,"output_tokens":2,"total_tokens":11,"input_tokens_details":{"cached_tokens":1}}}})");
    Json answer = rebuild_openai_answer(run.state);
    EXPECT_EQ(answer["choices"][0]["message"]["content"], "Hello");
    EXPECT_EQ(run.deltas, (std::vector<PlannerDelta>{TextDelta{"Hel"}, TextDelta{"lo"}}));
    // The Responses usage reads like a chat-completion one.
    Result<PlannerStep> step = parse_openai_step(answer, ToolNameMap());
    EXPECT_EQ(step->usage, (records::TokenUsage{.input_tokens = 9,
                                                .output_tokens = 2,
                                                .total_tokens = 11,
                                                .cache_read_input_tokens = 1}));
  }
  {
    // Only the completed response: its message text.
    StreamRun run;
    // The parts of the first message are joined, "a" from text and "b" from delta, and the part
    // with neither adds nothing. The second message does not count.
    run.apply(
        R"({"type":"response.done","response":{"output":[{"type":"message","content":[{"text":"a"},{"delta":"b"},{"x":1}]},
               {"type":"message","content":[{"text":"second"}]}]}})");
    EXPECT_EQ(run.state.text, "ab");
  }
  {
    // A call added, its arguments streamed, then completed with the same id.
    StreamRun run;
    // The item has two ids. The gathered call is known by call_id, while the argument pieces may
    // refer to the item's own id.
    run.apply(
        R"({"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"search","arguments":""}})");
    run.apply(
        R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","index":0,"delta":"{\"q\":"})");
    // With no item id the piece goes to the call already gathered, and its delta carries that
    // call's "call_1" instead of "fc_1".
    run.apply(R"({"type":"response.function_call_arguments.delta","delta":"1}"})");
    // The streamed pieces add up to {"q":1} and the completed item says {"q":2}. The completed
    // arguments replace the streamed ones instead of being appended, and emit no delta.
    run.apply(
        R"({"type":"response.completed","response":{"output":[{"type":"function_call","id":"fc_1","call_id":"call_1","name":"search","arguments":"{\"q\":2}"}]}})");
    ASSERT_EQ(run.state.tool_calls.size(), 1u);
    EXPECT_EQ(
        run.state.tool_calls[0],
        Json::parse(
            R"({"id":"call_1","type":"function","function":{"name":"search","arguments":"{\"q\":2}"}})"));
    EXPECT_EQ(run.deltas, (std::vector<PlannerDelta>{ToolArgumentsDelta{"{\"q\":", "fc_1", 0},
                                                     ToolArgumentsDelta{"1}", "call_1", 0}}));
  }
  {
    // Argument pieces before any call make one under the default id.
    StreamRun run;
    run.apply(R"({"type":"function_call_arguments.delta","delta":"{}","item":{"id":""}})");
    // An added item without a name neither makes a second call nor clears the arguments gathered
    // so far.
    run.apply(R"({"type":"output_item.added","item":{"type":"function_call","name":""}})");
    ASSERT_EQ(run.state.tool_calls.size(), 1u);
    EXPECT_EQ(run.state.tool_calls[0]["id"], "call_openai_subscription");
    EXPECT_EQ(run.state.tool_calls[0]["function"]["arguments"], "{}");
    EXPECT_EQ(run.deltas,
              (std::vector<PlannerDelta>{ToolArgumentsDelta{"{}", "call_openai_subscription", 0}}));
  }
}

// Four items leave two calls. A call_id that is not a string gives the default id, and an item
// that is not a function call is ignored. The second item with id "x" updates the first: its name
// becomes "c", and the arguments stay "{}" because the later item has none.
TEST(OpenAiStreamTest, MergeResponsesFunctionCall) {
  std::vector<Json> calls;
  merge_responses_function_call(Json::parse(R"({"type":"function_call","name":"a","call_id":7})"),
                                calls);
  merge_responses_function_call(
      Json::parse(R"({"type":"function_call","name":"b","id":"x","arguments":"{}"})"), calls);
  merge_responses_function_call(Json::parse(R"({"type":"function_call","name":"c","id":"x"})"),
                                calls);
  merge_responses_function_call(Json::parse(R"({"type":"message","name":"d"})"), calls);
  EXPECT_EQ(
      calls,
      (std::vector<Json>{
          Json::parse(
              R"({"id":"call_openai_subscription","type":"function","function":{"name":"a","arguments":""}})"),
          Json::parse(
              R"({"id":"x","type":"function","function":{"name":"c","arguments":"{}"}})")}));
}

}  // namespace
}  // namespace korvend::planner
