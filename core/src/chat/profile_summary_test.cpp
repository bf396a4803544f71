#include "core/src/chat/profile_summary.hpp"

#include <gtest/gtest.h>

namespace korvend::chat {
namespace {

TEST(HelpersTest, PatternLinesKeepConfidentPatternsOnly) {
  std::vector<records::RuntimePattern> patterns(4);
  patterns[0].kind = "exact_half";
  patterns[0].confidence = 0.5;
  patterns[1].kind = "momentum";
  patterns[1].confidence = 0.876;
  patterns[2].kind = "low";
  patterns[2].confidence = 0.1;
  patterns[3].kind = "sure";
  patterns[3].confidence = 1.0;
  EXPECT_EQ(pattern_percent_lines(patterns),
            (std::vector<std::string>{"momentum (88%)", "sure (100%)"}));
}

}  // namespace
}  // namespace korvend::chat
