/*
 * Checks the log output line by line: key order, JSON encoding of values, filtering, span chains
 * and the set-up from the environment variable. The fixture swaps in a line writer that collects
 * the lines in memory, and tests compare them after cutting off the timestamp. The last test does
 * without the fixture and sends real standard output through a pipe. Filter, writer and standard
 * output outlive a single test, so each is put back afterwards.
 */
#include "base/src/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace korvend::log {
namespace {

// Captures records instead of writing them to standard output.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets every level through, so a test sees all its records unless it sets a narrower filter.
    set_filter(*Filter::parse("trace"));
    set_line_writer([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The writer holds `this`, so it has to be replaced before the fixture is destroyed.
    set_line_writer(nullptr);
    set_filter(Filter::default_filter());
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The text after the timestamp, which is the only part that varies.
  static std::string without_timestamp(const std::string& line) {
    static const std::regex kPrefix(R"(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z",)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << line;
    // After a mismatch the whole line is returned, so the caller's comparison still shows what was
    // written.
    return m.empty() ? line : m.suffix().str();
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(LogTest, RecordKeysInOrder) {
  warn("korvend_daemon::state", "skipping embedding: byte length not multiple of 4",
       {{"mem_id", std::string("m-1")}, {"byte_len", size_t{6}}});
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(without_timestamp(got[0]),
            R"("level":"WARN","fields":{"message":"skipping embedding: byte length not )"
            R"(multiple of 4","mem_id":"m-1","byte_len":6},"target":"korvend_daemon::state"})"
            "\n");
  // The line is one JSON object.
  EXPECT_TRUE(nlohmann::json::accept(got[0]));
}

TEST_F(LogTest, LevelNamesAndFilterApplied) {
  // Thresholds are 1 (debug) for korvend_core and 4 (error) for the rest. Of the five records
  // below, trace (0 < 1) and the korvend_mcp info (2 < 4) are dropped, which leaves three.
  set_filter(*Filter::parse("korvend_core=debug,error"));
  trace("korvend_core", "t");
  debug("korvend_core::x", "d");
  info("korvend_mcp", "i");
  error("korvend_mcp", "e");
  event(Level::kWarn, "korvend_core", "w");
  std::vector<std::string> levels;
  for (const auto& l : lines()) levels.push_back(nlohmann::json::parse(l)["level"]);
  EXPECT_EQ(levels, (std::vector<std::string>{"DEBUG", "ERROR", "WARN"}));
  EXPECT_TRUE(enabled(Level::kDebug, "korvend_core"));
  EXPECT_FALSE(enabled(Level::kInfo, "korvend_mcp"));

  set_filter(*Filter::parse(""));
  error("korvend_core", "dropped");
  EXPECT_EQ(lines().size(), 3u);
}

TEST_F(LogTest, FieldValuesAreJson) {
  // Covers values that are easy to get wrong: doubles keep a fraction or exponent, NaN and a null
  // text become null, and the invalid byte becomes U+FFFD, the bytes EF BF BD below. The smallest
  // int64_t is written as a subtraction because 9223372036854775808 does not fit the signed type
  // before the minus applies.
  info("t", "m\"q\\\n\x01",
       {{"f1", 1.0},
        {"f2", 0.25},
        {"f3", 1e20},
        {"f4", 1.5e-7},
        {"f5", std::nan("")},
        {"i", int64_t{-9223372036854775807 - 1}},
        {"u", uint64_t{18446744073709551615u}},
        {"b", false},
        {"n", nullptr},
        {"null_text", static_cast<const char*>(nullptr)},
        {"bad", "a\xFF"},
        {"cjk", "\xE6\x9C\xBA"}});
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(without_timestamp(got[0]),
            R"("level":"INFO","fields":{"message":"m\"q\\\n\u0001","f1":1.0,"f2":0.25,"f3":1e20,)"
            R"("f4":1.5e-7,"f5":null,"i":-9223372036854775808,"u":18446744073709551615,)"
            R"("b":false,"n":null,"null_text":null,"bad":"a)"
            "\xEF\xBF\xBD"
            R"(","cjk":")"
            "\xE6\x9C\xBA"
            R"("},"target":"t"})"
            "\n");
}

TEST_F(LogTest, SpansInnermostAndOutermostFirst) {
  {
    Span outer(Level::kInfo, "korvend_core::planner", "plan_openai", {{"model", "m"}});
    {
      Span inner(Level::kInfo, "korvend_core::planner", "step", {{"n", 2}});
      info("korvend_core::planner", "inside");
    }
    // The inner span ended with its block, so the outer one is now both the innermost and the
    // whole chain.
    info("korvend_core::planner", "outer only");
  }
  info("korvend_core::planner", "outside");

  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(
      got[0].ends_with(R"("target":"korvend_core::planner","span":{"name":"step","n":2},)"
                       R"("spans":[{"name":"plan_openai","model":"m"},{"name":"step","n":2}]})"
                       "\n"))
      << got[0];
  EXPECT_TRUE(got[1].ends_with(
      R"("span":{"name":"plan_openai","model":"m"},"spans":[{"name":"plan_openai","model":"m"}]})"
      "\n"))
      << got[1];
  // Searching for `span` rules out both keys, `span` and `spans`; it works only while message and
  // target do not contain that word.
  EXPECT_EQ(got[2].find("span"), std::string::npos) << got[2];
}

