#include "mcp/src/event_stream.hpp"

#include <gtest/gtest.h>

#include "base/src/net/http_client.hpp"

namespace korvend::mcp {
namespace {

using Json = nlohmann::json;

struct Fed {
  std::optional<Json> final_message;
  std::vector<Json> notifications;
};

Fed feed_all(const std::vector<std::string>& chunks,
             std::optional<Json> progress_token = std::nullopt) {
  Fed fed;
  McpEventStream stream([&](const Json& message) { fed.notifications.push_back(message); },
                        std::move(progress_token));
  for (const std::string& chunk : chunks) EXPECT_TRUE(stream.feed(chunk));
  fed.final_message = stream.final_message();
  return fed;
}

TEST(McpEventStreamTest, TheLastFinalMessageWinsAndNotificationsGoToTheSink) {
  Fed fed = feed_all({
      "id: p\ndata: \n\n",
      "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
      "\"params\":{\"data\":1}}\r\n\r\n",
      "data: {\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{\"n\":1}}\n",
      // Not JSON, a JSON value that is no object, comments and other fields
      // are ignored; data lines are never joined.
      "data: {\"broken\":\ndata: [1]\n: comment\nretry: 10\n",
      "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"message\":\"late\"}}\n",
      "data: {\"jsonrpc\":\"2.0\",\"params\":{}}\n",
      // Text without a closing line end is never looked at.
      "data: {\"jsonrpc\":\"2.0\",\"id\":\"z\",\"result\":{}}",
  });
  ASSERT_TRUE(fed.final_message);
  EXPECT_EQ(*fed.final_message,
            Json::parse(R"({"jsonrpc":"2.0","id":7,"error":{"message":"late"}})"));
  ASSERT_EQ(fed.notifications.size(), 1u);
  EXPECT_EQ(fed.notifications[0]["method"], "notifications/message");
}

// Progress notifications reach the sink only with the request's own token;
// a request that sent none gets none. Other notifications always do.
TEST(McpEventStreamTest, ProgressNeedsTheRequestsToken) {
  const std::vector<std::string> chunks = {
      R"(data: {"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})"
      "\n",
      R"(data: {"jsonrpc":"2.0","method":"notifications/progress",)"
      R"("params":{"progress":2,"progressToken":"other"}})"
      "\n",
      R"(data: {"jsonrpc":"2.0","method":"notifications/progress",)"
      R"("params":{"progress":3,"progressToken":"mine"}})"
      "\n",
      R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"data":"x"}})"
      "\n",
      R"(data: {"jsonrpc":"2.0","id":"a","result":{}})"
      "\n",
  };
  Fed mine = feed_all(chunks, "mine");
  ASSERT_EQ(mine.notifications.size(), 2u);
  EXPECT_EQ(mine.notifications[0]["params"]["progress"], 3);
  EXPECT_EQ(mine.notifications[1]["method"], "notifications/message");
  Fed none = feed_all(chunks);
  ASSERT_EQ(none.notifications.size(), 1u);
  EXPECT_EQ(none.notifications[0]["method"], "notifications/message");
}

TEST(McpEventStreamTest, ACharacterSplitBetweenChunksArrivesWhole) {
  Fed fed = feed_all({"data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"caf\xC3", "\xA9\"}\n"});
  ASSERT_TRUE(fed.final_message);
  EXPECT_EQ((*fed.final_message)["result"], "caf\xC3\xA9");
}

TEST(McpEventStreamTest, ALineThatNeverEndsStopsTheRead) {
  McpEventStream stream(nullptr);
  std::string megabyte(1024 * 1024, 'x');
  ASSERT_TRUE(stream.feed("data: \""));
  size_t fed = 0;
  while (fed <= net::kMaxBufferedBodyBytes && stream.feed(megabyte)) fed += megabyte.size();
  EXPECT_TRUE(stream.line_too_long());
  EXPECT_LE(fed, net::kMaxBufferedBodyBytes);
  EXPECT_FALSE(stream.feed("\n"));
}

// Everything but the request's own answer counts against one bound of
// bytes: notifications, answers for other ids, comments and lines that are
// not JSON. Past it the read stops; the answer itself never counts.
TEST(McpEventStreamTest, WhatIsNotTheAnswerIsBounded) {
  const std::string notification =
      R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{}})"
      "\n";
  const std::string answer =
      R"(data: {"jsonrpc":"2.0","id":"a","result":{"text":")" + std::string(500, 'x') + "\"}}\n";
  for (const std::string& filler : {notification, std::string(": a comment of some length\n"),
                                    std::string(R"(data: {"jsonrpc":"2.0","id":"b","result":{}})"
                                                "\n"),
                                    std::string("data: not json at all\n")}) {
    SCOPED_TRACE(filler);
    int sunk = 0;
    McpEventStream stream([&](const Json&) { ++sunk; }, std::nullopt, Json("a"),
                          net::kMaxBufferedBodyBytes, 10 * filler.size());
    EXPECT_TRUE(stream.feed(answer));
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(stream.feed(filler)) << i;
    EXPECT_FALSE(stream.others_too_large());
    EXPECT_FALSE(stream.feed(filler));
    EXPECT_TRUE(stream.others_too_large());
    EXPECT_FALSE(stream.feed(notification));
    EXPECT_LE(sunk, 10);
    EXPECT_TRUE(stream.final_message());
  }
}

// A line of more values than its bound is not parsed; the read stops.
TEST(McpEventStreamTest, ALineOfTooManyValuesStopsTheRead) {
  McpEventStream stream(nullptr, std::nullopt, std::nullopt, net::kMaxBufferedBodyBytes,
                        kMaxOtherMessageBytes, 7);
  EXPECT_TRUE(stream.feed(R"(data: {"jsonrpc":"2.0","id":1,"result":{"a":[1,2]}})"
                          "\n"));
  EXPECT_FALSE(stream.too_many_values());
  EXPECT_FALSE(stream.feed(R"(data: {"jsonrpc":"2.0","id":1,"result":{"a":[1,2,3]}})"
                           "\n"));
  EXPECT_TRUE(stream.too_many_values());
  EXPECT_EQ((*stream.final_message())["result"], Json::parse(R"({"a":[1,2]})"));
}

}  // namespace
}  // namespace korvend::mcp
