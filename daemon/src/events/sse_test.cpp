/*
 * Pins the exact bytes of event, data and keep-alive frames, and the status and headers of a
 * stream's response.
 */
#include "daemon/src/events/sse.hpp"

#include <gtest/gtest.h>

namespace korvend::daemon {
namespace {

TEST(SseTest, OnlyAnIntegerSeqThatFitsGivesAnIdLine) {
  // 9223372036854775807 is the largest signed 64-bit value and still gets an id line; one more
  // gets none, though the data line shows it unchanged. The float 7.0 and the string "7" are not
  // integers, and an array has no seq to find.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"type", "text_delta"}}, "data: {\"type\":\"text_delta\"}\n\n"},
      {{{"seq", 7}, {"type", "text"}}, "data: {\"seq\":7,\"type\":\"text\"}\nid: 7\n\n"},
      {{{"seq", -3}}, "data: {\"seq\":-3}\nid: -3\n\n"},
      {{{"seq", 7.0}}, "data: {\"seq\":7.0}\n\n"},
      {{{"seq", "7"}}, "data: {\"seq\":\"7\"}\n\n"},
      {{{"seq", nullptr}}, "data: {\"seq\":null}\n\n"},
      {{{"seq", std::uint64_t{9223372036854775808u}}}, "data: {\"seq\":9223372036854775808}\n\n"},
      {{{"seq", std::uint64_t{9223372036854775807u}}},
       "data: {\"seq\":9223372036854775807}\nid: 9223372036854775807\n\n"},
      {nlohmann::json::array({1, 2}), "data: [1,2]\n\n"},
      {{{"content", "two\nlines"}}, "data: {\"content\":\"two\\nlines\"}\n\n"},
  };
  for (const auto& [event, frame] : cases) EXPECT_EQ(sse_frame_from_event(event), frame);
  EXPECT_EQ(sse_data_frame({{"seq", 7}}), "data: {\"seq\":7}\n\n");
  EXPECT_EQ(keepalive_frame(), ": keepalive\n\n");
}

TEST(SseTest, ResponseCarriesTheEventStreamHeaders) {
  // A null body is enough, as only the status and the headers are looked at.
  http::Response r = sse_response(nullptr);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(http::find_header(r.headers, "content-type"), "text/event-stream");
  EXPECT_EQ(http::find_header(r.headers, "cache-control"), "no-cache");
}

}  // namespace
}  // namespace korvend::daemon
