/*
 * Checks which members of a brief become columns, when a brief is refused outright, and which
 * status words are accepted. Each brief is parsed from JSON text and compared as a whole, so an
 * unexpected extra column fails a case as well.
 */
#include "core/src/eval/decision_brief.hpp"

#include <gtest/gtest.h>

namespace korvend::eval {
namespace {

TEST(DecisionBriefTest, ColumnsAreTheMembersOfTheirTypes) {
  // The rows run from a complete brief, whose status is left out of the columns, through members
  // of the wrong type, which come back empty, to the refusals: an id that is empty, numeric or
  // missing, and two documents that are not objects.
  const struct {
    const char* brief;
    std::optional<DecisionBriefColumns> columns;
  } cases[] = {
      {R"({"id":"b1","intent":{"symbol":"AAPL"},"origin":"agent","stance":"caution",)"
       R"("confidence":7.5,"status":"cancelled"})",
       DecisionBriefColumns{"b1", "AAPL", "agent", "caution", 7.5}},
      {R"({"id":" ","confidence":1})", DecisionBriefColumns{" ", {}, {}, {}, 1.0}},
      {R"({"id":"b","confidence":"0.8","intent":"AAPL","origin":1,"stance":null})",
       DecisionBriefColumns{"b", {}, {}, {}, {}}},
      {R"({"id":"b","intent":{"symbol":5}})", DecisionBriefColumns{"b", {}, {}, {}, {}}},
      {R"({"id":"b","confidence":-2})", DecisionBriefColumns{"b", {}, {}, {}, -2.0}},
      {R"({"id":""})", std::nullopt},
      {R"({"id":7})", std::nullopt},
      {R"({"intent":{"symbol":"AAPL"}})", std::nullopt},
      {R"(["b1"])", std::nullopt},
      {R"("b1")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decision_brief_columns(nlohmann::json::parse(c.brief)), c.columns) << c.brief;
  }
}

TEST(DecisionBriefTest, FiveStatusValuesCaseSensitive) {
  for (const char* status : {"open", "confirmed", "cooldown", "cancelled", "expired"}) {
    EXPECT_TRUE(is_brief_status(status)) << status;
  }
  // Near misses: another case, a trailing space, an empty text and a plausible word outside the
  // list.
  for (const char* status : {"Open", "", "closed", "open "}) {
    EXPECT_FALSE(is_brief_status(status)) << status;
  }
}

}  // namespace
}  // namespace korvend::eval
