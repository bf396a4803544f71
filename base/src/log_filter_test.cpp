#include "base/src/log_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvend::log {
namespace {

TEST(LogFilterTest, DirectiveTable) {
  struct Case {
    std::optional<std::string> variable;
    std::string target;
    Level level;
    bool passes;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      // Unset: the default directives.
      {unset, "korvend_daemon::state", Level::kInfo, true},
      {unset, "korvend_daemon::state", Level::kDebug, false},
      {unset, "korvend_core", Level::kInfo, true},
      {unset, "korvend_mcp::stdio", Level::kInfo, true},
      {unset, "hyper", Level::kInfo, false},
      {unset, "hyper", Level::kWarn, true},
      // A prefix that is not followed by "::" is another target.
      {unset, "korvend_daemonx", Level::kInfo, false},
      {unset, "korvend_daemonx", Level::kWarn, true},
      // Set but empty: nothing at all, not even errors.
      {"", "korvend_daemon", Level::kError, false},
      {" , ,", "korvend_daemon", Level::kError, false},
      // One unparsable directive: the default directives, not a partial filter.
      {"korvend_daemon=bogus", "korvend_daemon", Level::kInfo, true},
      {"korvend_daemon=bogus", "korvend_daemon", Level::kDebug, false},
      {"trace,korvend_core", "other", Level::kTrace, false},
      {"trace,korvend_core", "other", Level::kWarn, true},
      {"trace,a=info=debug", "x", Level::kDebug, false},
      {"trace,=info", "x", Level::kDebug, false},
      {"trace,a b=info", "x", Level::kDebug, false},
      // Not valid UTF-8: the default directives.
      {"trace\xFF", "other", Level::kInfo, false},
      // Longest matching target wins, whatever the order.
      {"korvend_daemon::store=error,korvend_daemon=debug", "korvend_daemon::store::rows",
       Level::kWarn, false},
      {"korvend_daemon::store=error,korvend_daemon=debug", "korvend_daemon::state", Level::kDebug,
       true},
      {"korvend_daemon=off,trace", "korvend_daemon::x", Level::kError, false},
      {"korvend_daemon=off,trace", "korvend_core", Level::kTrace, true},
      // A bare level alone; level names in any case; blanks around parts.
      {"INFO", "anything", Level::kInfo, true},
      {"INFO", "anything", Level::kDebug, false},
      {" korvend_core = Debug , warn ", "korvend_core::x", Level::kDebug, true},
      // Only target directives: other targets get nothing.
      {"korvend_core=trace", "korvend_mcp", Level::kError, false},
      // The same target twice: the later directive wins.
      {"a=error,a=trace", "a", Level::kTrace, true},
  };
  for (const Case& c : cases) {
    const Filter f = Filter::from_variable(c.variable);
    EXPECT_EQ(f.enabled(c.level, c.target), c.passes)
        << "variable=" << c.variable.value_or("<unset>") << " target=" << c.target
        << " level=" << level_name(c.level);
  }
}

TEST(LogFilterTest, ParseReportsTheBadDirective) {
  auto bad = Filter::parse("korvend_core=info,korvend_daemon=bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid log directive `korvend_daemon=bogus`");
  EXPECT_TRUE(Filter::parse("korvend_core=info,warn"));
}

TEST(LogFilterTest, MostVerbose) {
  EXPECT_EQ(Filter::default_filter().most_verbose(), Level::kInfo);
  EXPECT_EQ(Filter::from_variable("").most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::from_variable("a=off,off").most_verbose(), std::nullopt);
  EXPECT_EQ(Filter::from_variable("error,a::b=trace").most_verbose(), Level::kTrace);
}

}  // namespace
}  // namespace korvend::log
