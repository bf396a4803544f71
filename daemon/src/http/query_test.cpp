#include "daemon/src/http/query.hpp"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(query_pairs(""), Pairs{});
  EXPECT_EQ(query_pairs("a=1&&b&c=x+y%2Bz&%6Cimit=%zz&d=%"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x y+z"}, {"limit", "%zz"}, {"d", "%"}}));
  EXPECT_EQ(query_pairs("k=%FF"), (Pairs{{"k", "\xEF\xBF\xBD"}}));
}

TEST(QueryTest, UnsignedValues) {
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
  const struct {
    std::string target;
    std::string body;
  } bad[] = {
      {"/p?limit=",
       "Failed to deserialize query string: limit: cannot parse integer from empty "
       "string"},
      {"/p?limit",
       "Failed to deserialize query string: limit: cannot parse integer from empty "
       "string"},
      {"/p?limit=-1", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/p?limit=1.5", "Failed to deserialize query string: limit: invalid digit found in string"},
      // "+" is a space in a query.
      {"/p?limit=+5", "Failed to deserialize query string: limit: invalid digit found in string"},
      {"/p?limit=%2B",
       "Failed to deserialize query string: limit: cannot parse integer from "
       "empty string"},
      {"/p?limit=18446744073709551616",
       "Failed to deserialize query string: limit: number too large to fit in target type"},
      {"/p?limit=1&limit=1", "Failed to deserialize query string: duplicate field `limit`"},
  };
  for (const auto& c : bad) {
    Extracted<std::optional<std::uint64_t>> v = query_u64(get(c.target), "limit");
    ASSERT_FALSE(v) << c.target;
    EXPECT_EQ(v.error().status, 400) << c.target;
    EXPECT_EQ(v.error().body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace korvend::http
