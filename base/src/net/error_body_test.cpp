// Failed answers' bodies as error messages quote them: charset decoding by
// the Encoding Standard's labels, byte-order marks, truncation.
#include "base/src/net/error_body.hpp"

#include <gtest/gtest.h>

#include "base/src/net/charset.hpp"

namespace korvend::net {
namespace {

// Builds a 400 answer; an empty content_type leaves the header out altogether, which is how the
// table covers a body without a declared charset.
HttpResponse answer(std::string content_type, std::string body) {
  HttpResponse r;
  r.status = 400;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TEST(ReadBodyTextTest, CharsetTable) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string want;
  };
  // Inputs with embedded zero bytes are built with an explicit length, since a plain literal would
  // end at the first zero. Some literals are split because a hex escape takes in every hex digit
  // that follows, so a letter b right after FF would become part of the escape. In the five-byte
  // utf-16le case the lone lead D800 gives one mark, the letter a is read again as its own unit,
  // and the odd last byte gives the second mark.
  const Case cases[] = {
      {"", "plain", "plain"},
      {"application/json", "caf\xC3\xA9", "caf\xC3\xA9"},
      // ISO-8859-1 and ASCII labels mean windows-1252: 0x80 is the euro sign.
      {"text/plain; charset=ISO-8859-1", "\x80 caf\xE9", "\xE2\x82\xAC caf\xC3\xA9"},
      {"text/plain; charset=\"us-ascii\"", "\x93q\x94", "\xE2\x80\x9Cq\xE2\x80\x9D"},
      {"text/plain;charset= latin1 ", "\xFF", "\xC3\xBF"},
      {"text/plain; CHARSET=windows-1251", "\xCF\xF0", "\xD0\x9F\xD1\x80"},
      {"text/plain; charset=koi8-r", "\xC1", "\xD0\xB0"},
      {"text/plain; charset=iso-8859-16", "\xA4\xAA", "\xE2\x82\xAC\xC8\x98"},
      {"text/plain; charset=shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      {"text/plain; charset=gb2312", "\xC4\xE3", "\xE4\xBD\xA0"},
      {"text/plain; charset=euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
      {"text/plain; charset=big5", "\xA4\x40", "\xE4\xB8\x80"},
      {"text/plain; charset=utf-16", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=utf-16be", std::string("\0h\xD8\x3D\xDE\x00", 6), "h\xF0\x9F\x98\x80"},
      // Malformed input becomes U+FFFD.
      {"text/plain; charset=utf-8",
       "a\xFF"
       "b\xE2\x82",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"text/plain; charset=utf-16le",
       std::string("\x00\xD8"
                   "a\0"
                   "b",
                   5),
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {"text/plain; charset=iso-8859-3", "\xA5", "\xEF\xBF\xBD"},
      {"text/plain; charset=iso-2022-kr", "anything", "\xEF\xBF\xBD"},
      {"text/plain; charset=x-user-defined", "a\x80", "a\xEF\x9E\x80"},
      // Unknown labels and broken media types fall back to UTF-8.
      {"text/plain; charset=klingon", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"nonsense; charset=latin1", "caf\xC3\xA9", "caf\xC3\xA9"},
      // A byte-order mark wins over the label and is dropped.
      {"text/plain; charset=latin1",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9",
       "caf\xC3\xA9"},
      {"text/plain; charset=latin1", std::string("\xFF\xFEh\0", 4), "h"},
      {"text/plain", std::string("\xFE\xFF\0h", 4), "h"},
      {"", "\xEF\xBB\xBF", ""},
  };
  for (const Case& c : cases) {
    // The streamed text names the row, as all rows share this one assertion.
    EXPECT_EQ(read_body_text(answer(c.content_type, c.body)), c.want)
        << c.content_type << " / " << c.body;
  }
}

TEST(ReadBodyTextTest, UnreadableBody) {
  HttpResponse r = answer("text/plain", "partial");
  // The body is set as well, so this shows that the error wins over the bytes already received.
  r.body_error = Error("timed out");
  EXPECT_EQ(read_body_text(r), "<unreadable>");
}

TEST(EncodingForLabelTest, LabelsAreMatchedLoosely) {
  EXPECT_EQ(encoding_for_label(" ISO-8859-1\t"), "windows-1252");
  EXPECT_EQ(encoding_for_label("UTF8"), "UTF-8");
  EXPECT_EQ(encoding_for_label("ucs-2"), "UTF-16LE");
  EXPECT_EQ(encoding_for_label("x-sjis"), "Shift_JIS");
  // Kept apart from ISO-8859-8 as an encoding of its own, although both use the same ICU
  // converter.
  EXPECT_EQ(encoding_for_label("iso-8859-8-i"), "ISO-8859-8-I");
  // Not in the label table, so the lookup reports it as unknown; decode_text is what turns that
  // into UTF-8.
  EXPECT_EQ(encoding_for_label("utf-32"), std::nullopt);
  EXPECT_EQ(encoding_for_label(""), std::nullopt);
}

TEST(TruncateErrorBodyTest, CutsByCharactersAfterTrimming) {
  EXPECT_EQ(truncate_error_body("\n\n  {\"error\":\"x\"}  \n", 800), "{\"error\":\"x\"}");
  EXPECT_EQ(truncate_error_body(std::string(1000, 'a'), 800), std::string(800, 'a') + "...");
  // Exactly at the limit nothing is cut and no dots are added.
  EXPECT_EQ(truncate_error_body(std::string(800, 'a'), 800), std::string(800, 'a'));
  // Characters, not bytes: 801 two-byte letters keep 800 of them whole.
  std::string accents;
  for (int i = 0; i < 801; ++i) accents += "\xC3\xA9";
  // 800 letters of two bytes each make 1600 bytes; a cut by bytes would keep only 400 of them.
  EXPECT_EQ(truncate_error_body(accents, 800), accents.substr(0, 1600) + "...");
  // Unicode white space (an ideographic space) is trimmed too.
  EXPECT_EQ(truncate_error_body("\xE3\x80\x80x\xE3\x80\x80", 800), "x");
  // White space alone trims to nothing, and the empty result gets no dots.
  EXPECT_EQ(truncate_error_body("   ", 800), "");
}

}  // namespace
}  // namespace korvend::net
