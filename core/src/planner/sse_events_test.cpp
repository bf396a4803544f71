/*
 * Exercises the line parser alone and then the reader through feed and finish. The reader tests
 * push events into a local list or counter, which shows when each event is delivered and which
 * error finish reports.
 */
#include "core/src/planner/sse_events.hpp"

#include <gtest/gtest.h>

namespace korvend::planner {
namespace {

using nlohmann::json;

TEST(SseEventsTest, DataLines) {
  EXPECT_EQ(parse_sse_data_line("data: {\"a\":1}").value(), json({{"a", 1}}));
  EXPECT_EQ(parse_sse_data_line(" data:{\"a\":1} ").value(), json({{"a", 1}}));
  for (const char* none :
       {"data: [DONE]", "data:", "data:   ", "event: message", ": comment", "", "id: 7"}) {
    EXPECT_EQ(parse_sse_data_line(none).value(), std::nullopt) << none;
  }
  Result<std::optional<json>> cut = parse_sse_data_line("data: {\"a\":");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "invalid LLM stream JSON data");
  EXPECT_NE(cut.error().cause(), nullptr);
}

TEST(SseEventsTest, ChunksBecomeEventsAsTheirLinesComplete) {
  std::vector<json> events;
  SseEventReader reader("failed to read X", [&](const json& e) -> Status {
    events.push_back(e);
    return {};
  });
  // "é" split between two chunks, CRLF line ends, and a last line without
  // a line feed.
  std::string body = "data: {\"t\":\"caf\xC3\xA9\"}\r\n\r\ndata: [DONE]\ndata: {\"n\":2}";
  // The cut falls inside the two-byte character: the first chunk ends in C3, which the reader must
  // hold back until A9 arrives.
  size_t split = body.find('\xA9');
  EXPECT_TRUE(reader.feed(body.substr(0, split)));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(reader.feed(body.substr(split)));
  // The blank line and [DONE] add no event and do not end the stream. The last data line has no
  // line feed, so it waits for finish.
  EXPECT_EQ(events, std::vector<json>{json({{"t", "café"}})});
  EXPECT_TRUE(reader.finish(std::nullopt).has_value());
  EXPECT_EQ(events, (std::vector<json>{json({{"t", "café"}}), json({{"n", 2}})}));

  // Invalid bytes become U+FFFD, an incomplete sequence at the end too.
  events.clear();
  SseEventReader lossy("failed to read X", [&](const json& e) -> Status {
    events.push_back(e);
    return {};
  });
  // The chunk ends with two bytes of a three-byte sequence, which are held. The quote in the next
  // chunk cannot continue them, so they decode to a single U+FFFD.
  EXPECT_TRUE(lossy.feed("data: {\"t\":\"a\xFF\"}\ndata: {\"u\":\"\xE6\x97"));
  EXPECT_TRUE(lossy.feed("\"}"));
  EXPECT_TRUE(lossy.finish(std::nullopt).has_value());
  EXPECT_EQ(events, (std::vector<json>{json({{"t", "a\uFFFD"}}), json({{"u", "\uFFFD"}})}));
}

TEST(SseEventsTest, ErrorsStopTheRead) {
  int handled = 0;
  SseEventReader reader("failed to read X", [&](const json&) -> Status {
    ++handled;
    return {};
  });
  // One chunk holds three lines; the malformed second one stops the loop, so the third never
  // reaches the handler and the count stays at 1.
  EXPECT_FALSE(reader.feed("data: {\"a\":1}\ndata: {oops}\ndata: {\"b\":2}\n"));
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(reader.feed("data: {\"c\":3}\n"));
  // A body error is passed too, but the earlier parse error takes precedence.
  Status finished = reader.finish(Error("reader stopped"));
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().message(), "invalid LLM stream JSON data");

  SseEventReader broken("failed to read X", [](const json&) -> Status { return {}; });
  EXPECT_TRUE(broken.feed("data: {\"a\":1}\n"));
  Status cut = broken.finish(Error("connection reset"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "failed to read X");
  EXPECT_EQ(cut.error().cause()->message(), "connection reset");

  SseEventReader refusing("failed to read X", [](const json&) -> Status { return fail("no"); });
  // An empty object is still an event, so the handler runs, and its error comes back from finish
  // without being wrapped.
  EXPECT_FALSE(refusing.feed("data: {}\n"));
  EXPECT_EQ(refusing.finish(std::nullopt).error().message(), "no");
}

}  // namespace
}  // namespace korvend::planner