TEST_F(LogTest, DisabledSpanIsNotEntered) {
  set_filter(*Filter::parse("korvend_core=info"));
  Span hidden(Level::kDebug, "korvend_core", "hidden");
  info("korvend_core", "m");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].find("span"), std::string::npos) << got[0];
  EXPECT_TRUE(hidden.context().empty());
}

TEST_F(LogTest, ExplicitSpansCrossThreads) {
  // A chain made on one thread is used on another, as a coroutine that resumes
  // elsewhere would; the other thread's own spans are not involved.
  SpanContext ctx = current_spans().child(Level::kInfo, "t", "run", {{"id", "r1"}});
  // The lambda uses ctx by reference; join() keeps it alive long enough and has all three lines
  // written before they are read.
  std::thread([&] {
    event(ctx, Level::kInfo, "t", "explicit");
    info("t", "thread-local");
    Span entered(ctx);
    info("t", "re-entered");
  }).join();
  auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  const std::string spans =
      R"("span":{"name":"run","id":"r1"},"spans":[{"name":"run","id":"r1"}]})";
  EXPECT_NE(got[0].find(spans), std::string::npos) << got[0];
  EXPECT_EQ(got[1].find("span"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(spans), std::string::npos) << got[2];
}

TEST_F(LogTest, InitReadsVariableAndForwardsSpdlog) {
  // Forwarded spdlog records carry the target `korvend`, which this directive admits at info. It
  // does not cover `korvend_core`, because `_core` is not a `::` suffix.
  ASSERT_EQ(setenv(kFilterVariable, "korvend=info", 1), 0);
  init_logging();
  spdlog::info("hello {}", 5);
  spdlog::debug("not shown");
  info("korvend_core", "not shown either");
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(without_timestamp(got[0]),
            R"("level":"INFO","fields":{"message":"hello 5"},"target":"korvend"})"
            "\n");

  // Unusable: default directives, under which korvend_daemon INFO passes.
  ASSERT_EQ(setenv(kFilterVariable, "korvend_daemon=bogus", 1), 0);
  init_logging();
  info("korvend_daemon", "shown");
  ASSERT_EQ(setenv(kFilterVariable, "", 1), 0);
  init_logging();
  error("korvend_daemon", "dropped");
  // No value means the defaults, where korvend_daemon stands at info, so the debug record is
  // dropped. Only `hello 5` and `shown` remain.
  init_logging_from(std::nullopt);
  debug("korvend_daemon", "dropped");
  got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].find("\"shown\""), std::string::npos);
  unsetenv(kFilterVariable);
}

// The real writer: many threads, lines longer than a pipe buffer, standard
// output redirected into a pipe (where the kernel splits long writes). Every
// line must come out whole.
TEST(LogStdoutTest, ConcurrentLinesNeverInterleave) {
  set_filter(*Filter::parse("info"));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string captured;
  bool timed_out = false;
  // Must drain the pipe while the writers run: a pipe holds a limited amount, and full writes
  // would block them for good. The one-second poll lets the loop check its deadline even when
  // nothing arrives.
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[65536];
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        return;
      }
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return;
      captured.append(buf, static_cast<size_t>(n));
    }
  });
  // Text already buffered must go to the real standard output before the descriptor is swapped, or
  // it would end up among the captured lines.
  fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDOUT_FILENO), 0);
  ::close(fds[1]);

  constexpr int kThreads = 8, kPerThread = 40;
  auto body_for = [](int t, int i) {
    // Lengths run from 1000 to at most 90999 and the letter tells the thread. For t=1, i=2 that is
    // 1000 + 5599 = 6599 times `b`.
    return std::string(1000 + (i * 2311 + t * 977) % 90000, static_cast<char>('a' + t));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &body_for] {
      for (int i = 0; i < kPerThread; ++i) info("t", body_for(t, i), {{"thread", t}, {"i", i}});
    });
  }
  // Standard output may be restored only after the last writer is done, or late lines would miss
  // the pipe.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDOUT_FILENO);  // closes the last write end: the reader sees the end
  ::close(saved);
  // captured and timed_out belong to the reader thread until this join.
  reader.join();
  ::close(fds[0]);
  set_filter(Filter::default_filter());
  ASSERT_FALSE(timed_out);

  std::istringstream in(captured);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
    auto j = nlohmann::json::parse(line);
    // The body is rebuilt from the record's own thread and i, so lines may arrive in any order and
    // a mixed or cut one still shows.
    EXPECT_EQ(j["fields"]["message"], body_for(j["fields"]["thread"], j["fields"]["i"]));
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

}  // namespace
}  // namespace korvend::log
