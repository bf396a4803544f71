/*
 * Pins how a user profile is read from and written to its stored text. Reading is lenient about
 * what is missing, so partial objects, short arrays and unknown keys pass, while null, wrong
 * types, duplicate keys and extra array elements fail with an exact message, position and path.
 * Writing gives every key in declaration order, whatever subset was read.
 */
#include "core/src/records/profile.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/src/records/read_cases.hpp"

namespace korvend::records {
namespace {

TEST(UserProfileTest, EmptyObjectReadsDefaultsAndWritesNineKeys) {
  auto profile = user_profile_from_text("{}");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(*profile, UserProfile{});
  EXPECT_EQ(user_profile_to_text(*profile),
            R"({"id":"","preferred_tasks":[],"preferred_topics":[],"memory_namespaces":[],)"
            R"("detected_patterns":[],"runtime_consistency_score":0.0,)"
            R"("session_frequency_per_week":0.0,"most_used_tools":[],"updated_at_ms":0})");
  // An array stands for the fields in declaration order and may stop early; here it stops before
  // the first.
  auto array = user_profile_from_text("[]");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, UserProfile{});
}

TEST(UserProfileTest, StatisticsReadFromPartialObjectsAndArrays) {
  // The array ["quote",3] fills tool_name and call_count and leaves success_rate at 0.0. The
  // unknown key seen_on is skipped, and the integer 1 reads as the double 1.0.
  auto profile = user_profile_from_text(
      R"({"id":"default","memory_namespaces":[{"namespace":"trading"}],)"
      R"("most_used_tools":[["quote",3]],)"
      R"("detected_patterns":[{"kind":"morning","confidence":1,"seen_on":"mon"}],)"
      R"("updated_at_ms":-5,"runtime_consistency_score":0})");
  ASSERT_TRUE(profile) << profile.error().text();
  EXPECT_EQ(profile->memory_namespaces, (std::vector<NamespaceUsageStat>{{"trading", 0}}));
  EXPECT_EQ(profile->most_used_tools, (std::vector<ToolUsageStat>{{"quote", 3, 0.0}}));
  EXPECT_EQ(profile->detected_patterns, (std::vector<RuntimePattern>{{"morning", 1.0, 0, {}}}));
  EXPECT_EQ(profile->updated_at_ms, -5);
}

TEST(UserProfileTest, WrittenInDeclarationOrderWithEveryKey) {
  UserProfile profile{kDefaultProfileId,
                      {"rebalance"},
                      {"etf"},
                      {{"trading", 12}},
                      {{"morning_check", 0.75, 4, {"m1", "m2"}}},
                      0.5,
                      std::numeric_limits<double>::quiet_NaN(),
                      {{"quote", 10, 0.9}},
                      1700000000000};
  // The NaN comes out as null, since JSON has no number for it.
  EXPECT_EQ(user_profile_to_text(profile),
            R"({"id":"default","preferred_tasks":["rebalance"],"preferred_topics":["etf"],)"
            R"("memory_namespaces":[{"namespace":"trading","entry_count":12}],)"
            R"("detected_patterns":[{"kind":"morning_check","confidence":0.75,)"
            R"("evidence_count":4,"source_memory_ids":["m1","m2"]}],)"
            R"("runtime_consistency_score":0.5,"session_frequency_per_week":null,)"
            R"("most_used_tools":[{"tool_name":"quote","call_count":10,"success_rate":0.9}],)"
            R"("updated_at_ms":1700000000000})");
  // The NaN has to go before the round trip: its null would be refused on reading, and NaN does
  // not equal itself, so the comparison could not hold either.
  profile.session_frequency_per_week = 2.0;
  auto back = user_profile_from_text(user_profile_to_text(profile));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, profile);
}

TEST(UserProfileTest, ReadingErrors) {
  // The path shows how deep the reader was. A second entry_count is caught at the end of its key,
  // column 52, so the path stops at memory_namespaces[0]; the value -1 is refused within the
  // field, so .entry_count is added. A tool entry takes at most three array values, so a fourth
  // fails at column 32, where it stands. An error in the outermost value has an empty path.
  testing::expect_read_failures<UserProfile>({
      {R"({"runtime_consistency_score":null})",
       "invalid type: null, expected f64 at line 1 column 33", "runtime_consistency_score"},
      {R"({"memory_namespaces":{}})", "invalid type: map, expected a sequence at line 1 column 21",
       "memory_namespaces"},
      {R"({"memory_namespaces":[{"entry_count":1,"entry_count":2}]})",
       "duplicate field `entry_count` at line 1 column 52", "memory_namespaces[0]"},
      {R"({"memory_namespaces":[{"entry_count":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 39",
       "memory_namespaces[0].entry_count"},
      {R"({"most_used_tools":["quote"]})",
       "invalid type: string \"quote\", expected struct ToolUsageStat at line 1 column 27",
       "most_used_tools[0]"},
      {R"({"detected_patterns":[5]})",
       "invalid type: integer `5`, expected struct RuntimePattern at line 1 column 23",
       "detected_patterns[0]"},
      {R"({"memory_namespaces":[null]})",
       "invalid type: null, expected struct NamespaceUsageStat at line 1 column 26",
       "memory_namespaces[0]"},
      {R"({"most_used_tools":[["t",1,0.5,9]]})", "trailing characters at line 1 column 32",
       "most_used_tools[0]"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10", "id"},
      {R"("profile")",
       "invalid type: string \"profile\", expected struct UserProfile at line 1 column 9", ""},
  });
}

}  // namespace
}  // namespace korvend::records
