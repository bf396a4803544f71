/*
 * Pins down how query strings are decoded and which parameter values are accepted or refused. The
 * first tests call the pair splitter and the signed parser directly; the later ones go through
 * whole requests, so they also cover the status and the exact plain-text body of a refusal. Those
 * message texts are compared in full, so rewording one in the parsers breaks these tests.
 */
#include "daemon/src/http/query.hpp"

#include <gtest/gtest.h>

namespace korvend::http {
namespace {

Request get(std::string target) {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  return r;
}

TEST(QueryTest, PairsAreFormDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // One input covers the splitting rules: "&&" adds no pair, "c" without '=' gets an empty value,
  // "%21" becomes '!', and both the non-hex "%zz" and the cut-off "%4" stay as written.
  EXPECT_EQ(query_pairs("a=1&&b=x+y%21&c&d=%zz&e=%4"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"c", ""}, {"d", "%zz"}, {"e", "%4"}}));
  // The byte FF cannot occur in UTF-8, so it comes back as the replacement character U+FFFD, three
  // bytes long.
  EXPECT_EQ(query_pairs("k=%FF"), (Pairs{{"k", "\xEF\xBF\xBD"}}));
  // Only the first unescaped '=' separates key from value: the escaped one belongs to the key, the
  // later one to the value.
  EXPECT_EQ(query_pairs("a%3Db=c=d"), (Pairs{{"a=b", "c=d"}}));
  EXPECT_TRUE(query_pairs("").empty());
}

TEST(QueryTest, SignedIntegersAndTheirRefusals) {
  // The two 64-bit limits stand next to their neighbours one step outside, which checks the
  // overflow test on its exact boundary. A lone sign and a leading space are invalid digits, not
  // empty input.
  const std::pair<std::string, std::expected<std::int64_t, std::string>> cases[] = {
      {"5", 5},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::unexpected("number too large to fit in target type")},
      {"-9223372036854775809", std::unexpected("number too small to fit in target type")},
      {"", std::unexpected("cannot parse integer from empty string")},
      {"-", std::unexpected("invalid digit found in string")},
      {"abc", std::unexpected("invalid digit found in string")},
      {" 5", std::unexpected("invalid digit found in string")},
      {"5.0", std::unexpected("invalid digit found in string")},
  };
  // A refusal compares by its message.
  auto as_text = [](const Result<std::int64_t>& r) -> std::expected<std::int64_t, std::string> {
    if (r) return *r;
    return std::unexpected(r.error().message());
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(as_text(parse_i64(text)), expected) << text;
  }
}

TEST(QueryTest, AnIntegerParameterIsOptionalSingleAndWellFormed) {
  // Hides the file's helper of the same name: this one also runs the query and returns its outcome
  // instead of the request.
  auto get = [](const std::string& target) {
    Request request;
    request.method = "GET";
    request.target = target;
    return query_i64(request, "after_seq");
  };
  EXPECT_EQ(*get("/s"), std::nullopt);
  EXPECT_EQ(*get("/s?other=x"), std::nullopt);
  EXPECT_EQ(*get("/s?after_seq=5&other=x"), std::optional<std::int64_t>(5));
  EXPECT_EQ(*get("/s?after_seq=-1"), std::optional<std::int64_t>(-1));
  const std::pair<std::string, std::string> refused[] = {
      {"/s?after_seq=abc", "Failed to deserialize query string: invalid digit found in string"},
      {"/s?after_seq=",
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"/s?after_seq=1&after_seq=2",
       "Failed to deserialize query string: duplicate field `after_seq`"},
  };
  for (const auto& [target, body] : refused) {
    auto r = get(target);
    // Has to stop the test here, because error() may only be read when the result holds a refusal.
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body, body);
    EXPECT_EQ(find_header(r.error().headers, "content-type"), "text/plain; charset=utf-8");
  }
}

TEST(QueryTest, UnsignedValues) {
  // Absence gives nullopt, also for "/p?" with its empty query and for "limit_", which only
  // resembles the key. "%2B5" decodes to "+5", whose sign parse_u64 drops.
  const struct {
    std::string target;
    std::optional<std::uint64_t> value;
  } good[] = {
      {"/p", std::nullopt},
      {"/p?", std::nullopt},
      {"/p?other=x&limit_=1", std::nullopt},
      {"/p?limit=0", 0},
      {"/p?limit=007", 7},
      {"/p?limit=%2B5", 5},
      {"/p?x=1&limit=18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : good) {
    Extracted<std::optional<std::uint64_t>> v = query_u64(get(c.target), "limit");
    ASSERT_TRUE(v) << c.target << ": " << v.error().body;
    EXPECT_EQ(*v, c.value) << c.target;
  }
  // "limit" and "limit=" both reach the parser as an empty value and fail alike. The number ending
  // in 616 is one above the largest unsigned value, accepted in the table above.
  const struct {
    std::string target;
    std::string body;
  } bad[] = {
      {"/p?limit=",
       "Failed to deserialize query string: cannot parse integer from empty "
       "string"},
      {"/p?limit",
       "Failed to deserialize query string: cannot parse integer from empty "
       "string"},
      {"/p?limit=-1", "Failed to deserialize query string: invalid digit found in string"},
      {"/p?limit=1.5", "Failed to deserialize query string: invalid digit found in string"},
      // "+" is a space in a query.
      {"/p?limit=+5", "Failed to deserialize query string: invalid digit found in string"},
      {"/p?limit=%2B",
       "Failed to deserialize query string: cannot parse integer from "
       "empty string"},
      {"/p?limit=18446744073709551616",
       "Failed to deserialize query string: number too large to fit in target type"},
      {"/p?limit=1&limit=1", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& c : bad) {
    Extracted<std::optional<std::uint64_t>> v = query_u64(get(c.target), "limit");
    ASSERT_FALSE(v) << c.target;
    EXPECT_EQ(v.error().status, 400) << c.target;
    EXPECT_EQ(v.error().body, c.body) << c.target;
  }
}

TEST(QueryTest, TextValuesAreDecodedAndGivenOnce) {
  // A key that is present without text gives an empty string, which a route can tell apart from
  // nullopt for a missing key.
  const struct {
    std::string target;
    std::optional<std::string> value;
  } good[] = {
      {"/b", std::nullopt},
      {"/b?other=x", std::nullopt},
      {"/b?status=open&other=x", "open"},
      {"/b?status=", ""},
      {"/b?status", ""},
      {"/b?status=a+b%21", "a b!"},
  };
  for (const auto& c : good) {
    Extracted<std::optional<std::string>> v = query_text(get(c.target), "status");
    ASSERT_TRUE(v) << c.target << ": " << v.error().body;
    EXPECT_EQ(*v, c.value) << c.target;
  }
  // The same value twice is still refused; the check looks at the key alone.
  Extracted<std::optional<std::string>> twice = query_text(get("/b?status=a&status=a"), "status");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().status, 400);
  EXPECT_EQ(twice.error().body, "Failed to deserialize query string: duplicate field `status`");
}

}  // namespace
}  // namespace korvend::http
