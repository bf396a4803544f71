// Streamed text answers folded into a TextStreamState: Responses events,
// chat-completion chunks, Anthropic-style messages events and their usage.
#include "core/src/llm/text_stream.hpp"

#include <gtest/gtest.h>

namespace korvend::llm {
namespace {

using Json = nlohmann::json;
using Kind = StreamDelta::Kind;
using records::TokenUsage;

// Runs a whole OpenAI-style stream through one fresh state, in list order. The Anthropic test
// below loops by itself because it needs the other handler.
TextStreamState fold(const std::vector<Json>& events) {
  TextStreamState state = new_stream_state();
  for (const Json& event : events) handle_text_stream_event(state, event);
  return state;
}

Json completed(const Json& output) {
  return {{"type", "response.completed"}, {"response", {{"output", output}}}};
}

// Builds a chunk with a single choice. Json::array is spelled out because nlohmann turns a braced
// list of string-keyed pairs into an object, and the handler skips "choices" that are not an
// array.
Json chat_delta(Json delta) {
  return {{"choices", Json::array({{{"index", 0}, {"delta", std::move(delta)}}})}};
}

TEST(TextStreamTest, ResponsesDeltas) {
  // The empty delta, the number 5 and the unknown type must leave no trace. The closing event does
  // carry output, but "Hello" has already arrived by then, so "not used" stays out.
  TextStreamState s = fold({
      {{"type", "response.created"}, {"response", {{"output", Json::array()}}}},
      {{"type", "response.output_text.delta"}, {"delta", "Hel"}},
      {{"type", "output_text.delta"}, {"delta", "lo"}},
      {{"type", "response.output_text.delta"}, {"delta", ""}},
      {{"type", "response.output_text.delta"}, {"delta", 5}},
      {{"type", "response.reasoning_summary_text.delta"}, {"delta", "r1"}},
      {{"type", "response.reasoning_text.delta"}, {"delta", "r2"}},
      {{"type", "reasoning.delta"}, {"delta", "r3"}},
      {{"type", "response.unknown"}, {"delta", "ignored"}},
      completed(Json::array({{{"content", Json::array({{{"text", "not used"}}})}}})),
  });
  EXPECT_EQ(s.text, "Hello");
  EXPECT_EQ(s.reasoning, "r1r2r3");
  EXPECT_EQ(s.deltas, (std::vector<StreamDelta>{{"Hel", Kind::kText},
                                                {"lo", Kind::kText},
                                                {"r1", Kind::kReasoning},
                                                {"r2", Kind::kReasoning},
                                                {"r3", Kind::kReasoning}}));
  // Neither the created nor the completed event holds a usage object, so the usage stays unset and
  // does not become a zero count.
  EXPECT_EQ(s.usage, std::nullopt);
}

TEST(TextStreamTest, CompletedOutputWhenNoTextArrived) {
  // Covers each way an item can contribute or be skipped. The reasoning item has no content and
  // one message has a string for it, so both are passed over. The refusal part has no text, while
  // the part with "delta" in place of "text" does count: "Hi " + "there" + "!" gives "Hi there!".
  Json output = Json::array({
      {{"type", "reasoning"}, {"summary", Json::array()}},
      {{"type", "message"},
       {"content", Json::array({{{"type", "output_text"}, {"text", "Hi "}},
                                {{"type", "refusal"}},
                                {{"type", "output_text"}, {"delta", "there"}}})}},
      {{"type", "message"}, {"content", "not an array"}},
      {{"type", "message"}, {"content", Json::array({{{"text", "!"}}})}},
  });
  TextStreamState s = fold({completed(output)});
  EXPECT_EQ(s.text, "Hi there!");
  // Text taken from the finished answer is not recorded as a delta, so the list stays empty
  // although the text does not.
  EXPECT_TRUE(s.deltas.empty());

  // "response.done" too; reasoning alone does not count as text.
  s = fold(
      {{{"type", "reasoning.delta"}, {"delta", "think"}},
       {{"type", "response.done"},
        {"response", {{"output", Json::array({{{"content", Json::array({{{"text", "x"}}})}}})}}}}});
  EXPECT_EQ(s.text, "x");
  EXPECT_EQ(s.reasoning, "think");

  // A null output and an event with no "response" at all both have to end in empty text without an
  // error.
  s = fold({completed(nullptr), {{"type", "response.completed"}}});
  EXPECT_EQ(s.text, "");
}

TEST(TextStreamTest, ChatChunks) {
  // Mixes usable chunks with misshapen ones. Null and array contents are not strings and add
  // nothing. In the event with three choices the string delta is skipped, yet the choice after it
  // is still read, so "B" and "C" both follow "A".
  TextStreamState s = fold({
      chat_delta({{"role", "assistant"}, {"content", ""}}),
      chat_delta({{"reasoning_content", "rc"}, {"reasoning", "ignored"}}),
      chat_delta({{"reasoning", "r"}}),
      // A present but null reasoning_content hides "reasoning".
      chat_delta({{"reasoning_content", nullptr}, {"reasoning", "hidden"}}),
      chat_delta({{"content", "A"}}),
      chat_delta({{"content", nullptr}}),
      chat_delta({{"content", Json::array({"x"})}}),
      {{"choices", Json::array({{{"delta", {{"content", "B"}}}},
                                {{"delta", "no"}},
                                {{"delta", {{"content", "C"}}}}})}},
      {{"choices", "not an array"}},
      chat_delta(Json::object()),
  });
  EXPECT_EQ(s.text, "ABC");
  // "rc" and "r" from two chunks; "ignored" loses to reasoning_content in its own chunk, and
  // "hidden" is masked by the null.
  EXPECT_EQ(s.reasoning, "rcr");
  EXPECT_EQ(s.deltas, (std::vector<StreamDelta>{{"rc", Kind::kReasoning},
                                                {"r", Kind::kReasoning},
                                                {"A", Kind::kText},
                                                {"B", Kind::kText},
                                                {"C", Kind::kText}}));
}

TEST(TextStreamTest, ChunkWithReasoningAndContentRecordsReasoningFirst) {
  // The content is listed first here, but the order comes from the handler, which reads reasoning
  // before content whatever the order of the keys.
  TextStreamState s = fold({chat_delta({{"content", "t"}, {"reasoning_content", "r"}})});
  EXPECT_EQ(s.deltas, (std::vector<StreamDelta>{{"r", Kind::kReasoning}, {"t", Kind::kText}}));
}

TEST(TextStreamTest, UsageOfChunksAndResponses) {
  // The usage comes in a last chunk whose choices are empty, so it has to be read independently of
  // any delta.
  TextStreamState chat = fold({
      chat_delta({{"content", "x"}}),
      {{"choices", Json::array()},
       {"usage",
        {{"prompt_tokens", 12},
         {"completion_tokens", 5},
         {"total_tokens", 17},
         {"prompt_tokens_details", {{"cached_tokens", 4}}}}}},
  });
  // prompt_tokens and completion_tokens land in the input and output counts, and the nested
  // cached_tokens in the cache-read count.
  EXPECT_EQ(chat.usage, (TokenUsage{.input_tokens = 12,
                                    .output_tokens = 5,
                                    .total_tokens = 17,
                                    .cache_read_input_tokens = 4}));

  // The null usage of the first event must neither fail nor count as zeros; the numbers come from
  // the completed event alone.
  TextStreamState responses = fold({
      {{"type", "response.created"}, {"response", {{"usage", nullptr}}}},
      {{"type", "response.completed"},
       {"response",
        {{"output", Json::array()},
         {"usage",
          {{"input_tokens", 9},
           {"output_tokens", 3},
           {"total_tokens", 12},
           {"input_tokens_details", {{"cached_tokens", 2}}}}}}}},
  });
  EXPECT_EQ(responses.usage, (TokenUsage{.input_tokens = 9,
                                         .output_tokens = 3,
                                         .total_tokens = 12,
                                         .cache_read_input_tokens = 2}));

  // A count given as the string "12" is not taken as a number, and events that are a number, a
  // string or an array are passed over.
  TextStreamState odd =
      fold({{{"usage", {{"prompt_tokens", "12"}}}}, Json(42), Json("text"), Json::array({1})});
  EXPECT_EQ(odd.usage, std::nullopt);
  EXPECT_EQ(odd.text, "");
}

Json block_delta(Json delta) {
  return {{"type", "content_block_delta"}, {"index", 0}, {"delta", std::move(delta)}};
}

// The input count of message_start and the output count of message_delta
// meet in one usage; only text and thinking deltas count.
TEST(TextStreamTest, AnthropicEvents) {
  // Among the thinking deltas, the second has no "thinking" and falls back to its "text", while
  // the third has an empty one that keeps "hidden" out. Signature and JSON deltas, a delta without
  // a type and one that is not an object add nothing. The delta of message_delta has no type
  // either, but the usage beside it is still merged.
  TextStreamState s = new_stream_state();
  const Json events[] = {
      {{"type", "message_start"},
       {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 12}}}}}},
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}},
      block_delta({{"type", "thinking_delta"}, {"thinking", "é"}}),
      block_delta({{"type", "thinking_delta"}, {"text", "t"}}),
      block_delta({{"type", "thinking_delta"}, {"thinking", ""}, {"text", "hidden"}}),
      block_delta({{"type", "signature_delta"}, {"signature", "sig"}}),
      block_delta({{"type", "text_delta"}, {"text", "Hel"}}),
      block_delta({{"type", "text_delta"}, {"text", 5}}),
      block_delta({{"type", "input_json_delta"}, {"partial_json", "{}"}}),
      block_delta({{"text", "untyped"}}),
      {{"type", "content_block_delta"}, {"delta", "not an object"}},
      block_delta({{"type", "text_delta"}, {"text", "lo"}}),
      {{"type", "message_delta"},
       {"delta", {{"stop_reason", "end_turn"}}},
       {"usage", {{"output_tokens", 7}}}},
      {{"type", "message_stop"}},
  };
  for (const Json& event : events) handle_anthropic_text_stream_event(s, event);
  EXPECT_EQ(s.text, "Hello");
  EXPECT_EQ(s.reasoning, "ét");
  EXPECT_EQ(s.deltas, (std::vector<StreamDelta>{{"é", Kind::kReasoning},
                                                {"t", Kind::kReasoning},
                                                {"Hel", Kind::kText},
                                                {"lo", Kind::kText}}));
  // No event states a total: 12 from message_start and 7 from message_delta add up to the 19
  // expected here.
  EXPECT_EQ(s.usage, (TokenUsage{.input_tokens = 12, .output_tokens = 7, .total_tokens = 19}));

  // OpenAI-style shapes mean nothing to this fold.
  TextStreamState other = new_stream_state();
  // The chat chunk has no top-level "delta", and in the Responses event below it is a string and
  // not an object, so both return before any text is read.
  handle_anthropic_text_stream_event(other, chat_delta({{"content", "x"}}));
  handle_anthropic_text_stream_event(other,
                                     {{"type", "response.output_text.delta"}, {"delta", "y"}});
  EXPECT_TRUE(other.deltas.empty());
  EXPECT_EQ(other.text, "");
}

}  // namespace
}  // namespace korvend::llm
