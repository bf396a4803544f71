/*
 * Checks the identifiers made by uuid_v4 and uuid_v4_simple, and the validator is_uuid. Generated
 * ids are tested for their form and for being distinct, within one thread and across four threads
 * drawing at once. The validator runs over a table of accepted and refused texts; the shape test
 * relies on it as well.
 */
#include "base/src/ids.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvend {
namespace {

TEST(IdsTest, UuidV4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    // ASSERT ends the test on a malformed id, so the fixed positions read below exist.
    ASSERT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;                                          // version nibble
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // variant
    for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Ids are drawn from per-thread buffers of random bytes: no two threads, and
// no two refills of one buffer, give the same id.
TEST(IdsTest, UuidsOfThreadsDrawingAtOnceAreDistinct) {
  // Sized before the threads start: each thread appends to its own inner vector, and the
  // references they hold stay valid.
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < 100; ++i) ids.push_back(uuid_v4());
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> seen;
  for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), 400u);
}

TEST(IdsTest, SimpleFormIsThirtyTwoLowerHexDigits) {
  const std::string a = uuid_v4_simple();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  // The version digit is at 12 here and at 14 in the hyphenated form, where two hyphens come
  // before it.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(a, uuid_v4_simple());
}

TEST(IdsTest, IsUuid) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"0f8fad5bd9cb469fa16570867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950e0", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"0g8fad5b-d9cb-469f-a165-70867728950e", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_uuid(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace korvend
