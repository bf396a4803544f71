// Streamed bodies cut into lines: UTF-8 across chunk boundaries and line
// ends.
#include "base/src/net/stream_lines.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace korvend::net {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Feeds the chunks through one pair of buffers and then flushes as at the end of a body, so a
// sequence left incomplete shows up in the result.
std::string decode_in_chunks(const std::vector<std::string>& chunks) {
  std::string pending, lines;
  for (const std::string& chunk : chunks) append_utf8_chunk(pending, lines, chunk);
  finish_pending_bytes(pending, lines);
  EXPECT_TRUE(pending.empty());
  return lines;
}

TEST(Utf8ChunkTest, CharacterSplitAcrossChunksIsDecodedWhenComplete) {
  // "é" (C3 A9) and "€" (E2 82 AC) cut after their first bytes.
  std::string pending, lines;
  append_utf8_chunk(pending, lines, "a\xC3");
  EXPECT_EQ(lines, "a");
  EXPECT_EQ(pending, "\xC3");
  append_utf8_chunk(pending, lines, "\xA9\xE2");
  EXPECT_EQ(lines, "a\xC3\xA9");
  EXPECT_EQ(pending, "\xE2");
  // E2 82 still lacks the third byte of "€", so the text does not grow and both bytes wait in
  // pending.
  append_utf8_chunk(pending, lines, "\x82");
  EXPECT_EQ(lines, "a\xC3\xA9");
  append_utf8_chunk(pending, lines, "\xAC!");
  EXPECT_EQ(lines, "a\xC3\xA9\xE2\x82\xAC!");
  EXPECT_TRUE(pending.empty());
}

TEST(Utf8ChunkTest, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
  };
  const std::string f(kFffd);
  // FF can start no sequence, so it is replaced at once instead of waiting for the next chunk.
  // After E0 the second byte must be A0 to BF, so E0 80 gives two replacements, one per byte; ED
  // A0 80 gives three likewise. F0 9F 98 lacks only its last byte and becomes a single one at the
  // flush. The first literal is split because "\x80b" would read the b as another hex digit.
  const Case cases[] = {
      {"lone continuation byte",
       {"a\x80"
        "b"},
       "a" + f + "b"},
      {"invalid byte at a chunk end is not held", {"a\xFF", "b"}, "a" + f + "b"},
      {"truncated sequence followed by ASCII", {"\xE2\x82", "x"}, f + "x"},
      {"overlong form, one per maximal subpart", {"\xE0\x80"}, f + f},
      {"surrogate", {"\xED\xA0\x80"}, f + f + f},
      {"incomplete sequence at the very end", {"ok\xF0\x9F", "\x98"}, "ok" + f},
      {"four-byte character byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_in_chunks(c.chunks), c.want) << c.name;
}

TEST(StreamLineTest, LinesEndAtNewlineWithoutCarriageReturns) {
  std::string buffer = "one\r\ntwo\n\r\r\nthree";
  EXPECT_EQ(take_stream_line(buffer), "one");
  EXPECT_EQ(take_stream_line(buffer), "two");
  EXPECT_EQ(take_stream_line(buffer), "");
  // The empty line before was a real line; nullopt means no newline is left, and the unfinished
  // text stays in the buffer.
  EXPECT_EQ(take_stream_line(buffer), std::nullopt);
  EXPECT_EQ(buffer, "three");
}

}  // namespace
}  // namespace korvend::net
