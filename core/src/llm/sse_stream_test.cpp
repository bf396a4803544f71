// Framing of streamed answers: data lines, alone and driven chunk by chunk
// through SseStream.
#include "core/src/llm/sse_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvend::llm {
namespace {

using Json = nlohmann::json;

// Shows that white space around the line and its data is ignored, that the prefix is
// case-sensitive ("Data: {}" carries nothing), and that any JSON value, such as an array, can be
// an event.
TEST(SseDataLineTest, WhichLinesCarryEvents) {
  struct Case {
    std::string line;
    // nullopt means the line is accepted but carries no event, which differs from an error.
    std::optional<Json> want;
  };
  const Case cases[] = {
      {R"(data: {"a":1})", Json{{"a", 1}}},
      {R"(data:{"a":1})", Json{{"a", 1}}},
      {"  data:   [1, 2]  ", Json{1, 2}},
      {"data: [DONE]", std::nullopt},
      {"data:  [DONE] ", std::nullopt},
      {"data:", std::nullopt},
      {"data:   ", std::nullopt},
      {"event: message_start", std::nullopt},
      {"id: 7", std::nullopt},
      {": keep-alive", std::nullopt},
      {"", std::nullopt},
      {"Data: {}", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::optional<Json>> got = parse_sse_data_line(c.line);
    ASSERT_TRUE(got.has_value()) << c.line << ": " << got.error().report();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(SseDataLineTest, MalformedDataIsAnErrorWithTheReadersCause) {
  // An object cut short, a bare word, and a repeated key, which nlohmann's own parser would accept
  // but this reader refuses.
  for (std::string line : {R"(data: {"a":)", "data: nope", R"(data: {"a":1,"a":2})"}) {
    Result<std::optional<Json>> got = parse_sse_data_line(line);
    ASSERT_FALSE(got.has_value()) << line;
    EXPECT_EQ(got.error().message(), "invalid LLM stream JSON data");
    ASSERT_NE(got.error().cause(), nullptr) << line;
    EXPECT_NE(got.error().cause()->message(), "") << line;
  }
}

// Feeds the stream and records the events with the number of chunks fed
// when each arrived.
class SseStreamTest : public ::testing::Test {
 protected:
  // The handler captures the fixture, so events of every stream made within one test collect in
  // the same vectors.
  SseStream make() {
    return SseStream(kTextStreamReadError, [this](const Json& event) -> Status {
      events_.push_back(event);
      arrived_after_.push_back(fed_);
      return {};
    });
  }
  bool feed(SseStream& stream, std::string_view chunk) {
    // Counted before the chunk is fed, so an event completed by the first chunk is recorded with
    // 1.
    ++fed_;
    return stream.feed(chunk);
  }

  std::vector<Json> events_;
  std::vector<int> arrived_after_;
  int fed_ = 0;
};

// The first chunk ends inside a data line and yields nothing. The second completes n=1, passes
// [DONE] without ending the stream, and completes n=2. The third leaves its line open, so finish
// hands over n=3 while the count is still 3, which gives {2, 2, 3}.
TEST_F(SseStreamTest, EventsArriveAsTheirLinesComplete) {
  SseStream stream = make();
  EXPECT_TRUE(feed(stream, "event: x\r\ndata: {\"n\""));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(feed(stream, ":1}\r\n\r\ndata: [DONE]\n\ndata: {\"n\":2}\ndata: {\"n\":"));
  EXPECT_TRUE(feed(stream, "3}"));
  // The last line needs no newline.
  EXPECT_TRUE(stream.finish(std::nullopt).has_value());
  EXPECT_EQ(events_, (std::vector<Json>{{{"n", 1}}, {{"n", 2}}, {{"n", 3}}}));
  EXPECT_EQ(arrived_after_, (std::vector<int>{2, 2, 3}));
}

// Single-byte chunks split the two-byte and three-byte characters and every "\r\n", so this fails
// if text is decoded per chunk instead of per complete line.
TEST_F(SseStreamTest, ByteByByteGivesTheSameEvents) {
  const std::string body =
      "data: {\"t\":\"h\xC3\xA9\"}\r\n\r\n: ping\r\ndata: {\"t\":\"\xE2\x82\xAC\"}\r\n";
  SseStream stream = make();
  for (char c : body) ASSERT_TRUE(feed(stream, std::string_view(&c, 1)));
  ASSERT_TRUE(stream.finish(std::nullopt).has_value());
  EXPECT_EQ(events_, (std::vector<Json>{{{"t", "h\xC3\xA9"}}, {{"t", "\xE2\x82\xAC"}}}));
}

// The byte FF can never occur in UTF-8. It becomes U+FFFD, the bytes EF BF BD, and the event
// around it is kept.
TEST_F(SseStreamTest, InvalidUtf8InsideAnEventIsReplaced) {
  SseStream stream = make();
  EXPECT_TRUE(feed(stream, "data: {\"t\":\"a\xFF"));
  EXPECT_TRUE(feed(stream, "b\"}\n"));
  ASSERT_TRUE(stream.finish(std::nullopt).has_value());
  // The expected literal is split before "b" because a hex escape takes every hex digit that
  // follows, so "\xBDb" would be read as one escape.
  EXPECT_EQ(events_, (std::vector<Json>{{{"t",
                                          "a\xEF\xBF\xBD"
                                          "b"}}}));
}

// The second line fails, so the third, in the same chunk, is not handled, and the next feed is
// refused at once. Only n=1 arrives.
TEST_F(SseStreamTest, MalformedLineStopsTheRead) {
  SseStream stream = make();
  EXPECT_FALSE(feed(stream, "data: {\"n\":1}\ndata: {\"n\":\ndata: {\"n\":3}\n"));
  EXPECT_FALSE(feed(stream, "data: {\"n\":4}\n"));
  Status end = stream.finish(std::nullopt);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "invalid LLM stream JSON data");
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(SseStreamTest, MalformedLastLineFailsAtTheEnd) {
  SseStream stream = make();
  // Succeeds because the half line has no newline yet; it is parsed, and fails, only in finish.
  EXPECT_TRUE(feed(stream, "data: {\"n\":1}\ndata: {\"n\""));
  Status end = stream.finish(std::nullopt);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "invalid LLM stream JSON data");
}

TEST_F(SseStreamTest, BrokenBodyIsTheReadError) {
  SseStream stream = make();
  // The second line is complete JSON, so the body error alone keeps it from arriving, not a parse
  // failure.
  EXPECT_TRUE(feed(stream, "data: {\"n\":1}\ndata: {\"n\":2}"));
  Status end = stream.finish(Error("connection reset"));
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().report(),
            "failed to read LLM text stream chunk\n\nCaused by:\n"
            "    connection reset");
  // The unfinished last line of a broken body is not handled.
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(SseStreamTest, HandlerErrorStopsTheRead) {
  int calls = 0;
  SseStream stream(kTextStreamReadError, [&](const Json&) -> Status {
    ++calls;
    return fail("handler refused");
  });
  // Bare numbers are valid events. The refusal of the first keeps the second from the handler, and
  // finish returns the handler's own message without wrapping it in the read error.
  EXPECT_FALSE(stream.feed("data: 1\ndata: 2\n"));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stream.finish(std::nullopt).error().message(), "handler refused");
}

TEST_F(SseStreamTest, OverlongLineFailsInsteadOfGrowing) {
  SseStream stream = make();
  std::string megabyte(1024 * 1024, 'x');
  bool going = feed(stream, "data: \"");
  int chunks = 0;
  // The opening takes 7 bytes, so 64 chunks of 1 MiB already exceed the limit of 64 MiB. The bound
  // of 70 ends the loop even if no chunk is ever refused.
  while (going && chunks < 70) {
    going = feed(stream, megabyte);
    ++chunks;
  }
  EXPECT_FALSE(going);
  Status end = stream.finish(std::nullopt);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "failed to read LLM text stream chunk");
}

// At its end, a body that held no event is read as a whole answer when
// `whole` reads it, whatever its pieces, and only within
// kMaxWholeAnswerBytes; otherwise the call fails saying what came back. A
// stream whose first event follows lines of another kind is a stream.
TEST_F(SseStreamTest, ABodyWithoutEventsIsReadWholeOrSaysWhatCameBack) {
  // The format's answer is an object with "n"; it stands for two events.
  auto whole = [](const Json& answer) -> std::optional<std::vector<Json>> {
    if (!answer.contains("n")) return std::nullopt;
    return std::vector<Json>{answer, {{"end", true}}};
  };
  const std::string kNotAStream = "model answer is not an event stream (no content type): ";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Json> events;
    std::string error;  // empty for a success
  };
  // The provider's error case also has "n", so it shows that a reported error wins over a readable
  // answer. The overlong body is valid JSON with "n" too, and only its length rules it out; its
  // message quotes 200 characters, the 14 of the opening and 186 of the padding. In the last case
  // {"n":3} lacks the data prefix and yields nothing, since a body that held an event is not read
  // whole.
  const Case cases[] = {
      {"whole answer in pieces", {"{\"n\":", "\n  1}\n"}, {{{"n", 1}}, {{"end", true}}}, ""},
      {"provider's error", {R"({"n":1,"error":{"message":"no"}})"}, {}, kNotAStream + "no"},
      {"not the format's answer", {R"({"m":1})"}, {}, kNotAStream + R"({"m":1})"},
      {"longer than what is kept",
       {R"({"n":1,"pad":")", std::string(kMaxWholeAnswerBytes, 'x'), R"("})"},
       {},
       kNotAStream + R"({"n":1,"pad":")" + std::string(186, 'x') + "..."},
      {"events after other lines",
       {"event: x\n: ping\n", "data: {\"n\":2}\n", "{\"n\":3}\n"},
       {{{"n", 2}}},
       ""},
  };
  // Has no headers, hence "no content type" in the expected messages, and a success status, so
  // each failure comes from the body alone.
  net::HttpResponse response;
  response.status = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fixture serves all the cases, so the events of the case before must go first.
    events_.clear();
    SseStream stream = make();
    // Every chunk must be accepted, the overlong body's too: passing kMaxWholeAnswerBytes ends the
    // keeping, not the read.
    for (const std::string& chunk : c.chunks) ASSERT_TRUE(feed(stream, chunk));
    Status end = stream.finish_answer(response, whole);
    // Checked for failures as well: a body that is refused must not have handed over any event.
    EXPECT_EQ(events_, c.events);
    if (c.error.empty()) {
      EXPECT_TRUE(end.has_value()) << end.error().report();
    } else {
      ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().report(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvend::llm
